// The installed tree and the Debian packages, used the way an outsider would: `cmake --install`
// into a temporary prefix, a small client built against it with find_package and with
// pkg-config, the installed server started with its settings elsewhere; the packages built with
// CPack and taken apart with dpkg-deb; the unit files read by systemd-analyze.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server_process.h"
#include "service_unit.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

struct Result {
    int iExit = -1;
    std::string strOutput;  // standard output and error together
};

// Runs a shell command line; every word that comes from a path is quoted by Q().
Result Sh(const std::string& strCommand) {
    Result r;
    FILE* p = ::popen((strCommand + " 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.strOutput.append(buf.data(), n);
    const int st = ::pclose(p);
    r.iExit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string Q(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

// The NEEDED entries of an ELF file.
std::set<std::string> Needed(const std::string& strFile) {
    std::set<std::string> out;
    const Result r = Sh("readelf -d " + Q(strFile));
    std::regex re(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    for (std::sregex_iterator it(r.strOutput.begin(), r.strOutput.end(), re), end; it != end; ++it) out.insert((*it)[1]);
    return out;
}

// What any C++ program needs; a client of the library may need nothing more but the library
// itself and OpenSSL (libssl, libcrypto).
bool IsBaseLibrary(const std::string& s) {
    return s.rfind("libc.so", 0) == 0 || s.rfind("libm.so", 0) == 0 || s.rfind("libstdc++.so", 0) == 0 ||
           s.rfind("libgcc_s.so", 0) == 0 || s.rfind("ld-linux", 0) == 0;
}

// The installed server, started headless from wherever it lies with the given arguments, its
// standard output and error added to strLog.
class Server {
public:
    Server(const std::string& strExe, std::vector<std::string> args, const std::string& strLog) {
        testserver::StartOptions l;
        l.argv = {strExe};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        l.strStdout = strLog;
        l.bAppend = true;
        m_bStarted = m_proc.Start(l);
    }
    bool Listening(std::uint16_t port) { return m_bStarted && m_proc.WaitServing(port, 20000); }
    // SIGTERM and the exit code of the orderly shutdown (-1 when it did not end in time).
    int Stop() { return m_proc.Stop(SIGTERM, 20000); }

private:
    testserver::Process m_proc;
    bool m_bStarted = false;
};

class InstallTest : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    std::string prefix;

    void SetUp() override {
        prefix = tmp / "prefix";
        const Result r = Sh("cmake --install " + Q(QV_BUILD_DIR) + " --prefix " + Q(prefix));
        ASSERT_EQ(r.iExit, 0) << r.strOutput;
    }
    std::string P(const std::string& rel) const { return prefix + "/" + rel; }
};

TEST_F(InstallTest, TreeHoldsTheProgramsTheLibraryAndItsFiles) {
    for (const char* f : {"bin/quorvel", "lib/libtambrel.so", "lib/libtambrel.so.1", "lib/libtambrel.a",
                          "include/tambrel/sqlite_connection.h", "include/tambrel/sqlite_table.h",
                          "include/tambrel/digest.h", "include/tambrel/sockio.h", "lib/pkgconfig/tambrel.pc",
                          "lib/cmake/Tambrel/TambrelConfig.cmake", "lib/cmake/Tambrel/TambrelConfigVersion.cmake",
                          "lib/systemd/system/quorvel.service", "share/doc/quorvel/README.md"})
        EXPECT_TRUE(fs::exists(P(f))) << f;
#if QV_HAVE_DIALOG
    EXPECT_TRUE(fs::exists(P("bin/tambrel")));
#endif
#if QV_HAVE_SHELL
    EXPECT_TRUE(fs::exists(P("bin/tambrel-shell")));
#endif
    // Nothing of the tests, benchmarks or in-tree libraries.
    for (const auto& e : fs::recursive_directory_iterator(prefix)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find("test"), std::string::npos) << e.path();
        EXPECT_EQ(name.find("bench"), std::string::npos) << e.path();
        EXPECT_EQ(name.find("socketstream"), std::string::npos) << e.path();
    }

    // The shared library carries its SONAME and needs OpenSSL (libssl for TLS, libcrypto) and the
    // C++ runtime only.
    const Result soname = Sh("readelf -d " + Q(P("lib/libtambrel.so")));
    EXPECT_NE(soname.strOutput.find("Library soname: [libtambrel.so.1]"), std::string::npos) << soname.strOutput;
    EXPECT_EQ(fs::read_symlink(P("lib/libtambrel.so")), "libtambrel.so.1");
    for (const std::string& n : Needed(P("lib/libtambrel.so")))
        EXPECT_TRUE(IsBaseLibrary(n) || n == "libcrypto.so.3" || n == "libssl.so.3") << n;

    // The installed headers include only each other and the standard library: nothing of the
    // server, SQLite, SimpleIni, utfcpp or systemd.
    std::set<std::string> headers;
    for (const auto& e : fs::directory_iterator(P("include/tambrel"))) headers.insert(e.path().filename().string());
    std::regex inc(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    for (const std::string& h : headers) {
        std::istringstream in(testserver::ReadFile(P("include/tambrel/" + h)));
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (!std::regex_search(line, m, inc)) continue;
            if (m[1] == "\"") {
                EXPECT_TRUE(headers.count(m[2])) << h << ": " << line;
            } else {
                EXPECT_EQ(m[2].str().find('.'), std::string::npos) << h << ": " << line;  // <cstdint>, <memory>, ...
            }
        }
    }
    // A /settings: that names no file stops the program at once, saying why.
    for (const char* arg : {"/settings:", "/SETTINGS:/tmp/"}) {
        const Result r = Sh(Q(P("bin/quorvel")) + " " + Q(arg) + " /start </dev/null");
        EXPECT_EQ(r.iExit, 1) << arg;
        EXPECT_NE(r.strOutput.find("/settings: must name a file"), std::string::npos) << arg << ": " << r.strOutput;
    }

    const std::string pc = testserver::ReadFile(P("lib/pkgconfig/tambrel.pc"));
    EXPECT_NE(pc.find("prefix=" + prefix + "\n"), std::string::npos) << pc;
    const std::string unit = testserver::ReadFile(P("lib/systemd/system/quorvel.service"));
    EXPECT_NE(unit.find("ExecStart=\"" + P("bin/quorvel") + "\" \"/settings:/var/lib/quorvel/Settings.ini\"\n"),
              std::string::npos)
        << unit;
}

TEST_F(InstallTest, ClientsBuiltAgainstTheInstallTalkToTheInstalledServer) {
    // The CMake way: a project of its own with find_package(Tambrel).
    const std::string cmakeBuild = tmp / "consumer-cmake";
    Result r = Sh("cmake -S " + Q(QV_CONSUMER_DIR) + " -B " + Q(cmakeBuild) + " -G Ninja -DCMAKE_PREFIX_PATH=" + Q(prefix) +
                  " && cmake --build " + Q(cmakeBuild));
    ASSERT_EQ(r.iExit, 0) << r.strOutput;
    // The pkg-config way, with the compiler alone.
    const std::string pcClient = tmp / "client-pc";
    r = Sh("PKG_CONFIG_PATH=" + Q(P("lib/pkgconfig")) + " && export PKG_CONFIG_PATH && c++ -std=c++17 -o " + Q(pcClient) +
           " " + Q(std::string(QV_CONSUMER_DIR) + "/client.cpp") + " $(pkg-config --cflags --libs tambrel) -Wl,-rpath," +
           Q(P("lib")));
    ASSERT_EQ(r.iExit, 0) << r.strOutput;
    const std::string pcStatic =
        Sh("PKG_CONFIG_PATH=" + Q(P("lib/pkgconfig")) + " pkg-config --static --libs tambrel").strOutput;
    EXPECT_NE(pcStatic.find("-lcrypto"), std::string::npos) << pcStatic;

    // And the static archive by hand, as the README shows.
    const std::string pcStaticClient = tmp / "client-pc-static";
    r = Sh(
        "PKG_CONFIG_PATH=" + Q(P("lib/pkgconfig")) + " && export PKG_CONFIG_PATH && c++ -std=c++17 -o " + Q(pcStaticClient) +
        " " + Q(std::string(QV_CONSUMER_DIR) + "/client.cpp") +
        " $(pkg-config --cflags tambrel) \"$(pkg-config --variable=libdir tambrel)/libtambrel.a\" -lssl -lcrypto -pthread");
    ASSERT_EQ(r.iExit, 0) << r.strOutput;

    const std::vector<std::string> clients = {cmakeBuild + "/client_shared", cmakeBuild + "/client_static", pcClient,
                                              pcStaticClient};
    // Linked against the shared library, a client needs it and the C++ runtime; linked against
    // the static one, OpenSSL's libssl and libcrypto instead.
    for (const std::string& n : Needed(clients[0])) EXPECT_TRUE(IsBaseLibrary(n) || n == "libtambrel.so.1") << n;
    for (const std::string& n : Needed(clients[2])) EXPECT_TRUE(IsBaseLibrary(n) || n == "libtambrel.so.1") << n;
    for (const std::string& n : Needed(clients[1]))
        EXPECT_TRUE(IsBaseLibrary(n) || n == "libcrypto.so.3" || n == "libssl.so.3") << n;
    for (const std::string& n : Needed(clients[3]))
        EXPECT_TRUE(IsBaseLibrary(n) || n == "libcrypto.so.3" || n == "libssl.so.3") << n;
    EXPECT_TRUE(Needed(clients[1]).count("libcrypto.so.3"));

    // The installed server, its settings in a folder of their own named by /settings:.
    const std::string state = tmp / "state";
    fs::create_directories(state);
    const std::uint16_t port = testutil::FreePort();
    testserver::WriteFile(state + "/Settings.ini", testserver::OneUserSettings(port));
    Server server(P("bin/quorvel"), {"/settings:" + state + "/Settings.ini", "/start"}, tmp / "server.log");
    ASSERT_TRUE(server.Listening(port)) << testserver::ReadFile(tmp / "server.log");

    for (size_t i = 0; i < clients.size(); ++i) {
        const std::string db = tmp / ("db" + std::to_string(i) + ".db");
        r = Sh(Q(clients[i]) + " 127.0.0.1 " + std::to_string(port) + " " + testserver::kUser + " pw " + Q(db));
        EXPECT_EQ(r.iExit, 0) << clients[i] << ": " << r.strOutput;
        EXPECT_NE(r.strOutput.find("rows 1 value 42"), std::string::npos) << clients[i] << ": " << r.strOutput;
        EXPECT_TRUE(fs::exists(db)) << db;
    }
    // A wrong password is refused through the installed library too.
    r = Sh(Q(clients[0]) + " 127.0.0.1 " + std::to_string(port) + " " + testserver::kUser + " nope " + Q(tmp / "x.db"));
    EXPECT_EQ(r.iExit, 2) << r.strOutput;

    EXPECT_EQ(server.Stop(), 0);
    // The orderly shutdown wrote the named file, and nothing beside the program.
    EXPECT_NE(testserver::ReadFile(state + "/Settings.ini").find("UserName=dba"), std::string::npos);
    EXPECT_FALSE(fs::exists(P("bin/Settings.ini")));
}

TEST(PackageTest, DebianPackagesHoldTheirFilesAndTheServerRunsFromOne) {
    testutil::TempDir tmp;
    // Into a folder of its own, staging included, so that a `make deb` at the same time is not
    // disturbed.
    const std::string out = tmp / "deb";
    Result r = Sh("cd " + Q(tmp.path.string()) + " && cpack -G DEB --config " + Q(QV_BUILD_DIR "/CPackConfig.cmake") +
                  " -B " + Q(tmp.path.string()));
    ASSERT_EQ(r.iExit, 0) << r.strOutput;
    const std::string version = QV_VERSION ".0";
    auto deb = [&](const std::string& name) { return out + "/" + name + "_" + version + "_amd64.deb"; };
    auto field = [&](const std::string& name, const std::string& f) {
        std::string v = Sh("dpkg-deb -f " + Q(deb(name)) + " " + f).strOutput;
        while (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    };
    auto contents = [&](const std::string& name) {
        std::set<std::string> files;
        for (const std::string& l : Lines(Sh("dpkg-deb -c " + Q(deb(name))).strOutput)) {
            const size_t at = l.find(" ./");
            if (at != std::string::npos)
                files.insert(
                    l.substr(at + 2, l.find(" -> ") == std::string::npos ? std::string::npos : l.find(" -> ") - at - 2));
        }
        return files;
    };
    for (const char* name : {"quorvel", "libtambrel-dev"}) ASSERT_TRUE(fs::exists(deb(name))) << r.strOutput;

    EXPECT_EQ(field("quorvel", "Package"), "quorvel");
    EXPECT_EQ(field("quorvel", "Version"), version);
    EXPECT_EQ(field("quorvel", "Architecture"), "amd64");
    const std::string serverDeps = field("quorvel", "Depends");
    for (const char* d : {"adduser", "init-system-helpers", "libsqlite3-0", "libssl3", "libsystemd0", "libc6"})
        EXPECT_NE(serverDeps.find(d), std::string::npos) << d << " in " << serverDeps;
    const std::set<std::string> serverFiles = contents("quorvel");
    for (const char* f : {"/usr/bin/quorvel", "/usr/lib/systemd/system/quorvel.service", "/usr/share/doc/quorvel/README.md",
                          "/usr/share/doc/quorvel/README.Debian"})
        EXPECT_TRUE(serverFiles.count(f)) << f;
    const std::string scripts = Sh("dpkg-deb --ctrl-tarfile " + Q(deb("quorvel")) + " | tar t").strOutput;
    for (const char* s : {"./postinst", "./prerm", "./postrm"}) EXPECT_NE(scripts.find(s), std::string::npos) << s;

    EXPECT_EQ(field("libtambrel-dev", "Package"), "libtambrel-dev");
    const std::string devDeps = field("libtambrel-dev", "Depends");
    EXPECT_NE(devDeps.find("libssl3"), std::string::npos) << devDeps;
    EXPECT_EQ(devDeps.find("libsqlite3"), std::string::npos) << devDeps;
    EXPECT_EQ(devDeps.find("libsystemd"), std::string::npos) << devDeps;
    EXPECT_EQ(devDeps.find("libqt6"), std::string::npos) << devDeps;
    const std::set<std::string> devFiles = contents("libtambrel-dev");
    for (const char* f :
         {"/usr/include/tambrel/sqlite_connection.h", "/usr/lib/libtambrel.so.1.0.0", "/usr/lib/libtambrel.so",
          "/usr/lib/libtambrel.a", "/usr/lib/pkgconfig/tambrel.pc", "/usr/lib/cmake/Tambrel/TambrelConfig.cmake"}) {
        const bool bHere = devFiles.count(f) ||
                           devFiles.count(std::regex_replace(f, std::regex("^/usr/lib/"), "/usr/lib/x86_64-linux-gnu/"));
        EXPECT_TRUE(bHere) << f;
    }
#if QV_HAVE_DIALOG
    EXPECT_TRUE(contents("tambrel").count("/usr/bin/tambrel"));
#endif
#if QV_HAVE_SHELL
    EXPECT_TRUE(contents("tambrel").count("/usr/bin/tambrel-shell"));
    EXPECT_NE(field("tambrel", "Depends").find("libedit2"), std::string::npos) << field("tambrel", "Depends");
#endif

    // The server from the extracted package runs, with the packaged layout's settings.
    const std::string root = tmp / "root";
    r = Sh("dpkg-deb -x " + Q(deb("quorvel")) + " " + Q(root));
    ASSERT_EQ(r.iExit, 0) << r.strOutput;
    const std::string unit = testserver::ReadFile(root + "/usr/lib/systemd/system/quorvel.service");
    EXPECT_NE(unit.find("ExecStart=\"/usr/bin/quorvel\" \"/settings:/var/lib/quorvel/Settings.ini\"\n"), std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nUser=quorvel\n"), std::string::npos);
    const std::string state = tmp / "state";
    fs::create_directories(state + "/databases");
    const std::uint16_t port = testutil::FreePort();
    testserver::WriteFile(state + "/Settings.ini", testserver::OneUserSettings(port, "DataRoot=" + state + "/databases\n"));
    Server server(root + "/usr/bin/quorvel", {"/settings:" + state + "/Settings.ini", "/start"}, tmp / "server.log");
    ASSERT_TRUE(server.Listening(port)) << testserver::ReadFile(tmp / "server.log");
    testserver::RawClient c(port);
    EXPECT_TRUE(c.Auth());
    EXPECT_TRUE(c.Open("a.db"));  // under the data root, as the package sets it up
    EXPECT_TRUE(c.Exec("create table t(x); insert into t values (7)"));
#if QV_HAVE_SHELL
    // The shell from the extracted client package, against the packaged server.
    r = Sh("dpkg-deb -x " + Q(deb("tambrel")) + " " + Q(root) + " && TAMBREL_PASSWORD=pw " +
           Q(root + "/usr/bin/tambrel-shell") + " -h 127.0.0.1 -p " + std::to_string(port) + " -U " + testserver::kUser +
           " -d a.db -c 'select x from t;' </dev/null");
    EXPECT_EQ(r.iExit, 0) << r.strOutput;
    EXPECT_NE(r.strOutput.find("x\n-\n7\n(1 row)\n"), std::string::npos) << r.strOutput;
#endif
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_TRUE(fs::exists(state + "/databases/a.db"));

    // With no settings file yet, the server creates the named one at its shutdown, for its
    // owner only.
    fs::remove(state + "/Settings.ini");
    const std::uint16_t port2 = testutil::FreePort();
    Server fresh(root + "/usr/bin/quorvel",
                 {"/settings:" + state + "/Settings.ini", "/port:" + std::to_string(port2), "/start"}, tmp / "server2.log");
    ASSERT_TRUE(fresh.Listening(port2)) << testserver::ReadFile(tmp / "server2.log");
    EXPECT_EQ(fresh.Stop(), 0);
    struct stat st {};
    ASSERT_EQ(::stat((state + "/Settings.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(root + "/usr/bin/Settings.ini"));

    // The first user as README.Debian adds it, into the file the package's scripts write.
    testserver::WriteFile(state + "/Settings.ini", "[Quorvel]\nServerPort=" + std::to_string(port2) + "\nDataRoot=" + state +
                                                       "/databases\nNumUsers=0\n");
    r = Sh("printf '%s\\n' pw | " + Q(root + "/usr/bin/quorvel") + " " + Q("/settings:" + state + "/Settings.ini") +
           " /adduser:dba /rights:rwc");
    EXPECT_EQ(r.iExit, 0) << r.strOutput;

    // Run as the unit runs it, as far as a test can without systemd: another user than the
    // files' creator, no capabilities, no new privileges, umask 0077. It still reads and saves
    // its settings, opens its databases and answers on its control socket.
    if (::geteuid() != 0) {
        std::printf("not root: the unprivileged run is left out\n");
        return;
    }
    // The temporary folders above the state are the test's own (mode 0700): let it pass.
    for (fs::path d = fs::path(state).parent_path(); d != fs::temp_directory_path() && d != d.root_path();
         d = d.parent_path())
        ::chmod(d.c_str(), 0711);
    ASSERT_EQ(Sh("chown -R nobody:nogroup " + Q(state)).iExit, 0);
    const std::uint16_t port3 = testutil::FreePort();
    testserver::WriteFile(tmp / "run.sh",
                          "umask 077; exec setpriv --reuid=nobody --regid=nogroup --clear-groups "
                          "--no-new-privs --bounding-set=-all --inh-caps=-all \"$@\"\n");
    Server confined("/bin/sh",
                    {tmp / "run.sh", root + "/usr/bin/quorvel", "/settings:" + state + "/Settings.ini",
                     "/port:" + std::to_string(port3), "/start"},
                    tmp / "server3.log");
    // ServerPort from the file wins over /port:, so it listens on port2.
    ASSERT_TRUE(confined.Listening(port2)) << testserver::ReadFile(tmp / "server3.log");
    testserver::RawClient u(port2);
    EXPECT_TRUE(u.Auth());
    EXPECT_TRUE(u.Open("b.db"));
    EXPECT_TRUE(u.Exec("create table t(x)"));
    r = Sh(Q(root + "/usr/bin/quorvel") + " " + Q("/settings:" + state + "/Settings.ini") + " /status");
    EXPECT_EQ(r.iExit, 0) << r.strOutput;
    EXPECT_NE(r.strOutput.find("listening    yes"), std::string::npos) << r.strOutput;
    EXPECT_EQ(confined.Stop(), 0) << testserver::ReadFile(tmp / "server3.log");
    ASSERT_EQ(::stat((state + "/databases/b.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the unit's umask
    EXPECT_NE(testserver::ReadFile(state + "/Settings.ini").find("UserName=dba"), std::string::npos);
}

// systemd-analyze reads the unit files as the service manager would; it needs no running systemd.
class UnitFileTest : public InstallTest {
protected:
    // Verifies one unit file; the lines it printed (none when systemd took every line).
    std::vector<std::string> Verify(const std::string& strUnit) {
        const Result r = Sh("systemd-analyze verify " + Q(strUnit));
        std::vector<std::string> complaints = Lines(r.strOutput);
        if (r.iExit != 0) complaints.push_back("exit " + std::to_string(r.iExit));
        return complaints;
    }
    double Exposure(const std::string& strUnit) {
        const Result r = Sh("systemd-analyze security --offline=yes " + Q(strUnit));
        std::smatch m;
        std::regex re(R"(Overall exposure level for \S+: ([0-9.]+))");
        if (!std::regex_search(r.strOutput, m, re)) return 99;
        return std::stod(m[1]);
    }
};

TEST_F(UnitFileTest, PackagedAndInstalledUnitsParseAndAreConfined) {
    const std::string packaged = P("lib/systemd/system/quorvel.service");
    EXPECT_EQ(Verify(packaged), std::vector<std::string>{});
    const double dPackaged = Exposure(packaged);
    std::printf("systemd-analyze security (offline), packaged unit: %.1f\n", dPackaged);
    EXPECT_LE(dPackaged, 2.5);

    // The unit /instsvc writes, by the installed program, with its settings in a folder whose
    // name systemd would read specially, a service user and a data root.
    const std::string units = tmp / "units";
    const std::string conf = tmp / "conf 100% $x";
    fs::create_directories(units);
    fs::create_directories(conf);
    testserver::WriteFile(conf + "/Settings.ini", "[Quorvel]\nDataRoot=" + conf + "/dbs\n");
    const Result r = Sh("QUORVEL_UNIT_DIR=" + Q(units) + " " + Q(P("bin/quorvel")) + " /instsvc /svcuser:root " +
                        Q("/settings:" + conf + "/Settings.ini"));
    ASSERT_EQ(r.iExit, 0) << r.strOutput;
    const std::string written = units + "/Quorvel.service";
    const std::string text = testserver::ReadFile(written);
    EXPECT_NE(text.find("\nUser=root\nGroup=root\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nReadWritePaths=\"" + tmp.path.string() + "/conf 100%% $x\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nReadWritePaths=-\"" + tmp.path.string() + "/conf 100%% $x/dbs\"\n"), std::string::npos) << text;
    EXPECT_EQ(Verify(written), std::vector<std::string>{}) << text;
    const double dWritten = Exposure(written);
    std::printf("systemd-analyze security (offline), /instsvc unit: %.1f\n", dWritten);
    EXPECT_LE(dWritten, 2.5);

    // A user that does not exist makes the installation fail and leaves no unit behind.
    fs::remove(written);
    const Result bad = Sh("QUORVEL_UNIT_DIR=" + Q(units) + " " + Q(P("bin/quorvel")) + " /instsvc /svcuser:no-such-qv15");
    EXPECT_NE(bad.strOutput.find("An error occurred while installing as a service!"), std::string::npos) << bad.strOutput;
    EXPECT_FALSE(fs::exists(written));
}

// The packaged unit carries the same confinement as the one /instsvc writes.
TEST(UnitFileSourceTest, PackagedUnitCarriesTheSameConfinement) {
    const std::string packaged = testserver::ReadFile(QV_SOURCE_DIR "/cmake/quorvel.service.in");
    for (std::string_view l : HardeningLines())
        EXPECT_NE(packaged.find("\n" + std::string(l) + "\n"), std::string::npos) << l;
}

}  // namespace
