// The main dialog "Quorvel" (102) with its tab control (1015) and two pages, Main (132) and
// Connections (133). Each control carries its number as objectName ("id1000", "id1013", ...).
// Window thread only.
#pragma once

#include <cstdint>
#include <functional>

#include <QDialog>
#include <QString>
#include <QStyledItemDelegate>

class QCheckBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTabWidget;
class CINIAuth;
struct UserChangeResult;
class ServerContext;

// The controls' numbers; each control's objectName is "id" and its number (MainControlName).
enum MainDialogControl : int {
    IDD_QUORVEL = 102,           // the dialog
    IDD_MAIN_PAGE = 132,         // "Main"
    IDD_CONNECTIONS_PAGE = 133,  // "Connections"
    IDC_START_LISTENING = 1000,
    IDC_STOP_LISTENING = 1001,
    IDC_KILL_CONNECTIONS = 1002,
    IDC_USERS = 1003,
    IDC_USER = 1004,
    IDC_PASSWORD = 1005,
    IDC_READ = 1006,
    IDC_WRITE = 1007,
    IDC_CREATE = 1008,
    IDC_ADD_USER = 1009,
    IDC_MINIMIZE = 1010,
    IDC_DELETE_USER = 1011,
    IDC_EXIT = 1012,
    IDC_PORT = 1013,
    IDC_TABS = 1015,
    IDC_CONNECTIONS = 1016,
    IDC_KILL_CONNECTION = 1017,
};
// "id1000" for 1000 (the tray menu's commands are named the same way).
QString MainControlName(int id);

// The users list's label for a user's rights (low three bits, tested in a fixed order).
QString RightsLabel(std::int32_t iRights);
// One line of the users list: name, a tab, the label.
QString UserLine(const QString& strName, std::int32_t iRights);
// An edit's text as an unsigned decimal number: 0 when empty, not a number, or above 32 bits.
std::uint32_t ReadUnsigned(const QString& strText);
// At most iMax UTF-16 units of a text, never ending in half a surrogate pair.
QString ReadAtMost(const QString& strText, qsizetype iMax);
// The Yes/No question of the server: caption "Quorvel", question icon. True on Yes.
bool AskQuorvel(QWidget* pOwner, const QString& strQuestion);

// Draws "name<TAB>label" lines with the label at a fixed tab stop (60 dialog units), as the
// users and connections lists show them.
class CTabStopDelegate : public QStyledItemDelegate {
public:
    explicit CTabStopDelegate(QObject* pParent) : QStyledItemDelegate(pParent) {}
    void paint(QPainter* pPainter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    static int TabStop(const QFontMetrics& fm);
};

class CMainDialog : public QDialog {
    Q_OBJECT
public:
    CMainDialog(ServerContext& server, CINIAuth& auth);
    ~CMainDialog() override;

    // Called after the operator confirmed "Exit".
    std::function<void()> m_fnExit;
    // Called after the dialog's own Start/Stop buttons changed the listening state.
    std::function<void()> m_fnListeningChanged;
    // True while a tray icon is there to bring the dialog back. Without one, hiding would lose the
    // window for good, so the dialog minimises to the taskbar instead. Unset: a tray is assumed.
    std::function<bool()> m_fnTrayShown;

    QListWidget* ConnectionsList() const { return m_pConns; }
    QString PortEditText() const;
    void FillUsersList();
    // The Start and Stop buttons after the listening state changed elsewhere (the control
    // channel); the window's own rule, applied at once instead of at the next show or hide.
    void FollowListeningState();
    // Normal state, shown, raised and activated.
    void ShowNormalAndRaise();
    // "Minimize To Tray", Escape, the close box and minimising all end here.
    void HideToTray();

public slots:
    void reject() override;

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    void changeEvent(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    QWidget* MakeMainPage();
    QWidget* MakeConnectionsPage();
    bool TrayShown() const { return !m_fnTrayShown || m_fnTrayShown(); }
    void OnStartListening();
    void OnStopListening();
    void OnKillConnections();
    void OnAddUser();
    void OnDeleteUser();
    // Every change of the users is saved at once; a save that failed is shown in a box.
    void ShowIfNotSaved(const UserChangeResult& result);
    void OnUserSelected();
    void OnExit();
    void OnKillConnection();
    QString SelectedUserName() const;

    ServerContext& m_server;
    CINIAuth& m_auth;
    QTabWidget* m_pTabs = nullptr;
    QPushButton* m_pStart = nullptr;
    QPushButton* m_pStop = nullptr;
    QLineEdit* m_pPort = nullptr;
    QLineEdit* m_pUser = nullptr;
    QLineEdit* m_pPassword = nullptr;
    QCheckBox* m_pRead = nullptr;
    QCheckBox* m_pWrite = nullptr;
    QCheckBox* m_pCreate = nullptr;
    QListWidget* m_pUsers = nullptr;
    QListWidget* m_pConns = nullptr;
    QPushButton* m_pKillOne = nullptr;
};
