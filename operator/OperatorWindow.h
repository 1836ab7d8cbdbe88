#pragma once
#include <functional>
#include <memory>
#include <string>

namespace vendrix {

class Event;
class OperatorInterface;
class ParameterHolder;
class ParameterStore;

// What the operator window needs from the server once the server's parts exist.
struct OperatorWindowSetup {
    ParameterHolder& parameters;  // the store in force (tray setting, setup dialog, About box)
    std::string parameter_file;   // where the setup dialog writes an edited record
    // Called on the window's thread; each only asks, the control thread does the work.
    std::function<void()> request_stop;     // the window was closed: shutdown sequence, then exit
    std::function<void()> request_restart;  // new parameters: shutdown and start-up sequences
    Event* stop_requested = nullptr;        // set once a stop was asked for: ends a waiting question
};

// The operator window as the server command drives it. The library that implements it is the
// only one that sees the widget toolkit; the command only knows this interface.
//
// Threads: the object is made, shown, run and destroyed on the process's main thread (the
// window's thread). Operator() may then be used by the control thread, the thread that runs
// the sequences and drains the notices; Quit() may be called from any thread.
class OperatorWindow {
public:
    virtual ~OperatorWindow() = default;

    // The operator interface that shows everything in the window. Before Show() its message
    // boxes stand alone; they may then be used on the main thread too.
    virtual OperatorInterface& Operator() = 0;
    // Creates and shows the main window.
    virtual void Show(const OperatorWindowSetup& setup) = 0;
    // Runs the window's event loop until Quit(); returns its exit code.
    virtual int Exec() = 0;
    // Closes the main window and ends Exec(). Called once the interfaces are down.
    virtual void Quit() = 0;
};

// Makes the window's toolkit ready on the main thread. Null, with `error`, when no window can
// be shown (no display could be opened); the server then keeps the console.
using OperatorWindowFactory = std::function<std::unique_ptr<OperatorWindow>(std::string& error)>;

// Draws the setup dialog for a store off-screen (password masked) and saves it as an
// uncompressed BMP at `path`; false with `error` when it cannot. Any thread, in every mode
// (with or without the window): what the launcher-mode query socket answers "APP SETTINGS FORM"
// with.
using SettingsPictureWriter =
    std::function<bool(const ParameterStore& store, const std::string& path, std::string& error)>;

}  // namespace vendrix
