// The client program's application object: one QApplication that runs the one modal dialog and
// ends as soon as the dialog closes. It keeps no settings.
#pragma once

#include <QApplication>

class CTambrelApp : public QApplication {
    Q_OBJECT

public:
    // argc and argv must outlive the application, as QApplication requires.
    CTambrelApp(int& argc, char** argv);

    // Runs the dialog modally and returns once it is closed, however it ended; the program then
    // ends (the result is the process's exit code, always 0).
    int InitInstance();
};
