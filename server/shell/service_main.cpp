#include "service_main.h"

#include <systemd/sd-daemon.h>
#include <utf8.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "admin_cli.h"
#include "command_line.h"
#include "data_root_setting.h"
#include "control_server.h"
#include "headless_ui.h"
#include "ini_auth.h"
#include "process_setup.h"
#include "server_context.h"
#include "service_unit.h"
#include "settings_file.h"
#include "settings_path.h"
#include "shell_texts.h"
#include "sockio.h"

namespace {

constexpr std::string_view kSection = "Quorvel";
constexpr std::string_view kPortKey = "ServerPort";

bool EnvSet(const char* strName) {
    const char* v = std::getenv(strName);
    return v && *v;
}

void Notify(const std::string& strState) { ::sd_notify(0, strState.c_str()); }

}  // namespace

bool IsServiceMode() { return EnvSet("NOTIFY_SOCKET"); }
bool HasDisplay() { return EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY"); }

std::uint32_t PortFromEditText(std::u16string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t')) ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t')) --e;
    if (b == e) return 0;
    std::uint64_t v = 0;
    for (size_t i = b; i < e; ++i) {
        if (s[i] < u'0' || s[i] > u'9') return 0;
        v = v * 10 + static_cast<std::uint64_t>(s[i] - u'0');
        if (v > UINT32_MAX) return 0;
    }
    return static_cast<std::uint32_t>(v);
}

void ServiceMain(CShellUi& ui, ServerContext& server, CINIAuth& auth, StartupOptions options,
                 bool bServiceMode, const std::u16string& strSettingsPath) {
    // The stop request of the service manager (and of Ctrl+C) ends the loop like "Exit" does.
    // SIGHUP reloads the users, on the window thread like every other change of them.
    CStopSignalWatcher stopWatcher([&ui] { ui.RequestQuit(); },
                                   [&ui, &auth] { ui.Post([&ui, &auth] { ReloadUsersFromFile(auth, ui); }); });
    if (bServiceMode) {
        options.m_bShowAtStart = false;
        options.m_bListenAtStart = true;
    }

    const std::string strFilePath = SettingsPathFromWide(strSettingsPath);
    const std::uint32_t uPort = ReadSettingsUInt(strFilePath, kSection, kPortKey, server.m_wPort);
    server.SetPort(static_cast<std::uint16_t>(uPort & 0xFFFFu));
    ApplyDataRootSetting(strFilePath, server);

    sockio::Startup();
    ui.CreateTray();
    auth.SetIniPath(strSettingsPath.c_str());
    auth.LoadUsers();
    ui.CreateMainDialog();
    server.m_pAuth = &auth;
    server.m_pConns = ui.ConnectionMonitor();
    CControlServer control(server, auth, ui, strFilePath, "0.0.0.0");
    control.Start(std::getenv("RUNTIME_DIRECTORY"));
    // A port that cannot be opened leaves the server running without listening.
    if (options.m_bListenAtStart) server.StartListening();

    if (bServiceMode) {
        const std::string strPort = std::to_string(server.m_wPort.load());
        Notify("READY=1\nSTATUS=" + (server.m_bListening ? "Listening on port " + strPort
                                                         : "Not listening (port " + strPort + ")"));
    }
    if (options.m_bShowAtStart) ui.ShowMainDialog();

    ui.RunLoop();
    control.Stop();

    if (bServiceMode) Notify("STOPPING=1\nSTATUS=Stopping");
    if (!options.m_bPortFromCommandLine) {
        std::optional<std::u16string> strEdit = ui.PortEditText();
        const std::uint32_t uWrite = strEdit ? PortFromEditText(*strEdit) : server.m_wPort.load();
        WriteSettingsValue(strFilePath, kSection, kPortKey, std::to_string(uWrite));
    }
    ui.DestroyMainDialog();
    ui.RemoveTray();
    auth.SaveUsers();
    server.StopListening();
    server.KillConnections();
    sockio::Cleanup();
}

int QuorvelMain(int& argc, char** argv, ServerContext& server, CINIAuth& auth, const DesktopHooks& desktop) {
    // Before anything opens a descriptor or starts a thread.
    EnsureStandardDescriptors();
    BlockStopSignals();
    RaiseDescriptorLimit();

    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const CommandLine cl = ParseCommandLine(args);
    const bool bServiceMode = IsServiceMode();

    // Windows only where there is a display to put them on, and never for a service or for an
    // administration command (its answers are for a terminal or a script).
    const bool bDesktop = !bServiceMode && !cl.m_bAdmin && HasDisplay() && desktop.m_pInit && desktop.m_pShowBox &&
                          desktop.m_pMakeUi && desktop.m_pInit(argc, argv);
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
        if (!strNamedSettings || !utf8::is_valid(strNamedSettings->begin(), strNamedSettings->end())) {
            std::fputs("Quorvel: /settings: must name a file (a UTF-8 path, not a folder).\n", stderr);
            return 1;
        }
    }
    if (cl.m_bInstall) {
        const std::optional<UnitOptions> unit =
            strExe ? ServiceUnitOptions(*strExe, strNamedSettings, cl.m_strServiceUser) : std::nullopt;
        const bool bOk = unit && InstallService(*unit, UnitPlaceFromEnvironment());
        showBox(kServiceCaption, bOk ? kInstallOk : kInstallFailed, !bOk);
    } else if (cl.m_bRemove) {
        const bool bOk = RemoveService(UnitPlaceFromEnvironment());
        showBox(kServiceCaption, bOk ? kRemoveOk : kRemoveFailed, !bOk);
    }
    if (cl.EndsAfterArguments() && !cl.m_bAdmin) return 0;

    if (!strNamedSettings && (!strExe || !utf8::is_valid(strExe->begin(), strExe->end()))) {
        std::fputs("Quorvel: cannot find Settings.ini: the program's own path is unknown or not UTF-8.\n", stderr);
        return 1;
    }
    const std::u16string strSettingsPath =
        strNamedSettings ? utf8::utf8to16(*strNamedSettings) : SettingsPathFor(utf8::utf8to16(*strExe));
    if (cl.m_bAdmin) return RunAdminCommand(args, SettingsPathFromWide(strSettingsPath));
    if (!InitDatabaseLibrary()) {
        std::fputs("Quorvel: the SQLite library is not built thread-safe; the server cannot run.\n", stderr);
        return 1;
    }

    StartupOptions options;
    options.m_bShowAtStart = cl.m_bShowAtStart;
    options.m_bListenAtStart = cl.m_bListenAtStart;
    options.m_bPortFromCommandLine = cl.m_bPortFromCommandLine;
    std::unique_ptr<CShellUi> ui = bDesktop ? desktop.m_pMakeUi(server, auth) : nullptr;
    if (!ui) ui = std::make_unique<CHeadlessUi>();
    ServiceMain(*ui, server, auth, options, bServiceMode, strSettingsPath);
    return 0;
}
