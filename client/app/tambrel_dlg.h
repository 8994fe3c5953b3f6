// The client's one dialog: every call of the client library behind a button, results in message
// boxes, and the two visible states (Connect enabled, or Disconnect enabled).
//
// Everything runs on the GUI thread and every library call blocks it until the server answers or
// the socket fails. The dialog owns the one connection; destroying the dialog disconnects.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>

#include <cstdint>
#include <string_view>

#include "sqlite_connection.h"

class QLineEdit;
class QMessageBox;
class QPushButton;

// Control numbers of the dialog; each control's objectName is "id" followed by its number.
enum TambrelControlId : int {
    IDC_OK = 1,
    IDC_CANCEL = 2,
    IDC_HOST = 1000,
    IDC_PORT = 1001,
    IDC_CONNECT = 1002,
    IDC_DISCONNECT = 1003,
    IDC_DBPATH = 1004,
    IDC_OPEN = 1005,
    IDC_CLOSE = 1006,
    IDC_CHANGES = 1007,
    IDC_LAST_INSERT = 1008,
    IDC_SQL = 1009,
    IDC_EXECUTE = 1010,
    IDC_GET_TABLE = 1011,
    IDC_USER = 1012,
    IDC_PASS = 1013,
    IDC_AUTHENTICATE = 1014,
    IDC_LIBVERSION = 1015,
};

// The objectName of control id ("id1002").
QString TambrelControlName(int id);

// The port edit's text read the way the C runtime reads a signed number: leading white space and
// one sign allowed, digits up to the first non-digit, 0 when there are none, clamped to the
// 32-bit range on overflow. The caller keeps the low 16 bits.
std::int32_t ParsePortValue(std::u16string_view text);

// The IP field's TLS marker: "tls://" (ASCII letters in any case) before the host.
inline constexpr std::u16string_view kTlsPrefix = u"tls://";
bool HasTlsPrefix(std::u16string_view strHost);

// The message text of "get_table" for one result table: the counts line, the column names and
// then every row, tab-separated.
QString FormatTableMessage(CSQLiteTable& table);

// Keeps a box of a text taller than the screen within the screen: the text scrolls instead.
void FitMessageBoxToScreen(QMessageBox& box);

// The program's icon, drawn rather than shipped so the program carries no image files.
QIcon MakeTambrelIcon();

class CTambrelDlg : public QDialog {
    Q_OBJECT

public:
    explicit CTambrelDlg(QWidget* pParent = nullptr);
    ~CTambrelDlg() override;
    CTambrelDlg(const CTambrelDlg&) = delete;
    CTambrelDlg& operator=(const CTambrelDlg&) = delete;

    // The control of that number, or null.
    QWidget* Control(int id) const;

    QIcon m_hIcon;
    // Public so that a caller (and the tests) can see the state the buttons follow.
    CSQLiteConnection m_connection;

public slots:
    void OnBnClickedConnect();
    void OnBnClickedDisconnect();
    void OnBnClickedOpen();
    void OnBnClickedClose();
    void OnBnClickedChanges();
    void OnBnClickedLastInsert();
    void OnBnClickedExecute();
    void OnBnClickedGetTable();
    void OnBnClickedAuthenticate();
    void OnBnClickedLibVersion();

private:
    // Builds the controls of the dialog template in tab order, placed by dialog units.
    void CreateControls();
    // After every library call: a connection the library closed puts the buttons back.
    void CheckConnection();
    // A standard box with an OK button, no icon and the application's title as caption.
    void ShowMessage(const QString& strText);

    QPushButton* m_pOk = nullptr;
    QPushButton* m_pConnect = nullptr;
    QPushButton* m_pDisconnect = nullptr;
    QLineEdit* m_pHost = nullptr;
    QLineEdit* m_pPort = nullptr;
    QLineEdit* m_pDbPath = nullptr;
    QLineEdit* m_pSql = nullptr;
    QLineEdit* m_pUser = nullptr;
    QLineEdit* m_pPass = nullptr;
};
