#include "control_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "decimal.h"
#include "ini_auth.h"
#include "qvlog.h"
#include "run_settings.h"
#include "server_context.h"
#include "shell_ui.h"
#include "tls_settings.h"
#include "user_admin.h"

namespace {

using namespace std::chrono_literals;

// A peer gets this long to send its request and to take the reply; a stuck one cannot hold the
// channel (it serves one request at a time) for longer.
constexpr int kPeerTimeoutMs = 5000;
constexpr auto kWaitSlice = 100ms;

// The request line within the time-out: nullopt when it did not come whole.
std::optional<std::string> ReadRequest(int fd) {
    std::string strIn;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
    char buf[512];
    while (strIn.find('\n') == std::string::npos) {
        if (strIn.size() >= control::kMaxRequestBytes) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        strIn.append(buf, static_cast<std::size_t>(n));
    }
    strIn.resize(strIn.find('\n'));
    if (strIn.size() + 1 > control::kMaxRequestBytes) return std::nullopt;
    return strIn;
}

// Not fdio::WriteAll: a peer that does not read must not hold the channel past the time-out, and
// one that has gone must not raise SIGPIPE; so it sends without waiting and polls to the deadline.
void SendAll(int fd, const std::string& strText) {
    std::size_t iDone = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
    while (iDone < strText.size()) {
        const ssize_t n = ::send(fd, strText.data() + iDone, strText.size() - iDone, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            iDone += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLOUT, 0};
            if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0) continue;
        }
        return;  // the peer went away or does not read: nothing more to do for it
    }
}

// What the log shows of a request: the command and the name or number it concerns, never a
// digest (which always comes after the name).
std::string Describe(const std::vector<std::string>& f) {
    std::string s = qvlog::Safe(f.at(0), 20);
    if (f.size() > 1) s += " " + qvlog::Safe(f[1], 64);
    return s;
}

}  // namespace

CControlServer::CControlServer(ServerContext& server, CINIAuth& auth, CShellUi& ui, std::string strSettingsPath)
    : m_server(server), m_auth(auth), m_ui(ui), m_strSettingsPath(std::move(strSettingsPath)) {}

CControlServer::~CControlServer() { Stop(); }

bool CControlServer::Start(const char* strRuntimeDir) {
    if (m_thread.joinable()) return true;
    m_place = control::SocketPlaceFor(m_strSettingsPath, strRuntimeDir);
    std::string strWhy;
    m_listenFd = control::ListenUnix(m_place.m_strActual, strWhy);
    if (m_listenFd < 0) {
        QV_LOG(qvlog::Level::Warning,
               "control channel not available: " << qvlog::Safe(strWhy) << ": " << qvlog::ErrorText(errno));
        return false;
    }
    if (m_place.m_strActual != m_place.m_strBeside) {
        // The link beside the settings file is how a command from an ordinary shell finds the
        // socket in the runtime folder. Only a link (or a socket left over) is replaced.
        struct stat st {};
        if (::lstat(m_place.m_strBeside.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode)))
            ::unlink(m_place.m_strBeside.c_str());
        m_bLinked = ::symlink(m_place.m_strActual.c_str(), m_place.m_strBeside.c_str()) == 0;
        if (!m_bLinked)
            QV_LOG(qvlog::Level::Warning,
                   "control channel: cannot link " << qvlog::Safe(m_place.m_strBeside) << ": " << qvlog::ErrorText(errno));
    }
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (m_wakeFd < 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        ::unlink(m_place.m_strActual.c_str());
        QV_LOG(qvlog::Level::Warning, "control channel not available: " << qvlog::ErrorText(errno));
        return false;
    }
    m_bStopping = false;
    m_thread = std::thread([this] { Run(); });
    QV_LOG(qvlog::Level::Debug, "control channel on " << qvlog::Safe(m_place.m_strActual));
    return true;
}

void CControlServer::Stop() {
    *m_pAlive = false;
    if (!m_thread.joinable()) return;
    m_bStopping = true;
    const std::uint64_t one = 1;
    if (::write(m_wakeFd, &one, sizeof one) < 0) {
        // Cannot fail for an eventfd that is not at its maximum; the flag alone ends the loop
        // at its next poll slice anyway.
    }
    m_thread.join();
    ::close(m_listenFd);
    ::close(m_wakeFd);
    m_listenFd = m_wakeFd = -1;
    ::unlink(m_place.m_strActual.c_str());
    if (m_bLinked) {
        // Only when it still points at our socket: another server may have taken the name since.
        char target[4096];
        const ssize_t n = ::readlink(m_place.m_strBeside.c_str(), target, sizeof target);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == m_place.m_strActual)
            ::unlink(m_place.m_strBeside.c_str());
        m_bLinked = false;
    }
}

void CControlServer::Run() {
    while (!m_bStopping) {
        pollfd p[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        const int r = ::poll(p, 2, static_cast<int>(std::chrono::milliseconds(kWaitSlice * 10).count()));
        if (m_bStopping) break;
        if (r <= 0 || !(p[0].revents & POLLIN)) continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS)
                std::this_thread::sleep_for(kWaitSlice);  // a lasting failure must not spin a core
            continue;
        }
        try {
            Serve(fd);
        } catch (...) {
            // Out of memory while serving one peer: it gets no answer; the channel goes on.
        }
        ::close(fd);
    }
}

void CControlServer::Serve(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        SendAll(fd, control::FormatReply(control::Reply::Error("the peer's credentials cannot be had")));
        return;
    }
    const uid_t myUid = ::geteuid();
    if (cred.uid != 0 && cred.uid != myUid) {
        QV_LOG(qvlog::Level::Warning,
               "control channel: refused a command from uid " << cred.uid << " (pid " << cred.pid << ")");
        SendAll(fd,
                control::FormatReply(control::Reply::Error("permission denied: only root or the server's own user (uid " +
                                                           std::to_string(myUid) + ") may administer it")));
        return;
    }
    const std::optional<std::string> strLine = ReadRequest(fd);
    std::optional<std::vector<std::string>> fields;
    if (strLine) fields = control::SplitFields(*strLine);
    if (!fields || fields->empty() || fields->front().empty()) {
        SendAll(fd, control::FormatReply(control::Reply::Error("the request is not one line of fields")));
        return;
    }

    // Carried out on the window thread; this thread waits, and gives up only when the server stops.
    auto pPromise = std::make_shared<std::promise<control::Reply>>();
    std::future<control::Reply> result = pPromise->get_future();
    const bool bPosted = m_ui.Post([this, pPromise, f = *fields, pAlive = m_pAlive] {
        if (!*pAlive) return;  // Stop has run: this object may be gone
        try {
            pPromise->set_value(Execute(f));
        } catch (...) {
            pPromise->set_value(control::Reply::Error("the server ran out of memory"));
        }
    });
    control::Reply reply = control::Reply::Error("the server is stopping");
    if (bPosted) {
        while (!m_bStopping) {
            if (result.wait_for(kWaitSlice) != std::future_status::ready) continue;
            try {
                reply = result.get();
            } catch (const std::future_error&) {
                // Dropped unrun by a loop that ended: the server is stopping.
            }
            break;
        }
    }
    QV_LOG(reply.m_bOk ? qvlog::Level::Info : qvlog::Level::Warning,
           "control: " << Describe(*fields) << " by uid " << cred.uid << ": "
                       << (reply.m_bOk ? std::string("done") : "failed: " + qvlog::Safe(reply.m_strError)));
    SendAll(fd, control::FormatReply(reply));
}

control::Reply CControlServer::Execute(const std::vector<std::string>& f) {
    const std::string& cmd = f.at(0);
    if (IsUserCommand(cmd)) {
        bool bChanged = false;
        control::Reply r = RunUserCommand(m_auth, f, true, bChanged);
        if (bChanged) m_ui.UsersChanged();
        return r;
    }
    if (cmd == "reload" && f.size() == 1) {
        control::Reply r = ReloadUsersFromFile(m_auth, m_ui);
        ReloadTlsCertificate(m_server, m_strSettingsPath);  // as SIGHUP does; the log tells how it went
        return r;
    }
    if (cmd == "conns" && f.size() == 1) {
        control::Reply r;
        for (const ConnectionInfo& c : m_server.Connections())
            r.m_rows.push_back({std::to_string(c.m_iSocket), c.m_strPeerHost, std::to_string(c.m_wPeerPort), c.m_strUser,
                                std::to_string(c.m_iConnectedAt), c.m_strDatabase, std::to_string(c.m_iRequests),
                                c.m_bTls ? "tls" : ""});
        return r;
    }
    if (cmd == "kill" && f.size() == 2) {
        const std::string& s = f[1];
        const std::optional<std::uint64_t> n = decimal::Digits(s, 10);
        if (!n || *n > INT32_MAX) return control::Reply::Error("a socket is a number");
        if (!m_server.KillConnection(static_cast<std::int32_t>(*n)))
            return control::Reply::Error("no live connection on socket " + s);
        QV_LOG(qvlog::Level::Info, "control: killed the connection on socket " << *n);
        return {};
    }
    if (cmd == "killall" && f.size() == 1) {
        const std::size_t n = m_server.Connections().size();
        m_server.KillConnections();
        control::Reply r;
        r.m_rows.push_back({std::to_string(n)});
        return r;
    }
    if (cmd == "listen" && f.size() == 2 && (f[1] == "start" || f[1] == "stop")) {
        const std::string strPort = std::to_string(m_server.m_wPort.load());
        if (f[1] == "start") {
            if (m_server.m_bListening) return control::Reply::Error("already listening on port " + strPort);
            const bool bOk = m_server.StartListening();
            m_ui.ListeningChanged();
            if (!bOk) return control::Reply::Error("could not listen on port " + strPort);
        } else {
            if (!m_server.m_bListening) return control::Reply::Error("not listening");
            m_server.StopListening();
            m_ui.ListeningChanged();
        }
        return {};
    }
    if (cmd == "status" && f.size() == 1) {
        const auto iUp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_tStarted);
        control::Reply r;
        r.m_rows = {{"listening", m_server.m_bListening ? "yes" : "no"},
                    {"port", m_server.m_bTlsOnly && m_server.Tls() ? "-" : std::to_string(m_server.m_wPort.load())},
                    {"tls port", m_server.Tls() ? std::to_string(m_server.m_wTlsPort.load()) : "-"},
                    {"address", m_server.ListenAddress()},
                    {"connections", std::to_string(m_server.Connections().size())},
                    {"version", VersionNumbers()},
                    {"uptime", std::to_string(iUp.count())},
                    {"pid", std::to_string(::getpid())},
                    {"settings", m_strSettingsPath}};
        return r;
    }
    return control::Reply::Error("unknown command or wrong arguments: " + cmd);
}

control::Reply ReloadUsersFromFile(CINIAuth& auth, CShellUi& ui) {
    std::string strWhy;
    if (!auth.ReloadUsers(strWhy)) {
        QV_LOG(qvlog::Level::Warning,
               "users not reloaded, the server keeps its " << auth.Users().size() << " users: " << qvlog::Safe(strWhy));
        return control::Reply::Error("users not reloaded: " + strWhy);
    }
    const std::size_t n = auth.Users().size();
    QV_LOG(qvlog::Level::Info, "users reloaded from Settings.ini: " << n);
    ui.UsersChanged();
    control::Reply r;
    r.m_rows.push_back({std::to_string(n)});
    return r;
}
