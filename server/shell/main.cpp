// The Quorvel server program.
#include "ini_auth.h"
#include "server_context.h"
#include "service_main.h"

#if QV_HAVE_GUI
#include "desktop_ui.h"
#endif

namespace {
// The server's process-wide objects. The authenticator is made first so that it is destroyed
// last: the server's destructor waits for handler threads, which may still be authenticating.
CINIAuth g_auth;
ServerContext g_server;
}  // namespace

int main(int argc, char** argv) {
    DesktopHooks desktop;
#if QV_HAVE_GUI
    desktop.m_pInit = &DesktopInit;
    desktop.m_pShowBox = &DesktopShowBox;
    desktop.m_pMakeUi = &MakeDesktopUi;
#endif
    return QuorvelMain(argc, argv, g_server, g_auth, desktop);
}
