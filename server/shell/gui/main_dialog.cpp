/*
 * Builds the operator's dialog and turns its buttons into calls on the server and the user store.
 * Button handlers read the edits, call m_server or m_auth, then bring the controls back in line
 * with the result. A user line is the name, a tab and a rights label; the delegate paints it in
 * columns, and selection and deletion cut the name out again at the tab. Connection lines come
 * from outside, posted by the monitor, and carry their socket number as item data. Closing, Esc
 * and minimising lead to hiding or the taskbar, while exit goes through m_fnExit.
 */
#include "main_dialog.h"

#include "list_line.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "icons.h"
#include "ini_auth.h"
#include "server_context.h"

namespace {

// The store keeps names of at most 31 UTF-16 units (longer ones would come back cut short after
// a restart), so the user edit does not take more. Passwords are read up to 63 units.
constexpr int kMaxUserName = static_cast<int>(CINIAuth::kMaxNameUnits);
constexpr int kMaxPassword = 63;

// Dialog units of a font (a quarter of its average letter width, an eighth of its height), so the
// controls keep the proportions they were laid out in.
int DluX(const QFontMetrics& fm, int iUnits) {
    // The average is over 52 letters, so an alphabet 364 pixels wide gives 7. Multiplying before
    // dividing keeps the fraction: 63 units are 63 * 7 / 4 = 110 pixels, where 7 / 4 taken first
    // would leave 63.
    const int baseX = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 52;
    return iUnits * baseX / 4;
}

QSize Dlu(const QWidget* w, int iWidth, int iHeight) {
    const QFontMetrics fm = w->fontMetrics();
    // With a font 16 pixels high, 23 units come to 23 * 16 / 8 = 46 pixels.
    return {DluX(fm, iWidth), iHeight * fm.height() / 8};
}

QPushButton* MakeButton(QWidget* parent, int id, const QString& strText, int iW, int iH) {
    auto* b = new QPushButton(strText, parent);
    b->setObjectName(MainControlName(id));
    // The units are a minimum: a style or font that needs more room gets its size hint, so the
    // text is not cut off.
    b->setFixedSize(Dlu(parent, iW, iH).expandedTo(b->sizeHint()));
    return b;
}

// A centred, sunken caption over a page.
QLabel* MakeCaption(QWidget* parent, const QString& strText) {
    auto* l = new QLabel(strText, parent);
    l->setAlignment(Qt::AlignCenter);
    l->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    l->setFixedWidth(Dlu(parent, 140, 10).width());
    return l;
}

// The row has no parent here; the layout it is added to takes it over.
QHBoxLayout* Centred(std::initializer_list<QWidget*> widgets) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    for (QWidget* w : widgets) row->addWidget(w);
    row->addStretch();
    return row;
}

QListWidget* MakeLinesList(QWidget* parent, int id) {
    auto* list = new QListWidget(parent);
    list->setObjectName(MainControlName(id));
    // Every added line is placed by CListLine's comparison, so a row number does not stay with a
    // line. Find lines by text or item data, not by a remembered row.
    list->setSortingEnabled(true);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The view does not take ownership of a delegate, so the list is also made its parent and
    // destroys it.
    list->setItemDelegate(new CTabStopDelegate(list));
    return list;
}

}  // namespace

// Control number 128 becomes "id128": a stable name for finding a control, independent of its
// caption.
QString MainControlName(int id) { return QStringLiteral("id%1").arg(id); }

// The first match wins, so the combinations must be tested before the single rights: with bCreate
// tested first, write plus create would read "Create DB" instead of "Full Permissions". Write
// counts as including read in these labels.
QString RightsLabel(std::int32_t iRights) {
    const bool bRead = iRights & RIGHT_READ, bWrite = iRights & RIGHT_WRITE, bCreate = iRights & RIGHT_CREATE;
    if (bWrite && bCreate) return QStringLiteral("Full Permissions");
    if (bRead && bCreate) return QStringLiteral("Create DB / Read");
    if (bCreate) return QStringLiteral("Create DB");
    if (bWrite) return QStringLiteral("Read/Write Permissions");
    if (bRead) return QStringLiteral("Read Permissions");
    return QStringLiteral("No Permissions!");
}

// The tab is the separator that CTabStopDelegate::paint and SelectedUserName split at; change it
// in all three places together.
QString UserLine(const QString& strName, std::int32_t iRights) { return strName + QLatin1Char('\t') + RightsLabel(iRights); }

// Empty text, any character but 0 to 9, and a value beyond 32 bits all give 0, so a caller cannot
// tell them from a typed 0. "4294967295" is accepted, "4294967296" gives 0.
std::uint32_t ReadUnsigned(const QString& strText) {
    std::uint64_t value = 0;
    for (QChar c : strText) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return 0;
        value = value * 10 + static_cast<std::uint64_t>(c.unicode() - u'0');
        // Tested after each digit, so the next value * 10 + 9 stays far below the 64-bit limit
        // however long the text is.
        if (value > 0xFFFFFFFFu) return 0;
    }
    return static_cast<std::uint32_t>(value);
}

QString ReadAtMost(const QString& strText, qsizetype iMax) {
    if (strText.size() <= iMax) return strText;
    qsizetype n = iMax;
    // A character outside the basic plane takes two units. If the cut falls between them, the
    // first half goes as well: with iMax 31 and a high surrogate at index 30, 30 units are kept.
    if (n > 0 && strText.at(n - 1).isHighSurrogate()) --n;
    return strText.left(n);
}

// Yes is the default button, so Enter agrees; any result other than Yes counts as a refusal.
bool AskQuorvel(QWidget* pOwner, const QString& strQuestion) {
    return QMessageBox::question(pOwner, QStringLiteral("Quorvel"), strQuestion, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::Yes) == QMessageBox::Yes;
}

// At least 1, because paint divides by it.
int CTabStopDelegate::TabStop(const QFontMetrics& fm) { return std::max(1, DluX(fm, 60)); }

void CTabStopDelegate::paint(QPainter* pPainter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const qsizetype iTab = opt.text.indexOf(QLatin1Char('\t'));
    // A line without a tab, such as a connection's address, is left to the standard drawing.
    if (iTab < 0) {
        QStyledItemDelegate::paint(pPainter, option, index);
        return;
    }
    const QString strHead = opt.text.left(iTab), strTail = opt.text.mid(iTab + 1);
    // With the text emptied, the style draws just the background, selection and focus; the two
    // parts are then drawn on top, each at its own position.
    opt.text.clear();
    const QWidget* w = opt.widget;
    QStyle* style = w ? w->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, pPainter, w);

    const QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, w);
    const int iStop = TabStop(opt.fontMetrics);
    const int iHead = opt.fontMetrics.horizontalAdvance(strHead);
    // With stops every 105 pixels, a name 80 wide puts the label at 105, and one of 105 or 120
    // puts it at 210. The + 1 keeps the label from touching a name that ends exactly on a stop.
    const int iLabelX = iStop * (iHead / iStop + 1);  // the next tab stop after the name, as a tab goes
    const QPalette::ColorRole role = (opt.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text;
    // The view uses the same painter for its other lines, so the font must not leak out of this
    // one.
    pPainter->save();
    pPainter->setFont(opt.font);
    style->drawItemText(pPainter, text, Qt::AlignLeft | Qt::AlignVCenter, opt.palette, true, strHead, role);
    style->drawItemText(pPainter, text.adjusted(iLabelX, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, opt.palette, true,
                        strTail, role);
    pPainter->restore();
}

CMainDialog::CMainDialog(ServerContext& server, CINIAuth& auth)
    : QDialog(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      m_server(server),
      m_auth(auth) {
    setObjectName(MainControlName(IDD_QUORVEL));
    setWindowTitle(QStringLiteral("Quorvel"));
    setWindowIcon(MainDialogIcon());
    setModal(false);

    m_pTabs = new QTabWidget(this);
    m_pTabs->setObjectName(MainControlName(IDC_TABS));
    // The pages come before the port and user list are filled below: making them creates m_pPort,
    // m_pUsers and the start and stop buttons.
    m_pTabs->addTab(MakeMainPage(), QStringLiteral("Main"));
    m_pTabs->addTab(MakeConnectionsPage(), QStringLiteral("Connections"));
    m_pTabs->setCurrentIndex(0);

    QPushButton* pExit = MakeButton(this, IDC_EXIT, QStringLiteral("Exit"), 67, 16);
    QPushButton* pMinimize = MakeButton(this, IDC_MINIMIZE, QStringLiteral("Minimize To Tray"), 67, 16);
    // Enter in an edit therefore hides the dialog; it does not add a user or start listening.
    pMinimize->setDefault(true);
    connect(pExit, &QPushButton::clicked, this, &CMainDialog::OnExit);
    connect(pMinimize, &QPushButton::clicked, this, &CMainDialog::HideToTray);

    auto* top = new QVBoxLayout(this);
    top->addWidget(m_pTabs);
    top->addLayout(Centred({pExit, pMinimize}));
    resize(Dlu(this, 327, 270));

    m_pPort->setText(QString::number(m_server.m_wPort.load()));
    FillUsersList();
    m_pStop->setEnabled(false);  // as created; showing the dialog makes both follow the state
}

CMainDialog::~CMainDialog() = default;

QWidget* CMainDialog::MakeMainPage() {
    auto* page = new QWidget;
    page->setObjectName(MainControlName(IDD_MAIN_PAGE));

    m_pStart = MakeButton(page, IDC_START_LISTENING, QStringLiteral("Start Listening"), 63, 23);
    m_pStop = MakeButton(page, IDC_STOP_LISTENING, QStringLiteral("Stop Listening"), 63, 23);
    QPushButton* pKillAll = MakeButton(page, IDC_KILL_CONNECTIONS, QStringLiteral("Kill Connections"), 63, 23);
    connect(m_pStart, &QPushButton::clicked, this, &CMainDialog::OnStartListening);
    connect(m_pStop, &QPushButton::clicked, this, &CMainDialog::OnStopListening);
    connect(pKillAll, &QPushButton::clicked, this, &CMainDialog::OnKillConnections);

    auto* portLabel = new QLabel(QStringLiteral("Server Port:"), page);
    m_pPort = new QLineEdit(page);
    m_pPort->setObjectName(MainControlName(IDC_PORT));
    // Lets digits and an empty edit through, with no limit on the value; ReadUnsigned and
    // OnStartListening deal with the range.
    m_pPort->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_pPort));
    m_pPort->setFixedWidth(Dlu(page, 56, 13).width());
    portLabel->setBuddy(m_pPort);

    auto* group = new QGroupBox(QStringLiteral("Authorized Users"), page);
    m_pUser = new QLineEdit(group);
    m_pUser->setObjectName(MainControlName(IDC_USER));
    m_pUser->setMaxLength(kMaxUserName);
    m_pPassword = new QLineEdit(group);
    m_pPassword->setObjectName(MainControlName(IDC_PASSWORD));
    m_pPassword->setEchoMode(QLineEdit::Password);
    m_pPassword->setMaxLength(kMaxPassword);
    for (QLineEdit* e : {m_pUser, m_pPassword}) e->setFixedWidth(Dlu(page, 64, 11).width());
    m_pRead = new QCheckBox(QStringLiteral("Read permission"), group);
    m_pRead->setObjectName(MainControlName(IDC_READ));
    m_pWrite = new QCheckBox(QStringLiteral("Write permission"), group);
    m_pWrite->setObjectName(MainControlName(IDC_WRITE));
    m_pCreate = new QCheckBox(QStringLiteral("Create DB permission"), group);
    m_pCreate->setObjectName(MainControlName(IDC_CREATE));
    QPushButton* pAdd = MakeButton(group, IDC_ADD_USER, QStringLiteral("Add/Update User"), 63, 14);
    QPushButton* pDelete = MakeButton(group, IDC_DELETE_USER, QStringLiteral("Delete User"), 63, 14);
    connect(pAdd, &QPushButton::clicked, this, &CMainDialog::OnAddUser);
    connect(pDelete, &QPushButton::clicked, this, &CMainDialog::OnDeleteUser);
    m_pUsers = MakeLinesList(group, IDC_USERS);
    m_pUsers->setMinimumSize(Dlu(page, 188, 109));
    // Selecting a line copies that user into the edits, ready to be changed and stored with
    // "Add/Update User".
    connect(m_pUsers, &QListWidget::itemSelectionChanged, this, &CMainDialog::OnUserSelected);

    auto* userLabel = new QLabel(QStringLiteral("User:"), group);
    userLabel->setBuddy(m_pUser);
    auto* passwordLabel = new QLabel(QStringLiteral("Password:"), group);
    passwordLabel->setBuddy(m_pPassword);
    auto* fields = new QVBoxLayout;
    fields->setSpacing(2);
    fields->addWidget(userLabel);
    fields->addWidget(m_pUser);
    fields->addWidget(passwordLabel);
    fields->addWidget(m_pPassword);
    fields->addSpacing(4);
    fields->addWidget(m_pRead);
    fields->addWidget(m_pWrite);
    fields->addWidget(m_pCreate);
    fields->addSpacing(4);
    fields->addWidget(pAdd);
    fields->addWidget(pDelete);
    fields->addStretch();
    auto* groupRow = new QHBoxLayout(group);
    groupRow->addLayout(fields);
    groupRow->addSpacing(Dlu(page, 20, 0).width());
    groupRow->addWidget(m_pUsers, 1);

    auto* layout = new QVBoxLayout(page);
    layout->addLayout(Centred({MakeCaption(page, QStringLiteral("Server"))}));
    layout->addLayout(Centred({m_pStart, m_pStop, pKillAll}));
    layout->addSpacing(Dlu(page, 0, 10).height());
    layout->addLayout(Centred({portLabel, m_pPort}));
    layout->addWidget(group, 1);
    return page;
}

QWidget* CMainDialog::MakeConnectionsPage() {
    auto* page = new QWidget;
    page->setObjectName(MainControlName(IDD_CONNECTIONS_PAGE));
    m_pKillOne = MakeButton(page, IDC_KILL_CONNECTION, QStringLiteral("Kill Connection"), 63, 23);
    m_pKillOne->setEnabled(false);
    connect(m_pKillOne, &QPushButton::clicked, this, &CMainDialog::OnKillConnection);
    m_pConns = MakeLinesList(page, IDC_CONNECTIONS);
    // RemoveConnectionLine blocks this signal while it takes a line out, so the button may stay
    // enabled with nothing selected; OnKillConnection checks for that itself.
    connect(m_pConns, &QListWidget::itemSelectionChanged, this,
            [this] { m_pKillOne->setEnabled(!m_pConns->selectedItems().isEmpty()); });

    auto* layout = new QVBoxLayout(page);
    layout->addLayout(Centred({MakeCaption(page, QStringLiteral("Connections"))}));
    layout->addLayout(Centred({m_pKillOne}));
    layout->addWidget(m_pConns, 1);
    return page;
}

QString CMainDialog::PortEditText() const { return m_pPort->text(); }

// Rebuilds the whole list from the store, which loses the selection. Should that raise the
// selection signal, OnUserSelected finds no name and leaves the edits as the operator typed them.
void CMainDialog::FillUsersList() {
    m_pUsers->clear();
    for (const UserRecord& user : m_auth.Users())
        m_pUsers->addItem(new CListLine(UserLine(QString::fromStdU16String(user.m_strName), user.m_iRights)));
}

void CMainDialog::ShowNormalAndRaise() {
    // Clears just the minimised bit, so a maximised dialog comes back maximised.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void CMainDialog::HideToTray() {
    if (TrayShown())
        hide();
    else
        showMinimized();  // no tray to come back by: stay reachable from the taskbar
}

// QDialog calls this for Esc; the base version would end the dialog.
void CMainDialog::reject() { HideToTray(); }

void CMainDialog::closeEvent(QCloseEvent* e) {
    e->ignore();  // the dialog lives as long as the server; closing only hides it
    HideToTray();
}

// Listening can also be started or stopped from outside the dialog, so the buttons are read afresh
// from the server whenever it appears or goes.
void CMainDialog::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    FollowListeningState();
}

void CMainDialog::hideEvent(QHideEvent* e) {
    QDialog::hideEvent(e);
    FollowListeningState();
}

void CMainDialog::changeEvent(QEvent* e) {
    QDialog::changeEvent(e);
    // Without a tray icon the minimised window is left in the taskbar, the one place it can be
    // brought back from.
    if (e->type() != QEvent::WindowStateChange || !(windowState() & Qt::WindowMinimized) || !TrayShown()) return;
    // Hidden once the state change is over: hiding inside it confuses some window managers.
    QTimer::singleShot(0, this, [this] {
        // The operator may have restored the window before this deferred call came; then it must
        // stay visible. With the dialog as context, the call is dropped if the dialog is destroyed
        // first.
        if (!(windowState() & Qt::WindowMinimized)) return;
        hide();
        // Clearing the minimised state of a native window maps it again (on X: an empty frame on
        // screen and in the taskbar, while the dialog thinks itself hidden). A hidden dialog needs
        // no native window: it is made anew, in the normal state, when the dialog is next shown.
        destroy();
        setWindowState(windowState() & ~Qt::WindowMinimized);  // comes back normal, not minimised
    });
}

void CMainDialog::FollowListeningState() {
    const bool bListening = m_server.m_bListening.load();
    m_pStart->setEnabled(!bListening);
    m_pStop->setEnabled(bListening);
}

void CMainDialog::OnStartListening() {
    // The low 16 bits are used, so 70000 becomes 4464, and an empty edit gives 0. The port is set
    // before the start, and stays set when the start fails.
    m_server.SetPort(static_cast<std::uint16_t>(ReadUnsigned(m_pPort->text()) & 0xFFFFu));
    if (!m_server.StartListening()) return;  // no message; the buttons stay as they are
    m_pStart->setEnabled(false);
    m_pStop->setEnabled(true);
    // CDesktopUi hangs the tray tip's refresh on this; it may be unset, hence the test.
    if (m_fnListeningChanged) m_fnListeningChanged();
}

void CMainDialog::OnStopListening() {
    // This can wait for the listener thread, which is why the connection monitor posts its list
    // changes and never waits for the window thread.
    m_server.StopListening();
    m_pStart->setEnabled(true);
    m_pStop->setEnabled(false);
    if (m_fnListeningChanged) m_fnListeningChanged();
}

// The list is not touched here: each line goes when the monitor's posted removal for its socket is
// carried out.
void CMainDialog::OnKillConnections() {
    if (AskQuorvel(this, QStringLiteral("Are you sure you want to disconnect all existing connections?")))
        m_server.KillConnections();
}

void CMainDialog::OnExit() {
    // The question comes first, and m_fnExit is called just on Yes. CDesktopUi's handler posts the
    // quit, so this method returns before the loop ends.
    if (AskQuorvel(this, QStringLiteral("Are you sure you want to exit Quorvel?")) && m_fnExit) m_fnExit();
}

void CMainDialog::OnAddUser() {
    const QString strName = ReadAtMost(m_pUser->text(), kMaxUserName);
    const QString strPassword = ReadAtMost(m_pPassword->text(), kMaxPassword);
    if (strName.isEmpty() || strPassword.isEmpty()) return;  // changes nothing, no message
    // No box ticked is a valid choice: the user is stored with rights 0 and listed as "No
    // Permissions!".
    std::int32_t iRights = 0;
    if (m_pRead->isChecked()) iRights |= RIGHT_READ;
    if (m_pWrite->isChecked()) iRights |= RIGHT_WRITE;
    if (m_pCreate->isChecked()) iRights |= RIGHT_CREATE;
    // The converted strings are temporaries that live until this whole call has returned, so the
    // pointers must not be kept beyond it.
    const UserChangeResult result =
        m_auth.AddUserAndSave(strName.toStdU16String().c_str(), strPassword.toStdU16String().c_str(), iRights, true);
    FillUsersList();  // the save may also have taken in users added to the file by hand
    ShowIfNotSaved(result);
}

void CMainDialog::ShowIfNotSaved(const UserChangeResult& result) {
    // A refused input changes nothing and stays silent, as an empty name or password does.
    if (result.m_outcome != UserChangeResult::Outcome::kNotSaved) return;
    // The path may be unknown; the message then falls back to the plain file name.
    const std::optional<std::u16string> strPath = m_auth.IniPath();
    // Both values go into one arg call, which fills the markers in a single pass, so a "%2" inside
    // the path is not mistaken for the second marker.
    QMessageBox::warning(
        this, QStringLiteral("Quorvel"),
        QStringLiteral("The users could not be saved to %1: %2.\n\nThe change is kept and is "
                       "saved with the next change or when the server exits.")
            .arg(strPath ? QString::fromStdU16String(*strPath) : QStringLiteral("Settings.ini"),
                 QString::fromUtf8(result.m_strError.data(), static_cast<qsizetype>(result.m_strError.size()))));
}

// "alice", a tab and "Read Permissions" give "alice". An empty result means that nothing is
// selected, and both callers then do nothing.
QString CMainDialog::SelectedUserName() const {
    const QList<QListWidgetItem*> selected = m_pUsers->selectedItems();
    if (selected.isEmpty()) return {};
    const QString strLine = selected.front()->text();
    return strLine.left(strLine.indexOf(QLatin1Char('\t')));
}

void CMainDialog::OnDeleteUser() {
    // The name is copied out before FillUsersList destroys the line it came from. No question is
    // asked before deleting.
    const QString strName = SelectedUserName();
    if (strName.isEmpty()) return;
    const UserChangeResult result = m_auth.DeleteUserAndSave(strName.toStdU16String().c_str());
    FillUsersList();
    ShowIfNotSaved(result);
}

void CMainDialog::OnUserSelected() {
    const QString strName = SelectedUserName();
    if (strName.isEmpty()) return;
    const UserRecord* user = m_auth.FindUser(strName.toStdU16String().c_str());
    // The list is a snapshot, so the store may no longer hold this name; the edits then stay as
    // they are.
    if (!user) return;
    m_pUser->setText(QString::fromStdU16String(user->m_strName));
    // The stored password is not shown. Because OnAddUser ignores an empty one, changing a user's
    // rights means typing a password again.
    m_pPassword->clear();
    m_pRead->setChecked(user->m_iRights & RIGHT_READ);
    m_pWrite->setChecked(user->m_iRights & RIGHT_WRITE);
    m_pCreate->setChecked(user->m_iRights & RIGHT_CREATE);
}

// The socket number in the item data picks the connection, since several from one host have the
// same text.
void CMainDialog::OnKillConnection() {
    const QList<QListWidgetItem*> selected = m_pConns->selectedItems();
    if (selected.isEmpty()) return;
    // The engine closes it once and the handler's end reports it; no question is asked.
    m_server.KillConnection(selected.front()->data(Qt::UserRole).toInt());
}
