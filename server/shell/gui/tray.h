// The notification-area icon (130) with its tip and its context menu "TrayContext".
// Window thread only.
#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QString>
#include <QTimer>

class QAction;
class QMenu;
class QSystemTrayIcon;
class ServerContext;

// The commands' numbers in the menu; each action's objectName is "id" and its number.
enum TrayCommand : int {
    ID_TRAY_SHOW = 32776,
    ID_TRAY_START_LISTENING = 32777,
    ID_TRAY_STOP_LISTENING = 32778,
    ID_TRAY_KILL_CONNECTIONS = 32779,
    ID_TRAY_EXIT = 32781,
};

class CTray : public QObject {
    Q_OBJECT
public:
    explicit CTray(ServerContext& server);
    ~CTray() override;  // removes the icon

    // "Show" and a double-click on the icon.
    std::function<void()> m_fnShow;
    // Called after the operator confirmed "Exit".
    std::function<void()> m_fnExit;

    // True while the icon is in a notification area (the shutdown removes it only then).
    bool IconShown() const { return m_bIconShown; }
    // "Quorvel" on the first line, then the listening state; at most 63 characters.
    QString TipText() const;
    void RefreshTip();
    // Every minute: puts the icon back if the notification area has lost it (or has appeared
    // only now). Public so the retry can be driven without waiting a minute.
    void AddIconAgain();

    QMenu* Menu() const { return m_pMenu.get(); }
    QSystemTrayIcon* Icon() const { return m_pIcon; }

private:
    void GrayMenu();  // just before the menu shows
    void OnKillConnections();
    void OnExit();

    ServerContext& m_server;
    std::unique_ptr<QMenu> m_pMenu;  // a tray menu has no parent widget
    QSystemTrayIcon* m_pIcon = nullptr;
    QAction* m_pStart = nullptr;
    QAction* m_pStop = nullptr;
    QTimer m_timer;
    bool m_bIconShown = false;
};
