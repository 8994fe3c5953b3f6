#include <cstdio>
#include <cstdlib>

#include "tambrel_app.h"

int main(int argc, char** argv) {
    // Without a display QApplication aborts; say so plainly instead. An explicit platform
    // (QT_QPA_PLATFORM=offscreen, for instance) is the user's choice and is honoured.
    const char* strDisplay = std::getenv("DISPLAY");
    const char* strWayland = std::getenv("WAYLAND_DISPLAY");
    const char* strPlatform = std::getenv("QT_QPA_PLATFORM");
    if ((!strDisplay || !*strDisplay) && (!strWayland || !*strWayland) && (!strPlatform || !*strPlatform)) {
        std::fputs("Tambrel is a dialog program and needs a display (DISPLAY or WAYLAND_DISPLAY).\n", stderr);
        return 1;
    }
    CTambrelApp app(argc, argv);
    return app.InitInstance();
}
