#pragma once
#include "operator/OperatorWindow.h"

namespace vendrix {

// What the executable hands the server from the window library. The `app` library itself does
// not link the window (nor its toolkit): only the executable does, and passes these in.
struct WindowHooks {
    OperatorWindowFactory make_window;           // empty: the console only
    SettingsPictureWriter save_settings_picture;  // empty: no settings picture
};

// The server itself (no sub-command). With a window factory the server shows the operator
// window when a display is available and neither "--console" nor service mode was asked for.
int RunServerCommand(int argc, char** argv, const WindowHooks& hooks);

}  // namespace vendrix
