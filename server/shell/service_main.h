// The server's life cycle: the program entry and ServiceMain, one routine for the desktop and the
// service (systemd) mode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "shell_ui.h"

class ServerContext;
class CINIAuth;

// Start-up options of the process, from the command line and service mode.
struct StartupOptions {
    bool m_bShowAtStart = true;
    bool m_bListenAtStart = false;
    bool m_bPortFromCommandLine = false;
};

// True when systemd started this process as a Type=notify service (it sets NOTIFY_SOCKET).
bool IsServiceMode();
// True when a window system is reachable (DISPLAY or WAYLAND_DISPLAY set and not empty).
bool HasDisplay();

// The port edit's text as the shutdown writes it back: an unsigned decimal number, blanks around
// it allowed; 0 when empty, not a number or above 4294967295.
std::uint32_t PortFromEditText(std::u16string_view strText);

// Runs the server: reads the port, loads the users, wires the engine, optionally listens, drives
// ui until it quits (the operator's "Exit", or SIGTERM/SIGINT), then writes the port and the users
// back and closes everything. Service mode turns showing off and listening on, and reports
// readiness (once it listens) and stopping to systemd. Returns the exit status when the shutdown
// sequence is complete: 0; 1 when the settings could not be written back, or when, without a
// window (headless or service), listening was asked for at start and could not begin (the
// program then ends at once, writing nothing).
int ServiceMain(CShellUi& ui, ServerContext& server, CINIAuth& auth, StartupOptions options, bool bServiceMode,
                const std::u16string& strSettingsPath);

// What the shell needs of the desktop side; all null when the program was built without it.
struct DesktopHooks {
    bool (*m_pInit)(int& argc, char** argv) = nullptr;
    void (*m_pShowBox)(const std::u16string& caption, const std::u16string& text, bool bFailure) = nullptr;
    std::unique_ptr<CShellUi> (*m_pMakeUi)(ServerContext& server, CINIAuth& auth) = nullptr;
};

// The program entry: process set-up, the command line, service installation or removal, and
// otherwise ServiceMain. argc must be main's own (the desktop keeps a reference to it). Returns
// the process's exit code: 0, or 1 when a service installation or removal failed, the server
// cannot run at all, or ServiceMain says so.
int QuorvelMain(int& argc, char** argv, ServerContext& server, CINIAuth& auth, const DesktopHooks& desktop);
