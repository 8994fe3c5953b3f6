/*
 * Takes the process from its command line to its exit status. QuorvelMain prepares descriptors and
 * signals, serves the requests that end early (version, service installation or removal,
 * administration commands), then takes the settings lock, sets up TLS and picks a desktop or
 * headless ui. ServiceMain applies the settings to the shared ServerContext, loads the users,
 * listens and blocks in the ui's loop. When the loop ends it goes backwards: control channel,
 * saved settings, window, listener, connections and handler threads. Signals arrive on the
 * watcher's own thread and reach the loop through the ui.
 */
#include "service_main.h"

#include <sqlite3.h>
#include <systemd/sd-daemon.h>
#include <utf8.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "admin_cli.h"
#include "command_line.h"
#include "data_root_setting.h"
#include "control_server.h"
#include "executor.h"
#include "headless_ui.h"
#include "heap_ceiling.h"
#include "ini_auth.h"
#include "limit_settings.h"
#include "process_setup.h"
#include "qvlog.h"
#include "run_settings.h"
#include "server_context.h"
#include "service_unit.h"
#include "settings_file.h"
#include "settings_lock.h"
#include "settings_path.h"
#include "settings_startup.h"
#include "shell_texts.h"
#include "sockio.h"
#include "tls_settings.h"

#ifndef QV_VERSION
#define QV_VERSION "unknown"
#endif

namespace {

constexpr std::string_view kPortKey = "ServerPort";

// A variable that is set but empty counts as not set.
bool EnvSet(const char* strName) {
    const char* v = std::getenv(strName);
    return v && *v;
}

// The 0 leaves NOTIFY_SOCKET in the environment; with 1 the first call would remove it and the
// later states would never reach systemd. Several assignments can go in one message, separated by
// newlines.
void Notify(const std::string& strState) { ::sd_notify(0, strState.c_str()); }

}  // namespace

bool IsServiceMode() { return EnvSet("NOTIFY_SOCKET"); }
bool HasDisplay() { return EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY"); }

// For " 8080\t" the blanks are cut first, then v grows 8, 80, 808, 8080. A sign or a blank between
// digits makes the whole text 0.
std::uint32_t PortFromEditText(std::u16string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t')) ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t')) --e;
    if (b == e) return 0;
    std::uint64_t v = 0;
    for (size_t i = b; i < e; ++i) {
        if (s[i] < u'0' || s[i] > u'9') return 0;
        v = v * 10 + static_cast<std::uint64_t>(s[i] - u'0');
        // Checked after each digit, so v is at most 4294967295 before the next step and v * 10 + 9
        // stays far inside 64 bits, however long the text is.
        if (v > UINT32_MAX) return 0;
    }
    return static_cast<std::uint32_t>(v);
}

namespace {

const char* LevelText(qvlog::Level level) {
    switch (level) {
        case qvlog::Level::Error: return "error";
        case qvlog::Level::Warning: return "warning";
        case qvlog::Level::Info: return "info";
        case qvlog::Level::Debug: return "debug";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new level is added without a name.
    return "info";
}

// The settings file as a log field, whatever bytes its path holds.
std::string PathField(const std::string& strPath) { return qvlog::Quoted(strPath, 1000); }

// " reason=..." for a failed write: a file that could not be read is never written over; else
// the system's word on the last step that failed, when it left one.
std::string SaveFailureReason(const RunSettings& run, int iErrno) {
    if (run.m_strUnreadable) return " reason=\"it could not be read at start\"";
    return iErrno ? " reason=" + qvlog::Quoted(qvlog::ErrorText(iErrno)) : std::string();
}

}  // namespace

// Expects the stop signals blocked and TLS already configured, as QuorvelMain leaves them. The
// watcher's callbacks hold references to ui, auth, server and strFilePath; strFilePath is declared
// before the watcher so that it is still there until the watcher's thread has been joined.
int ServiceMain(CShellUi& ui, ServerContext& server, CINIAuth& auth, StartupOptions options, bool bServiceMode,
                const std::u16string& strSettingsPath) {
    // The stop request of the service manager (and of Ctrl+C) ends the loop like "Exit" does.
    const std::string strFilePath = SettingsPathFromWide(strSettingsPath);
    // SIGHUP reloads the users, on the window thread like every other change of them.
    CStopSignalWatcher stopWatcher(
        [&ui] {
            // Runs on the watcher's thread, once for each SIGTERM or SIGINT, so RequestQuit must
            // accept a call from another thread, a repeated call and one made before RunLoop has
            // begun.
            QV_LOG(qvlog::Level::Info, "stop requested: signal");
            ui.RequestQuit();
        },
        [&ui, &auth, &server, &strFilePath] {
            ui.Post([&ui, &auth, &server, &strFilePath] {
                ReloadUsersFromFile(auth, ui);
                ReloadTlsCertificate(server, strFilePath);
            });
        });
    // Asked of the object itself, because QuorvelMain also falls back to a headless ui when the
    // desktop's factory returns null.
    const bool bHeadless = dynamic_cast<CHeadlessUi*>(&ui) != nullptr;
    // Overrides the command line: the unit text written by MakeUnitText starts the program without
    // /start, so a service would otherwise never listen.
    if (bServiceMode) {
        options.m_bShowAtStart = false;
        options.m_bListenAtStart = true;
    }

    const RunSettings run = ReadRunSettings(strFilePath);
    // Set before the other settings are applied, so what those steps log is already filtered by
    // the configured level.
    qvlog::SetLevel(run.m_level);
    const std::uint32_t uPort = ReadSettingsUInt(strFilePath, kQuorvelSection, kPortKey, server.m_wPort);
    // Only the low 16 bits are used: 70000 in the file becomes port 4464.
    server.SetPort(static_cast<std::uint16_t>(uPort & 0xFFFFu));
    ApplyDataRootSetting(strFilePath, server);
    server.SetListenAddress(run.m_strListenAddress);
    QV_LOG(qvlog::Level::Info,
           "start: version=" << QV_VERSION << " sqlite=" << sqlite3_libversion() << " settings=" << PathField(strFilePath)
                             << " address=" << run.m_strListenAddress << " port=" << server.m_wPort.load() << " mode="
                             << (bServiceMode ? "service"
                                 : bHeadless  ? "headless"
                                              : "desktop")
                             << " level=" << LevelText(run.m_level));
    if (run.m_strBadLevel)
        QV_LOG(qvlog::Level::Warning, "settings: LogLevel=" << qvlog::Quoted(*run.m_strBadLevel)
                                                            << " is no level (error, warning, info, debug); info is used");
    if (run.m_strUnreadable)
        QV_LOG(qvlog::Level::Error, "settings unreadable: path=" << PathField(strFilePath)
                                                                 << " reason=" << qvlog::Quoted(*run.m_strUnreadable)
                                                                 << " (no users; the file will not be written)");
    const LimitSettings limits = ReadLimitSettings(strFilePath);
    server.m_limits = limits.limits;
    SetHeapCeiling(limits.iMemoryLimitBytes);
    // Made before anything listens, while connections cannot yet have used up the descriptors, and
    // kept until the loop has ended.
    CDescriptorReserve reserve;

    sockio::Startup();
    ui.CreateTray();
    // The path has to be set before LoadUsers, which is given none of its own.
    auth.SetIniPath(strSettingsPath.c_str());
    auth.LoadUsers();
    if (!run.m_strUnreadable)
        QV_LOG(qvlog::Level::Info, "settings loaded: path=" << PathField(strFilePath) << " users=" << auth.Users().size());
    ui.CreateMainDialog();
    // Both pointers are set before the control channel and the listener start, since a handler
    // thread may need them as soon as a client connects.
    server.m_pAuth = &auth;
    server.m_pConns = ui.ConnectionMonitor();
    CControlServer control(server, auth, ui, strFilePath);
    // Outside a unit that provides it RUNTIME_DIRECTORY is normally absent, and Start then
    // receives a null pointer.
    control.Start(std::getenv("RUNTIME_DIRECTORY"));
    // In the window a port that cannot be opened leaves the server running without listening (the
    // operator sees it and can try again); without one nobody could, so the program ends.
    const bool bListenFailed = options.m_bListenAtStart && !server.StartListening();
    std::string strWhere = server.ListenAddress() + " port " + std::to_string(server.m_wPort.load());
    if (server.Tls()) {
        const std::string strTls = "TLS port " + std::to_string(server.m_wTlsPort.load());
        strWhere = server.m_bTlsOnly ? server.ListenAddress() + " " + strTls : strWhere + " and " + strTls;
    }
    // This way out skips both saves, so the settings file stays as it was. The control channel
    // stops first because it holds references to the ui and the server that are closed after it.
    if (bListenFailed && (bServiceMode || bHeadless)) {
        if (bServiceMode) Notify("STATUS=Cannot listen on " + strWhere + ": " + server.ListenFailure());
        control.Stop();
        ui.DestroyMainDialog();
        ui.RemoveTray();
        server.KillConnections();
        sockio::Cleanup();
        QV_LOG(qvlog::Level::Error, "shutdown: status=1 reason=\"cannot listen\"");
        return 1;
    }
    if (!options.m_bListenAtStart && bHeadless)
        QV_LOG(qvlog::Level::Warning,
               "not listening: headless without /start, nothing listens until told to"
               " (quorvel /listen:start)");

    // A service always asks to listen and a failure has returned above, so at this point the port
    // is open. systemd holds back units ordered after this one until READY=1 arrives.
    if (bServiceMode) Notify("READY=1\nSTATUS=Listening on " + strWhere);
    if (options.m_bShowAtStart) ui.ShowMainDialog();

    ui.RunLoop();
    // Stopped before the saves, so that no control command changes the users or the port while
    // they are being written.
    control.Stop();

    QV_LOG(qvlog::Level::Info, "shutting down");
    if (bServiceMode) Notify("STOPPING=1\nSTATUS=Stopping");
    reserve.Release();  // the save below needs descriptors even when peers hold all the others
    // Covers both writes below. A failed port write does not keep the users from being saved, but
    // either failure makes the exit status 1, and the success line is logged only when neither
    // failed.
    bool bSaved = true;
    // A port given on the command line holds for this run only, so the one in the file is left
    // alone.
    if (!options.m_bPortFromCommandLine) {
        std::optional<std::u16string> strEdit = ui.PortEditText();
        // The edit must be read while the dialog still exists. Its number is written unshortened:
        // 70000 is stored as 70000, although the next start will use 4464. Empty or non-numeric
        // text stores 0, and without an edit the port in use is stored.
        const std::uint32_t uWrite = strEdit ? PortFromEditText(*strEdit) : server.m_wPort.load();
        // Cleared so that a failure which sets no errno is logged without a reason instead of with
        // one left over from an earlier call. The save of the users below does the same.
        errno = 0;
        if (!WriteSettingsValue(strFilePath, kQuorvelSection, kPortKey, std::to_string(uWrite))) {
            bSaved = false;
            QV_LOG(qvlog::Level::Error, "settings not saved: path=" << PathField(strFilePath) << " what=ServerPort"
                                                                    << SaveFailureReason(run, errno));
        }
    }
    ui.DestroyMainDialog();
    ui.RemoveTray();
    errno = 0;
    if (auth.SaveUsers()) {
        if (bSaved)
            QV_LOG(qvlog::Level::Info,
                   "settings saved: path=" << PathField(strFilePath) << " users=" << auth.Users().size());
    } else {
        bSaved = false;
        QV_LOG(qvlog::Level::Error,
               "settings not saved: path=" << PathField(strFilePath) << " what=users" << SaveFailureReason(run, errno));
    }
    // The listener goes first; otherwise a client accepted after KillConnections would keep its
    // handler running and WaitForHandlers waiting.
    server.StopListening();
    server.KillConnections();
    // Handler threads end on their own once woken; they may still be tearing down a TLS session,
    // and OpenSSL's exit-time clean-up must not run under them.
    server.WaitForHandlers();
    sockio::Cleanup();
    const int iStatus = bSaved ? 0 : 1;
    QV_LOG(iStatus ? qvlog::Level::Error : qvlog::Level::Info,
           "shutdown: status=" << iStatus << (bSaved ? "" : " reason=\"settings not saved\""));
    return iStatus;
}

// Every request that ends early returns before the settings lock is taken, so version,
// installation and administration commands also work while a server runs on the same file.
int QuorvelMain(int& argc, char** argv, ServerContext& server, CINIAuth& auth, const DesktopHooks& desktop) {
    // Before anything opens a descriptor or starts a thread.
    EnsureStandardDescriptors();
    BlockStopSignals();
    RaiseDescriptorLimit();

    // Collected before the desktop's m_pInit, which receives argc and argv and may change them.
    // The views point at the argument strings themselves, which last as long as the process.
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const CommandLine cl = ParseCommandLine(args);
    const bool bServiceMode = IsServiceMode();
    // The arguments of the table keep their effect whatever else is given; the others are named
    // (an administration command reads the words after its argument itself).
    for (const std::string& strArg : cl.m_bAdmin ? std::vector<std::string>{} : cl.m_lstUnknown)
        QV_LOG(qvlog::Level::Warning,
               "unknown argument ignored: argument=" << qvlog::Quoted(strArg) << " (/? lists the arguments)");

    if (cl.m_bVersion) {
        const std::string strVersion = VersionText() + "\n";
        std::fputs(strVersion.c_str(), stdout);
        std::fflush(stdout);
        // Nothing else asked for: done, without so much as looking for a display.
        if (cl.m_iHelpBoxes == 0 && !cl.m_bInstall && !cl.m_bRemove) return 0;
    }

    // Windows only where there is a display to put them on, and never for a service or for an
    // administration command (its answers are for a terminal or a script).
    const bool bWantDesktop =
        !bServiceMode && !cl.m_bAdmin && HasDisplay() && desktop.m_pInit && desktop.m_pShowBox && desktop.m_pMakeUi;
    // The short circuit matters: m_pInit is not called at all for a service, for an administration
    // command or without a display.
    const bool bDesktop = bWantDesktop && desktop.m_pInit(argc, argv);
    if (bWantDesktop && !bDesktop) {
        const char* strDisplay = std::getenv("WAYLAND_DISPLAY");
        if (!strDisplay || !*strDisplay) strDisplay = std::getenv("DISPLAY");
        QV_LOG(qvlog::Level::Warning,
               "running headless: the display " << qvlog::Quoted(strDisplay ? strDisplay : "") << " could not be reached");
    }
    auto showBox = [&](std::u16string_view strCaption, std::u16string_view strText, bool bFailure) {
        if (bDesktop)
            desktop.m_pShowBox(std::u16string(strCaption), std::u16string(strText), bFailure);
        else
            PrintBox(strCaption, strText, bFailure);
    };

    for (int i = 0; i < cl.m_iHelpBoxes; ++i) showBox(kHelpCaption, kHelpText, false);
    if (cl.m_bPortFromCommandLine) server.SetPort(cl.m_wPort);

    const std::optional<std::string> strExe = ExecutablePath();
    std::optional<std::string> strNamedSettings;
    if (cl.m_strSettingsPath) {
        strNamedSettings = SettingsPathFromArgument(*cl.m_strSettingsPath);
        // Checked here because utf8to16 below throws on malformed input. It also comes before the
        // installation, so a path that would be refused at start is never written into a unit.
        if (!strNamedSettings || !utf8::is_valid(strNamedSettings->begin(), strNamedSettings->end())) {
            QV_LOG(qvlog::Level::Error, "/settings: must name a file (a UTF-8 path, not a folder)");
            return 1;
        }
    }
    bool bCommandFailed = false;
    // When installation and removal are both asked for, only the installation is done.
    if (cl.m_bInstall) {
        std::string strReason = "the program's own path is unknown";
        const std::optional<UnitOptions> unit =
            strExe ? ServiceUnitOptions(*strExe, strNamedSettings, cl.m_strServiceUser) : std::nullopt;
        const bool bOk = unit && InstallService(*unit, UnitPlaceFromEnvironment(), &strReason);
        showBox(kServiceCaption, bOk ? kInstallOk : kInstallFailed, !bOk);
        if (!bOk) QV_LOG(qvlog::Level::Error, "service not installed: reason=" << qvlog::Quoted(strReason, 1000));
        bCommandFailed = !bOk;
    } else if (cl.m_bRemove) {
        std::string strReason;
        const bool bOk = RemoveService(UnitPlaceFromEnvironment(), &strReason);
        showBox(kServiceCaption, bOk ? kRemoveOk : kRemoveFailed, !bOk);
        if (!bOk) QV_LOG(qvlog::Level::Error, "service not removed: reason=" << qvlog::Quoted(strReason, 1000));
        bCommandFailed = !bOk;
    }
    // An administration command goes on, because it still needs the settings path worked out
    // below.
    if (cl.EndsAfterArguments() && !cl.m_bAdmin) return bCommandFailed ? 1 : 0;

    // The program's own path matters only when no settings file was named, as Settings.ini is then
    // looked for from there.
    if (!strNamedSettings && (!strExe || !utf8::is_valid(strExe->begin(), strExe->end()))) {
        QV_LOG(qvlog::Level::Error, "cannot find Settings.ini: the program's own path is unknown or not UTF-8");
        return 1;
    }
    const std::u16string strSettingsPath =
        strNamedSettings ? utf8::utf8to16(*strNamedSettings) : SettingsPathFor(utf8::utf8to16(*strExe));
    const std::string strSettingsFile = SettingsPathFromWide(strSettingsPath);
    if (cl.m_bAdmin) return RunAdminCommand(args, strSettingsFile);
    if (!InitDatabaseLibrary()) {
        QV_LOG(qvlog::Level::Error, "the SQLite library is not built thread-safe; the server cannot run");
        return 1;
    }

    // Held until the process ends: one server per settings file.
    CSettingsLock settingsLock;
    // A result other than 0 is used directly as the process's exit code.
    if (const int rc = PrepareSettingsFile(
            strSettingsFile, settingsLock,
            [&](std::u16string_view strCaption, std::u16string_view strText) { showBox(strCaption, strText, true); }))
        return rc;
    // A TLS port whose certificate cannot be loaded is a set-up error, not a server without TLS.
    if (std::string strWhy; !ConfigureTls(server, strSettingsFile, &strWhy)) {
        showBox(u"Quorvel", u"Quorvel cannot start: " + BoxText(strWhy), true);
        return 1;
    }

    StartupOptions options;
    options.m_bShowAtStart = cl.m_bShowAtStart;
    options.m_bListenAtStart = cl.m_bListenAtStart;
    options.m_bPortFromCommandLine = cl.m_bPortFromCommandLine;
    // Declared after the settings lock and so destroyed before it: the ui is gone by the time
    // another server can take the file.
    std::unique_ptr<CShellUi> ui = bDesktop ? desktop.m_pMakeUi(server, auth) : nullptr;
    if (!ui) ui = std::make_unique<CHeadlessUi>();
    return ServiceMain(*ui, server, auth, options, bServiceMode, strSettingsPath);
}
