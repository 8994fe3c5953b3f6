// What the window tests share: the process's one engine, the desktop face over it and a user store
// in a fresh folder, finding a control by its id, the lines of a list, and answering the modal
// message box a click opens.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include "desktop_shell.h"
#include "ini_auth.h"
#include "main_dialog.h"
#include "server_context.h"
#include "testutil.h"

namespace guitest {

// Handler threads keep a pointer to the server until they have ended, so it outlives every test.
inline ServerContext& Server() {
    static ServerContext* s_pServer = new ServerContext;
    return *s_pServer;
}

// The child of parent named strId (a control id such as "id1003"); a missing one ends the test
// program, as a test of a control that is not there means nothing.
template <class W>
W* FindControl(const QObject* parent, const char* strId) {
    W* w = parent->findChild<W*>(QString::fromLatin1(strId));
    if (!w) qFatal("no control %s", strId);
    return w;
}

inline QStringList Lines(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
}

// Ticks the rights boxes of the user form as iRights has them.
inline void TickRights(const QObject* dlg, std::int32_t iRights) {
    FindControl<QCheckBox>(dlg, "id1006")->setChecked(iRights & RIGHT_READ);
    FindControl<QCheckBox>(dlg, "id1007")->setChecked(iRights & RIGHT_WRITE);
    FindControl<QCheckBox>(dlg, "id1008")->setChecked(iRights & RIGHT_CREATE);
}

// Fills the user form and clicks "Add User", as a person would.
inline void AddUser(const QObject* dlg, const QString& strName, const QString& strPassword, std::int32_t iRights) {
    FindControl<QLineEdit>(dlg, "id1004")->setText(strName);
    FindControl<QLineEdit>(dlg, "id1005")->setText(strPassword);
    TickRights(dlg, iRights);
    FindControl<QPushButton>(dlg, "id1009")->click();
}

struct BoxSeen {
    bool m_bAnswered = false;
    QString m_strTitle, m_strText;
    QMessageBox::Icon m_icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons m_buttons;
};

// Answers the next modal message box with which; armed before the click that opens it, since
// that click returns only once the box has closed. The timer belongs to the application, so one
// that is still waiting when a test ends goes with it.
inline std::shared_ptr<BoxSeen> AnswerNextMessageBox(QMessageBox::StandardButton which, int timeoutMs) {
    auto seen = std::make_shared<BoxSeen>();
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    auto* t = new QTimer(QCoreApplication::instance());
    t->setInterval(10);
    QObject::connect(t, &QTimer::timeout, [=] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            if (auto* b = box->button(which)) {
                seen->m_strTitle = box->windowTitle();
                seen->m_strText = box->text();
                seen->m_icon = box->icon();
                seen->m_buttons = box->standardButtons();
                QTest::mouseClick(b, Qt::LeftButton);
                seen->m_bAnswered = true;
            }
        }
        if (seen->m_bAnswered || clock->elapsed() > timeoutMs) {
            t->stop();
            t->deleteLater();
        }
    });
    t->start();
    return seen;
}

// The desktop face as the program sets it up: a user store read from Settings.ini in a fresh
// folder, the tray and the main dialog over Server().
struct Desktop {
    std::unique_ptr<testutil::TempDir> m_pDir;
    std::unique_ptr<CINIAuth> m_pAuth;
    std::unique_ptr<CDesktopUi> m_pUi;

    std::string SettingsPath() const { return *m_pDir / "Settings.ini"; }
    CMainDialog* Dlg() const { return m_pUi->MainDialog(); }

    // port: the port the engine is set to before the face is made (none: left as it is). With
    // bMonitor the dialog's connection monitor follows the engine's connections.
    void Create(std::optional<std::uint16_t> port, bool bMonitor) {
        m_pDir = std::make_unique<testutil::TempDir>();
        m_pAuth = std::make_unique<CINIAuth>();
        m_pAuth->SetIniPath(QString::fromStdString(SettingsPath()).toStdU16String().c_str());
        m_pAuth->LoadUsers();
        Server().m_pAuth = m_pAuth.get();
        if (port) Server().SetPort(*port);
        m_pUi = std::make_unique<CDesktopUi>(Server(), *m_pAuth);
        m_pUi->CreateTray();
        m_pUi->CreateMainDialog();
        if (bMonitor) Server().m_pConns = m_pUi->ConnectionMonitor();
    }

    // Undoes Create in two steps: the face, then (once the engine's connections, which may still
    // use it, have ended) the store.
    void DestroyFace() {
        m_pUi->DestroyMainDialog();
        m_pUi->RemoveTray();
        m_pUi.reset();
    }
    void ReleaseStore() {
        Server().m_pConns = nullptr;
        Server().m_pAuth = nullptr;
        m_pAuth.reset();
        m_pDir.reset();
    }
};

}  // namespace guitest
