#pragma once
#include <QImage>
#include <string>

#include "config/ParameterStore.h"

namespace vendrix {

class SetupDialog;

// Turns a display-only setup dialog into a still picture of its values: push buttons and spin
// arrows are hidden; each edit box and drop-down list is hidden and replaced, in its place in
// the layout, by a grey frame (object name: the control's, plus "-picture") holding its text as
// plain text in the control's font and alignment; every other control (check boxes, radio
// buttons, group boxes, labels) is enabled, so that nothing is drawn greyed. Call once, before
// the dialog is laid out. Window thread only.
void PrepareSetupDialogPicture(SetupDialog& dialog);

// The setup dialog for `store`, prepared as above, drawn into an image, as the operator would see it (display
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
