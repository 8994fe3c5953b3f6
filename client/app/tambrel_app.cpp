#include "tambrel_app.h"

#include "tambrel_dlg.h"

CTambrelApp::CTambrelApp(int& argc, char** argv) : QApplication(argc, argv) {
    // The message boxes take their caption from the application's title.
    setApplicationName(QStringLiteral("Tambrel"));
    setWindowIcon(MakeTambrelIcon());
}

int CTambrelApp::InitInstance() {
    CTambrelDlg dlg;
    dlg.exec();
    return 0;
}
