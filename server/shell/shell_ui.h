// The seam between the server's life cycle and whatever the operator sees of it: nothing at all
// (headless, service) or the tray icon and main dialog (desktop). ServiceMain drives one of these
// in the start-up and shutdown order; everything here runs on the thread that runs ServiceMain,
// except RequestQuit.
#pragma once

#include <functional>
#include <optional>
#include <string>

class CConnsInterface;

class CShellUi {
public:
    virtual ~CShellUi() = default;
    // Start-up step: the tray window and its icon.
    virtual void CreateTray() = 0;
    // Start-up step: the main dialog, hidden, with its two pages; shows the port and the users.
    virtual void CreateMainDialog() = 0;
    // The observer that keeps the connections list; null when there is none to keep.
    virtual CConnsInterface* ConnectionMonitor() = 0;
    // Shows the main dialog in its normal state.
    virtual void ShowMainDialog() = 0;
    // Runs until RequestQuit or the operator's confirmed "Exit". Returns when the loop has ended.
    virtual void RunLoop() = 0;
    // Any thread (also a signal-watching thread): ends RunLoop soon. Safe before RunLoop starts.
    virtual void RequestQuit() = 0;
    // What the port edit shows, for writing "ServerPort" back; nullopt when there is no edit
    // (then the current port is written).
    virtual std::optional<std::u16string> PortEditText() = 0;
    // Any thread: carries task out on this (the window) thread, in RunLoop, soon; tasks posted
    // before RunLoop wait for it. False once RunLoop has ended: the task is dropped unrun (also
    // one still waiting then is dropped, never run).
    virtual bool Post(std::function<void()> task) = 0;
    // Window thread: the users, or the listening state, were changed by other means than the
    // window's own controls (the control channel, a reload), so what it shows follows.
    virtual void UsersChanged() {}
    virtual void ListeningChanged() {}
    // Shutdown steps: destroy the pages and the main dialog; remove the icon and the tray window.
    virtual void DestroyMainDialog() = 0;
    virtual void RemoveTray() = 0;
};
