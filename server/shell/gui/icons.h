// The server's two icons, drawn rather than shipped so the build needs no image files:
// 128 for the main dialog, 130 for the notification area.
#pragma once

#include <QIcon>

QIcon MainDialogIcon();  // icon 128: 16 and 32 pixels
QIcon TrayIcon();        // icon 130: 16 and 22 pixels (22 is what XEmbed trays ask for)
