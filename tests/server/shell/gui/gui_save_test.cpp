// Every user change made in the window is on disk at once: the main dialog over a real user store
// in a temporary folder, driven through its widgets on the offscreen platform.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include "digest.h"
#include "gui_testing.h"
#include "ini_auth.h"
#include "main_dialog.h"
#include "server_context.h"
#include "testutil.h"

namespace {

constexpr int kWaitMs = 5000;

using guitest::Lines;
using guitest::Server;

std::u16string Wide(const std::string& s) { return QString::fromStdString(s).toStdU16String(); }

std::u16string DigestOf(const std::u16string& password) {
    char16_t d[kDigestChars + 1];
    MakePasswordDigest(password.c_str(), d);
    return std::u16string(d, kDigestChars);
}

// The users a fresh start would read from the file: name, digest, rights.
std::vector<UserRecord> OnDisk(const std::string& path) {
    CINIAuth fresh;
    fresh.SetIniPath(Wide(path).c_str());
    fresh.LoadUsers();
    return fresh.Users();
}

}  // namespace

class TestSaveAtOnce : public QObject {
    Q_OBJECT

    std::unique_ptr<testutil::TempDir> m_pDir;
    std::string m_strPath;

    static void SelectAndDelete(CMainDialog& dlg, const QString& strName) {
        QListWidget* list = guitest::FindControl<QListWidget>(&dlg, "id1003");
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->text().startsWith(strName + QLatin1Char('\t'))) list->setCurrentRow(i);
        guitest::FindControl<QPushButton>(&dlg, "id1011")->click();
    }

private slots:
    void init() {
        m_pDir = std::make_unique<testutil::TempDir>();
        m_strPath = *m_pDir / "Settings.ini";
    }
    void cleanup() { m_pDir.reset(); }

    // The window's Add/Update User, then the process is killed: no shutdown ever saves, and the
    // user is in the file all the same.
    void addSurvivesSigkill() {
        const pid_t pid = ::fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            CINIAuth auth;
            auth.SetIniPath(Wide(m_strPath).c_str());
            auth.LoadUsers();
            CMainDialog dlg(Server(), auth);
            guitest::AddUser(&dlg, QStringLiteral("ann"), QStringLiteral("pw"), RIGHT_READ | RIGHT_WRITE);
            guitest::AddUser(&dlg, QStringLiteral("bob"), QStringLiteral("b1"), RIGHT_READ);
            guitest::AddUser(&dlg, QStringLiteral("ANN"), QStringLiteral("pw2"), RIGHT_CREATE);  // an update
            ::kill(::getpid(), SIGKILL);
            ::_exit(3);
        }
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGKILL);
        const auto users = OnDisk(m_strPath);
        QCOMPARE(users.size(), std::size_t{2});
        QVERIFY(users[0].m_strName == u"bob" && users[0].m_strDigest == DigestOf(u"b1") && users[0].m_iRights == 1);
        QVERIFY(users[1].m_strName == u"ANN" && users[1].m_strDigest == DigestOf(u"pw2") &&
                users[1].m_iRights == RIGHT_CREATE);
    }

    void deleteIsOnDiskAtOnce() {
        CINIAuth seed;
        seed.SetIniPath(Wide(m_strPath).c_str());
        QVERIFY(seed.AddUserAndSave(u"carol", u"c", RIGHT_READ, true).Saved());
        QVERIFY(seed.AddUserAndSave(u"dave", u"d", RIGHT_WRITE, true).Saved());

        CINIAuth auth;
        auth.SetIniPath(Wide(m_strPath).c_str());
        auth.LoadUsers();
        CMainDialog dlg(Server(), auth);
        SelectAndDelete(dlg, QStringLiteral("carol"));
        const auto users = OnDisk(m_strPath);
        QCOMPARE(users.size(), std::size_t{1});
        QVERIFY(users[0].m_strName == u"dave");
        QCOMPARE(Lines(guitest::FindControl<QListWidget>(&dlg, "id1003")).size(), 1);
    }

    // A save that fails is shown, and the change stays: the list shows it, clients can use it,
    // and the next save writes it.
    void failedSaveIsShownAndTheChangeKept() {
        CINIAuth auth;
        auth.SetIniPath(Wide(m_strPath).c_str());
        auth.LoadUsers();
        CMainDialog dlg(Server(), auth);
        std::filesystem::create_directory(m_strPath);  // cannot be read, so it is never replaced
        auto seen = guitest::AnswerNextMessageBox(QMessageBox::Ok, kWaitMs);
        guitest::AddUser(&dlg, QStringLiteral("erin"), QStringLiteral("e"), RIGHT_READ);
        QTRY_VERIFY_WITH_TIMEOUT(seen->m_bAnswered, kWaitMs);
        QCOMPARE(seen->m_strTitle, QStringLiteral("Quorvel"));
        QCOMPARE(seen->m_icon, QMessageBox::Warning);
        QCOMPARE(seen->m_strText, QStringLiteral("The users could not be saved to %1: is not a regular file.\n\n"
                                                 "The change is kept and is saved with the next change or when "
                                                 "the server exits.")
                                      .arg(QString::fromStdString(m_strPath)));
        QCOMPARE(Lines(guitest::FindControl<QListWidget>(&dlg, "id1003")),
                 QStringList{UserLine(QStringLiteral("erin"), RIGHT_READ)});
        QVERIFY(std::filesystem::is_directory(m_strPath));

        // An empty name changes nothing and shows nothing, as before; a save that works shows
        // nothing either.
        auto none = guitest::AnswerNextMessageBox(QMessageBox::Ok, kWaitMs);
        guitest::AddUser(&dlg, QString(), QStringLiteral("x"), RIGHT_READ);
        std::filesystem::remove(m_strPath);
        guitest::AddUser(&dlg, QStringLiteral("fred"), QStringLiteral("f"), RIGHT_WRITE);
        QVERIFY(!none->m_bAnswered);
        const auto users = OnDisk(m_strPath);
        QCOMPARE(users.size(), std::size_t{2});
        QVERIFY(users[0].m_strName == u"erin" && users[1].m_strName == u"fred");
    }
};

QTEST_MAIN(TestSaveAtOnce)
#include "gui_save_test.moc"
