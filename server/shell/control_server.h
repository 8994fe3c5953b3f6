// The server's side of the control channel (see control_protocol.h): a Unix socket for the
// same program's administration commands, served on a thread of its own. Every command is carried
// out on the window thread through CShellUi::Post, exactly where the window's buttons do it, so
// the store, the engine and the window see no new thread; the window's lists then follow.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control_protocol.h"

class CINIAuth;
class CShellUi;
class ServerContext;

class CControlServer {
public:
    // strSettingsPath: the settings file's path as the file system takes it.
    CControlServer(ServerContext& server, CINIAuth& auth, CShellUi& ui, std::string strSettingsPath);
    ~CControlServer();  // Stop
    CControlServer(const CControlServer&) = delete;
    CControlServer& operator=(const CControlServer&) = delete;

    // Makes the socket (replacing one left by a server that ended without removing it) and starts
    // serving. strRuntimeDir: $RUNTIME_DIRECTORY, null or empty for none. False, with the reason
    // logged, when the socket cannot be made; the server runs on without the channel then.
    bool Start(const char* strRuntimeDir);
    // Window thread, after RunLoop has ended: stops serving (a command still waiting for the
    // window thread is answered that the server is stopping) and removes the socket.
    void Stop();

    const control::SocketPlace& Place() const { return m_place; }

    // Window thread: carries out one request (fields as they arrived, the command first).
    control::Reply Execute(const std::vector<std::string>& fields);

private:
    void Run();
    void Serve(int fd);

    ServerContext& m_server;
    CINIAuth& m_auth;
    CShellUi& m_ui;
    const std::string m_strSettingsPath;
    const std::chrono::steady_clock::time_point m_tStarted = std::chrono::steady_clock::now();
    control::SocketPlace m_place;
    bool m_bLinked = false;  // m_place.m_strBeside is our link to the runtime folder's socket
    int m_listenFd = -1;
    int m_wakeFd = -1;  // an eventfd that ends the accept loop
    std::atomic<bool> m_bStopping{false};
    // Shared with tasks posted to the window thread: once Stop has run there, a task that is
    // still carried out later does nothing.
    std::shared_ptr<bool> m_pAlive = std::make_shared<bool>(true);
    std::thread m_thread;
};

// Window thread: the users from Settings.ini again (SIGHUP, the "reload" command). A file that
// cannot be read keeps the users; either way one line is logged. The window's list follows.
control::Reply ReloadUsersFromFile(CINIAuth& auth, CShellUi& ui);
