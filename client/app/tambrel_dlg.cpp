#include "tambrel_dlg.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "ascii_case.h"
#include "decimal.h"
#include "digest.h"
#include "sockio.h"

namespace {

// The dialog template in dialog units, as the program was laid out: 320 x 200, and each control
// in tab order with its position and size. Labels follow the control they name.
constexpr int kTemplateWidth = 320;
constexpr int kTemplateHeight = 200;

enum class Kind { DefaultButton, Button, Edit, PasswordEdit };

struct ControlTemplate {
    int id;
    Kind kind;
    const char* text;  // button text; null for edits
    int x, y, w, h;
    const char* label;  // static text naming an edit, or null
    int lx, ly;
};

constexpr ControlTemplate kControls[] = {
    {IDC_OK, Kind::DefaultButton, "OK", 263, 7, 50, 16, nullptr, 0, 0},
    {IDC_CANCEL, Kind::Button, "Cancel", 263, 25, 50, 16, nullptr, 0, 0},
    {IDC_HOST, Kind::Edit, nullptr, 23, 20, 136, 15, "IP:", 21, 8},
    {IDC_PORT, Kind::Edit, nullptr, 23, 54, 136, 15, "Port:", 21, 42},
    {IDC_CONNECT, Kind::Button, "Connect", 188, 36, 69, 16, nullptr, 0, 0},
    {IDC_DISCONNECT, Kind::Button, "Disconnect", 188, 52, 69, 16, nullptr, 0, 0},
    {IDC_DBPATH, Kind::Edit, nullptr, 25, 117, 168, 16, "db path:", 27, 104},
    {IDC_OPEN, Kind::Button, "open", 198, 118, 46, 14, nullptr, 0, 0},
    {IDC_CLOSE, Kind::Button, "close", 244, 118, 46, 14, nullptr, 0, 0},
    {IDC_CHANGES, Kind::Button, "changes", 198, 135, 46, 12, nullptr, 0, 0},
    {IDC_LAST_INSERT, Kind::Button, "last_insert", 244, 135, 46, 12, nullptr, 0, 0},
    {IDC_SQL, Kind::Edit, nullptr, 26, 172, 168, 16, "sql:", 26, 161},
    {IDC_EXECUTE, Kind::Button, "execute", 197, 174, 46, 14, nullptr, 0, 0},
    {IDC_GET_TABLE, Kind::Button, "get_table", 243, 174, 46, 14, nullptr, 0, 0},
    {IDC_USER, Kind::Edit, nullptr, 43, 80, 67, 12, "User:", 23, 81},
    {IDC_PASS, Kind::PasswordEdit, nullptr, 134, 80, 67, 12, "Pass:", 114, 81},
    {IDC_AUTHENTICATE, Kind::Button, "Authenticate", 203, 80, 53, 13, nullptr, 0, 0},
    {IDC_LIBVERSION, Kind::Button, "libversion", 198, 149, 46, 12, nullptr, 0, 0},
};

// Dialog units to pixels from the dialog's own font, the way the Windows dialog manager does it:
// a horizontal unit is a quarter of the average character width, a vertical one an eighth of the
// character height.
class CDialogUnits {
public:
    explicit CDialogUnits(const QFont& font) {
        const QFontMetrics fm(font);
        const int iWidth52 = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
        m_iBaseX = (iWidth52 / 26 + 1) / 2;
        m_iBaseY = fm.height();
        if (m_iBaseX < 1) m_iBaseX = 1;
        if (m_iBaseY < 1) m_iBaseY = 1;
    }
    int X(int du) const { return (du * m_iBaseX + 2) / 4; }
    int Y(int du) const { return (du * m_iBaseY + 4) / 8; }
    QRect Rect(int x, int y, int w, int h) const { return QRect(X(x), Y(y), X(w), Y(h)); }

private:
    int m_iBaseX;
    int m_iBaseY;
};

QString FromUtf16(const char16_t* str) { return str ? QString::fromUtf16(str) : QString(); }

}  // namespace

QString TambrelControlName(int id) { return QStringLiteral("id%1").arg(id); }

std::int32_t ParsePortValue(std::u16string_view text) { return decimal::CLong32(text); }

QString FormatTableMessage(CSQLiteTable& table) {
    const std::int32_t iCols = table.GetColCount();
    QString str = QStringLiteral("sqliteQuery2: rows %1, cols %2\n\n").arg(table.GetRowCount()).arg(iCols);
    for (std::int32_t i = 0; i < iCols; ++i) {
        str += FromUtf16(table.GetColName(i));
        str += i == iCols - 1 ? QStringLiteral("\n\n") : QStringLiteral("\t");
    }
    if (table.MoveFirst()) {
        do {
            for (std::int32_t i = 0; i < iCols; ++i) {
                str += FromUtf16(table.GetValue(i));
                str += i == iCols - 1 ? QStringLiteral("\n") : QStringLiteral("\t");
            }
        } while (table.MoveNext());
    }
    return str;
}

QIcon MakeTambrelIcon() {
    // A database drum with a line of text across it: the client's business in one picture.
    QIcon icon;
    for (int iSize : {16, 32, 48}) {
        QPixmap pix(iSize, iSize);
        pix.fill(Qt::transparent);
        QPainter p(&pix);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(iSize / 32.0, iSize / 32.0);
        const QColor body(0x2e, 0x7d, 0x8c), top(0x7f, 0xc8, 0xd4), edge(0x17, 0x3f, 0x47);
        QPainterPath drum;
        drum.moveTo(5, 8);
        drum.lineTo(5, 24);
        drum.arcTo(5, 20, 22, 8, 180, 180);
        drum.lineTo(27, 8);
        drum.closeSubpath();
        p.setPen(QPen(edge, 1.5));
        p.setBrush(body);
        p.drawPath(drum);
        p.setBrush(top);
        p.drawEllipse(QRectF(5, 4, 22, 8));
        p.setPen(QPen(QColor(0xf4, 0xd0, 0x3f), 2.5, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(10, 17), QPointF(22, 17));
        p.drawLine(QPointF(16, 17), QPointF(16, 24));
        p.end();
        icon.addPixmap(pix);
    }
    return icon;
}

CTambrelDlg::CTambrelDlg(QWidget* pParent)
    : QDialog(pParent,
              // Caption only: no system menu, so no close box; OK, Cancel, Enter and Escape end it.
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      m_hIcon(MakeTambrelIcon()) {
    // Nothing to start on POSIX; a Windows build starts Winsock here for the whole run.
    sockio::Startup();
    setWindowTitle(QStringLiteral("Tambrel"));
    setWindowIcon(m_hIcon);
    CreateControls();
}

CTambrelDlg::~CTambrelDlg() {
    // Disconnect before the socket layer is released, not after as member destruction would.
    m_connection.Disconnect();
    sockio::Cleanup();
}

void CTambrelDlg::CreateControls() {
    const CDialogUnits du(font());
    QWidget* pPrevious = nullptr;
    for (const ControlTemplate& c : kControls) {
        QWidget* pControl = nullptr;
        if (c.kind == Kind::Edit || c.kind == Kind::PasswordEdit) {
            auto* pEdit = new QLineEdit(this);
            if (c.kind == Kind::PasswordEdit) pEdit->setEchoMode(QLineEdit::Password);
            pControl = pEdit;
        } else {
            auto* pButton = new QPushButton(QString::fromLatin1(c.text), this);
            if (c.kind == Kind::DefaultButton) pButton->setDefault(true);
            pControl = pButton;
        }
        pControl->setObjectName(TambrelControlName(c.id));
        pControl->setGeometry(du.Rect(c.x, c.y, c.w, c.h));
        if (c.label) {
            auto* pLabel = new QLabel(QString::fromLatin1(c.label), this);
            pLabel->adjustSize();
            pLabel->move(du.X(c.lx), du.Y(c.ly));
        }
        if (pPrevious) setTabOrder(pPrevious, pControl);
        pPrevious = pControl;
    }
    setFixedSize(du.X(kTemplateWidth), du.Y(kTemplateHeight));

    m_pOk = findChild<QPushButton*>(TambrelControlName(IDC_OK));
    auto* pCancel = findChild<QPushButton*>(TambrelControlName(IDC_CANCEL));
    m_pConnect = findChild<QPushButton*>(TambrelControlName(IDC_CONNECT));
    m_pDisconnect = findChild<QPushButton*>(TambrelControlName(IDC_DISCONNECT));
    m_pHost = findChild<QLineEdit*>(TambrelControlName(IDC_HOST));
    m_pPort = findChild<QLineEdit*>(TambrelControlName(IDC_PORT));
    m_pDbPath = findChild<QLineEdit*>(TambrelControlName(IDC_DBPATH));
    m_pSql = findChild<QLineEdit*>(TambrelControlName(IDC_SQL));
    m_pUser = findChild<QLineEdit*>(TambrelControlName(IDC_USER));
    m_pPass = findChild<QLineEdit*>(TambrelControlName(IDC_PASS));

    connect(m_pOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(pCancel, &QPushButton::clicked, this, &QDialog::reject);
    const struct {
        int id;
        void (CTambrelDlg::*handler)();
    } kHandlers[] = {
        {IDC_CONNECT, &CTambrelDlg::OnBnClickedConnect},
        {IDC_DISCONNECT, &CTambrelDlg::OnBnClickedDisconnect},
        {IDC_OPEN, &CTambrelDlg::OnBnClickedOpen},
        {IDC_CLOSE, &CTambrelDlg::OnBnClickedClose},
        {IDC_CHANGES, &CTambrelDlg::OnBnClickedChanges},
        {IDC_LAST_INSERT, &CTambrelDlg::OnBnClickedLastInsert},
        {IDC_EXECUTE, &CTambrelDlg::OnBnClickedExecute},
        {IDC_GET_TABLE, &CTambrelDlg::OnBnClickedGetTable},
        {IDC_AUTHENTICATE, &CTambrelDlg::OnBnClickedAuthenticate},
        {IDC_LIBVERSION, &CTambrelDlg::OnBnClickedLibVersion},
    };
    for (const auto& h : kHandlers)
        connect(findChild<QPushButton*>(TambrelControlName(h.id)), &QPushButton::clicked, this, h.handler);

    m_pDisconnect->setEnabled(false);
    // The first control in tab order starts with the focus.
    m_pOk->setFocus();
}

QWidget* CTambrelDlg::Control(int id) const { return findChild<QWidget*>(TambrelControlName(id)); }

void CTambrelDlg::CheckConnection() {
    if (!m_connection.IsConnected() || m_connection.Socket() == sockio::kNoSocket) OnBnClickedDisconnect();
}

void FitMessageBoxToScreen(QMessageBox& box) {
    // A box grows with its text, and a get-table of many rows would push its OK button off the
    // screen. A text taller than two thirds of the screen is put into a scroll area of that height
    // (and at most that width); the text itself stays as it is.
    auto* pLabel = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    auto* pGrid = qobject_cast<QGridLayout*>(box.layout());
    const QScreen* pScreen = box.screen() ? box.screen() : QGuiApplication::primaryScreen();
    if (!pLabel || !pGrid || !pScreen) return;
    const QRect screen = pScreen->availableGeometry();
    const int iMaxHeight = screen.height() * 2 / 3, iMaxWidth = screen.width() * 2 / 3;
    const QSize text = pLabel->sizeHint();
    if (text.height() <= iMaxHeight) return;
    const int iIndex = pGrid->indexOf(pLabel);
    if (iIndex < 0) return;
    int iRow = 0, iColumn = 0, iRows = 1, iColumns = 1;
    pGrid->getItemPosition(iIndex, &iRow, &iColumn, &iRows, &iColumns);
    pGrid->removeWidget(pLabel);
    auto* pArea = new QScrollArea(&box);
    pArea->setObjectName(QStringLiteral("tambrel_msgbox_scroll"));
    pArea->setFrameShape(QFrame::NoFrame);
    pArea->setWidgetResizable(true);
    pArea->setWidget(pLabel);
    pArea->setFixedHeight(iMaxHeight);
    pArea->setFixedWidth(std::min(iMaxWidth, text.width() + pArea->verticalScrollBar()->sizeHint().width() + 2));
    pGrid->addWidget(pArea, iRow, iColumn, iRows, iColumns);
}

void CTambrelDlg::ShowMessage(const QString& strText) {
    QMessageBox box(QMessageBox::NoIcon, QGuiApplication::applicationDisplayName(), strText, QMessageBox::Ok, this);
    // Query results are data, never markup.
    box.setTextFormat(Qt::PlainText);
    FitMessageBoxToScreen(box);
    box.exec();
}

bool HasTlsPrefix(std::u16string_view strHost) { return StartsWithAsciiNoCase(strHost, kTlsPrefix); }

void CTambrelDlg::OnBnClickedConnect() {
    std::u16string strHost = m_pHost->text().toStdU16String();
    const std::int32_t iPort = ParsePortValue(m_pPort->text().toStdU16String());
    if (m_connection.IsConnected()) return;
    // "tls://" before the host asks for a TLS connection (a server's TLS port); the server's
    // certificate is checked against the system's trust store, or against the CA file or folder
    // that TAMBREL_TLS_CA names. Any other text is a host, as it always was.
    const bool bTls = HasTlsPrefix(strHost);
    if (bTls) strHost.erase(0, kTlsPrefix.size());
    m_connection.SetTls(bTls);
    if (bTls) {
        const char* strCa = std::getenv("TAMBREL_TLS_CA");
        m_connection.SetTlsCaPath(strCa ? strCa : "");
    }
    m_connection.m_wPort = static_cast<std::uint16_t>(iPort & 0xFFFF);
    m_connection.SetHost(strHost.c_str());
    if (m_connection.Connect()) {
        m_pConnect->setEnabled(false);
        m_pDisconnect->setEnabled(true);
    }
}

void CTambrelDlg::OnBnClickedDisconnect() {
    m_connection.Disconnect();
    m_pConnect->setEnabled(true);
    m_pDisconnect->setEnabled(false);
}

void CTambrelDlg::OnBnClickedOpen() {
    const std::u16string strPath = m_pDbPath->text().toStdU16String();
    m_connection.Open(strPath.c_str());
    CheckConnection();
}

void CTambrelDlg::OnBnClickedClose() {
    m_connection.Close();
    CheckConnection();
}

void CTambrelDlg::OnBnClickedChanges() {
    const std::int32_t iChanges = m_connection.Changes();
    CheckConnection();
    ShowMessage(QStringLiteral("Count of rows changed by the last SQL: %1").arg(iChanges));
}

void CTambrelDlg::OnBnClickedLastInsert() {
    const std::int32_t iRowid = m_connection.LastInsertRowid();
    CheckConnection();
    ShowMessage(QStringLiteral("RowID of the last row inserted using INSERT: %1").arg(iRowid));
}

void CTambrelDlg::OnBnClickedExecute() {
    const std::u16string strSql = m_pSql->text().toStdU16String();
    m_connection.Exec(strSql.c_str());
    CheckConnection();
}

void CTambrelDlg::OnBnClickedGetTable() {
    const std::u16string strSql = m_pSql->text().toStdU16String();
    CSQLiteTablePtr pTable = m_connection.GetTable(strSql.c_str());
    CheckConnection();
    CSQLiteTable empty;
    ShowMessage(FormatTableMessage(pTable ? *pTable : empty));
}

void CTambrelDlg::OnBnClickedAuthenticate() {
    const std::u16string strUser = m_pUser->text().toStdU16String();
    const std::u16string strPass = m_pPass->text().toStdU16String();
    char16_t strDigest[kDigestChars + 1] = {};
    MakePasswordDigest(strPass.c_str(), strDigest);
    m_connection.Authenticate(strUser.c_str(), strDigest);
    CheckConnection();
}

void CTambrelDlg::OnBnClickedLibVersion() {
    std::unique_ptr<char16_t[]> strVersion = m_connection.LibVersion();
    const QString strText = QStringLiteral("SQLite Library Version on server: %1")
                                .arg(strVersion ? QString::fromUtf16(strVersion.get()) : QStringLiteral("(null)"));
    strVersion.reset();
    CheckConnection();
    ShowMessage(strText);
}
