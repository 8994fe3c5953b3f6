// The desktop face of the server: Qt application, message boxes, tray icon and main dialog.
// Only this folder knows the window system; the shell reaches it through these three calls.
#pragma once

#include <memory>
#include <string>

#include "shell_ui.h"

class ServerContext;
class CINIAuth;

// Creates the process's QApplication. Call once, on the main thread, only when a display is
// present and not in service mode; argc/argv must outlive the application.
bool DesktopInit(int& argc, char** argv);

// A message box with an OK button and the information icon (bFailure: the warning icon),
// owned by the desktop; returns when the operator closed it. Needs DesktopInit first.
void DesktopShowBox(const std::u16string& caption, const std::u16string& text, bool bFailure);

// The tray icon and main dialog of this server and user store. Needs DesktopInit first.
std::unique_ptr<CShellUi> MakeDesktopUi(ServerContext& server, CINIAuth& auth);
