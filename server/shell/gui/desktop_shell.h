// CShellUi for the desktop: the tray icon and the main dialog over one ServerContext and one
// user store. Everything but RequestQuit runs on the thread that made the QApplication.
#pragma once

#include <atomic>
#include <memory>

#include <QObject>

#include "desktop_ui.h"

class CMainDialog;
class CTray;

class CDesktopUi : public CShellUi {
public:
    CDesktopUi(ServerContext& server, CINIAuth& auth);
    ~CDesktopUi() override;  // carries out whichever shutdown steps were not taken

    void CreateTray() override;
    void CreateMainDialog() override;
    CConnsInterface* ConnectionMonitor() override;
    void ShowMainDialog() override;
    void RunLoop() override;
    void RequestQuit() override;
    std::optional<std::u16string> PortEditText() override;
    bool Post(std::function<void()> task) override;
    void UsersChanged() override;
    void ListeningChanged() override;
    void DestroyMainDialog() override;
    void RemoveTray() override;

    CMainDialog* MainDialog() const { return m_pDialog.get(); }
    CTray* Tray() const { return m_pTray.get(); }
    bool QuitRequested() const { return m_bQuitRequested.load(); }

private:
    bool TrayShown() const;

    ServerContext& m_server;
    CINIAuth& m_auth;
    std::unique_ptr<CTray> m_pTray;
    std::unique_ptr<CMainDialog> m_pDialog;
    // Set by RequestQuit, so a request that comes before the loop runs is not lost.
    std::atomic<bool> m_bQuitRequested{false};
    bool m_bInLoop = false;                 // window thread only
    std::atomic<bool> m_bLoopEnded{false};  // RunLoop has returned: posted tasks would never run
    QObject m_quitTarget;                   // receives the posted quit; with it go any still pending
};
