#pragma once
#include <QImage>
#include <string>

#include "config/ParameterStore.h"

namespace vendrix {

// The setup dialog for `store` drawn into an image, as the operator would see it (display
// only, the password masked). Window thread only; needs a QApplication.
QImage RenderSetupDialog(const ParameterStore& store);

// Renders the setup dialog for `store` off-screen and saves it at `path` as an uncompressed
// BMP, mode 0640 (an existing file there is replaced; a symbolic link is refused). False with
// `error` when it cannot.
//
// Any thread. With a window running, the drawing is done on the window's thread; without one,
// a private thread with an off-screen QApplication is started on first use and kept until the
// process ends. A process that will show a window must create its QApplication before the
// first call.
bool SaveSetupDialogPicture(const ParameterStore& store, const std::string& path, std::string& error);

}  // namespace vendrix
