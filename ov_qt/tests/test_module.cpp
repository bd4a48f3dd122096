// Module discovery and module processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "ov_qt/manager.hpp"
#include "ov_qt/tests/standin.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace test_module {

using namespace ov_qt_testing;
using ov_core::log::Level;
using ov_qt::Module;
using ModuleRow = std::tuple<std::string, std::string, std::string>;  // name, path, type

// Collects (name, path, type) triples into a set, so comparisons ignore order and collapse exact
// repeats.
std::set<ModuleRow> rows(const std::vector<Module>& modules) {
    std::set<ModuleRow> out;
    for (const auto& m : modules) out.emplace(m.name(), m.path().string(), m.type());
    return out;
}

// A multiset keeps duplicates but not order, for comparing warning lists whose order is not fixed.
std::multiset<std::string> sorted(std::vector<std::string> items) {
    return {items.begin(), items.end()};
}

TEST(QtModule, NameRuleAndExecutableTest) {
    EXPECT_EQ(ov_qt::module_name_of("ov-watcher-afk.exe"), "ov-watcher-afk");
    // ".exe" is removed wherever it occurs, not only at the end: ov-tool.exe.bak becomes
    // ov-tool.bak, and ov-a.exe.exe becomes ov-a.
    EXPECT_EQ(ov_qt::module_name_of("ov-tool.exe.bak"), "ov-tool.bak");
    EXPECT_EQ(ov_qt::module_name_of("ov-a.exe.exe"), "ov-a");
    EXPECT_EQ(ov_qt::module_name_of("ov-server"), "ov-server");

    const auto dir = ov_testing::fresh_dir("exec");
    write_executable(dir / "ov-run");
    write_executable(dir / "ov-qt.desktop");
    write_file(dir / "ov-plain", "x", kPlain);
    fs::create_directory(dir / "ov-dir");
    fs::create_symlink(dir / "ov-run", dir / "ov-link");
    fs::create_symlink(dir / "missing", dir / "ov-dangling");
    // Only an executable regular file, directly or through a link, counts. An executable .desktop
    // file, a plain file, a folder, a dangling link and a missing file all do not.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"ov-run", true},  {"ov-qt.desktop", false}, {"ov-plain", false}, {"ov-dir", false},
        {"ov-link", true}, {"ov-dangling", false},   {"ov-absent", false}};
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(ov_qt::is_executable(dir / name, name), expected) << name;
    }
    // The constructor rejects a type other than bundled or system, here with "other".
    EXPECT_THROW(Module("ov-a", dir / "ov-run", "other"), std::invalid_argument);
}

TEST(QtModule, FilterDropsIgnoredNamesAndMergesEqualModules) {
    std::vector<Module> in;
    for (const char* name : {"ov-cli", "ov-client", "ov-qt", "ov-qt.desktop", "ov-qt.spec"}) {
        in.emplace_back(name, std::string("/x/") + name, "bundled");
    }
    in.emplace_back("ov-a", "/x/ov-a", "bundled");
    // Name and path equal but type different: still merged, and the first entry's bundled type is
    // kept.
    in.emplace_back("ov-a", "/x/ov-a", "system");  // equal to the first: merged, first kept
    in.emplace_back("ov-a", "/y/ov-a", "system");  // other path: a module of its own
    EXPECT_EQ(rows(ov_qt::filter_modules(std::move(in))),
              (std::set<ModuleRow>{{"ov-a", "/x/ov-a", "bundled"}, {"ov-a", "/y/ov-a", "system"}}));
}

TEST(QtModule, InstallationDirectorySearch) {
    const auto d = ov_testing::fresh_dir("install");
    write_executable(d / "ov-a");
    write_file(d / "ov-notes.txt", "notes", kPlain);
    write_executable(d / "ov-qt.desktop");
    write_executable(d / "ov-qt");
    write_executable(d / "ov-client.exe");
    write_executable(d / "ov-tool.exe.bak");
    write_executable(d / "ov-server" / "ov-server");
    write_executable(d / "ov-server" / "ov-deeper" / "ov-deep");
    write_executable(d / "other" / "ov-other");
    write_executable(d / "ov_qt" / "ov-b");
    write_executable(d / ".ov-hidden");
    write_executable(d / "xov-c");
    fs::create_symlink(d / "other" / "ov-other", d / "ov-link");

    ov_testing::LogCapture log;
    // The search recurses into ov-server and ov_qt, even two levels deep, but not into other.
    // Names must start with ov-, so .ov-hidden and xov-c are ignored. The link keeps its own path.
    const auto found = ov_qt::discover_bundled_modules(d);
    const auto p = [&](const fs::path& rel) { return (d / rel).string(); };
    EXPECT_EQ(rows(found), (std::set<ModuleRow>{
                               {"ov-a", p("ov-a"), "bundled"},
                               {"ov-tool.bak", p("ov-tool.exe.bak"), "bundled"},
                               {"ov-server", p("ov-server/ov-server"), "bundled"},
                               {"ov-deep", p("ov-server/ov-deeper/ov-deep"), "bundled"},
                               {"ov-b", p("ov_qt/ov-b"), "bundled"},
                               {"ov-link", p("ov-link"), "bundled"},
                           }));
    const auto entries = log.take();
    std::vector<std::string> warnings, infos;
    for (const auto& e : entries) {
        EXPECT_EQ(e.logger, "ov_qt.manager");
        if (e.level == Level::WARNING) warnings.push_back(e.message);
        if (e.level == Level::INFO) infos.push_back(e.message);
    }
    // Non-executable matches are warned about, not listed. ov-qt.desktop is warned about though
    // executable, as is_executable rejects it.
    EXPECT_EQ(sorted(warnings),
              sorted({"Found matching file but was not executable: " + p("ov-notes.txt"),
                      "Found matching file but was not executable: " + p("ov-qt.desktop")}));
    // ov-qt and ov-client are dropped silently, so six remain.
    EXPECT_EQ(infos, std::vector<std::string>{"Found 6 bundled modules"});
    // A missing installation folder (no ov_qt sub-folder, for one) yields nothing.
    EXPECT_TRUE(ov_qt::discover_bundled_modules(d / "absent").empty());
}

TEST(QtModule, SearchPathDiscovery) {
    const auto d = ov_testing::fresh_dir("install");
    const auto p1 = ov_testing::fresh_dir("p1");
    const auto p2 = ov_testing::fresh_dir("p2");
    write_executable(d / "ov-in-d");
    write_executable(p1 / "ov-watcher-afk");
    write_executable(p2 / "ov-watcher-afk");
    write_executable(p2 / "ov-only2.exe");
    write_executable(p2 / "ov-qt");
    write_file(p1 / "ov-noexec", "x", kPlain);
    write_executable(p1 / "other-tool");

    ov_testing::LogCapture log;
    // The path mixes D, an empty entry, a missing folder and two real folders. Missing and empty
    // entries are passed over without failing.
    const std::string path = d.string() + ":" + p1.string() + "::/no/such/dir:" + p2.string();
    const auto found = ov_qt::discover_system_modules(d, path);
    EXPECT_EQ(rows(found), (std::set<ModuleRow>{
                               {"ov-watcher-afk", (p1 / "ov-watcher-afk").string(), "system"},
                               {"ov-only2", (p2 / "ov-only2.exe").string(), "system"},
                           }));
    EXPECT_EQ(log.take_messages(Level::INFO), std::vector<std::string>{"Found 2 system modules"});

    // Only the first mention of the installation folder is dropped.
    const auto twice = ov_qt::discover_system_modules(d, d.string() + ":" + d.string());
    EXPECT_EQ(rows(twice), (std::set<ModuleRow>{{"ov-in-d", (d / "ov-in-d").string(), "system"}}));
}

// Lists through a folder the user may not read. Root reads everything, so as root the search
// runs in a child that has given up its privileges.
TEST(QtModule, UnreadableSearchPathFolderIsWarnedAndSkipped) {
    // A folder of its own under /tmp, so its permissions can be set for the unprivileged child
    // below.
    char tmpl[] = "/tmp/ov-qt-perm-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path base(tmpl);
    struct Cleanup {
        fs::path p;
        ~Cleanup() { fs::remove_all(p); }
    } cleanup{base};
    // The base and open folders get kExecutable, so the child without privileges can enter them
    // after dropping root.
    fs::permissions(base, kExecutable);
    const auto closed = base / "closed";
    const auto open = base / "open";
    write_executable(closed / "ov-hidden");
    write_executable(open / "ov-seen");
    fs::permissions(open, kExecutable);
    // closed can be entered and written but not listed, so its entries cannot be enumerated.
    fs::permissions(closed, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_exec |
                                fs::perms::others_exec);

    const auto search = [&] {
        ov_testing::LogCapture log;
        std::string out;
        for (const auto& m :
             ov_qt::discover_system_modules("/nowhere", closed.string() + ":" + open.string())) {
            out += "module " + m.name() + "\n";
        }
        for (const auto& w : log.take_messages(Level::WARNING)) out += "warning " + w + "\n";
        return out;
    };
    std::string result;
    if (::geteuid() != 0) {
        result = search();
    } else {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            // Group before user: once setuid drops root, the process could no longer change its
            // group. Exit 3 marks a failed drop.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            const auto out = search();
            // Exit 4 marks a short write, so the parent never compares a truncated result.
            const bool ok =
                ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
            ::_exit(ok ? 0 : 4);
        }
        ::close(fds[1]);
        char buffer[4096];
        // Reads until end of file, which comes once the child exits: the parent has closed its own
        // write end.
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) result.append(buffer, n);
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Requires a normal exit with 0: a failed privilege drop or write must fail the test, not
        // yield a partial string.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(result, "module ov-seen\nwarning PermissionError while listing " + closed.string() +
                          ", skipping\n");
}

class QtModuleProcess : public ::testing::Test {
  protected:
    fs::path dir = ov_testing::fresh_dir("modules");
    StandIn standin{dir, "ov-standin"};
    Module module{"ov-standin", standin.path(), "system"};
    ov_testing::LogCapture log;

    // Stops a module a test left running, so no process outlives the test.
    void TearDown() override {
        if (module.is_alive()) module.stop();
    }
};

TEST_F(QtModuleProcess, StartPassesOnlyTheTestingFlagAndStopTerminates) {
    for (const bool testing : {false, true}) {
        SCOPED_TRACE(testing);
        standin.reset();
        module.start(testing);
        ASSERT_TRUE(standin.wait_ready());
        EXPECT_EQ(standin.args(), testing ? "--testing\n" : "\n");
        EXPECT_TRUE(module.started());
        EXPECT_TRUE(module.is_alive());
        module.stop();
        EXPECT_TRUE(standin.was_terminated());
        EXPECT_FALSE(module.started());
        EXPECT_FALSE(module.is_alive());
        const auto entries = log.take();
        std::vector<std::string> messages;
        for (const auto& e : entries) messages.push_back(e.message);
        // stop logs in three steps: request, wait, then confirmation.
        EXPECT_EQ(messages,
                  (std::vector<std::string>{
                      "Starting module ov-standin", "Stopping module ov-standin",
                      "Waiting for module ov-standin to shut down", "Stopped module ov-standin"}));
    }
}

TEST_F(QtModuleProcess, StopTwiceOnlyWarnsTheSecondTime) {
    module.start(false);
    ASSERT_TRUE(standin.wait_ready());
    module.stop();
    log.take();
    // A second stop finds the module not started and only warns.
    module.stop();
    EXPECT_EQ(
        log.take_messages(),
        std::vector<std::string>{"Tried to stop module ov-standin, but it hasn't been started"});
}

TEST_F(QtModuleProcess, ProcessEndingByItselfIsCollectedAndToggleStopsIt) {
    module.start(false);
    const auto pid = standin.wait_ready();
    ASSERT_TRUE(pid);
    standin.kill_hard(*pid);
    // The module notices the exit by itself within 3 s. Started stays true, since nothing asked it
    // to stop.
    ASSERT_TRUE(wait_until([&] { return !module.is_alive(); }, std::chrono::seconds(3)));
    EXPECT_TRUE(module.started());
    // The dead process must be reaped, not left as a zombie, which process_exists would still
    // report.
    EXPECT_FALSE(process_exists(*pid)) << "exit status not collected: a zombie is left";

    log.take();
    module.toggle(false);  // goes by `started`: stops rather than starts
    EXPECT_FALSE(module.started());
    EXPECT_EQ(log.take_messages(),
              std::vector<std::string>{"Tried to stop module ov-standin, but it wasn't running"});

    standin.reset();
    // started is false now, so toggle starts it, and a new process with a different pid runs.
    module.toggle(true);
    const auto again = standin.wait_ready();
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *pid);
    EXPECT_TRUE(module.is_alive());
}

TEST_F(QtModuleProcess, StartingARunningModuleIsRefused) {
    module.start(false);
    const auto first = standin.wait_ready();
    ASSERT_TRUE(first);
    log.take();
    standin.reset();
    module.start(true);
    EXPECT_EQ(
        log.take_messages(Level::WARNING),
        std::vector<std::string>{"Module ov-standin is already running; not starting it again"});
    // Waits 500 ms to be sure no second process started.
    EXPECT_FALSE(standin.wait_ready(std::chrono::milliseconds(500))) << "a second process ran";
    EXPECT_TRUE(module.is_alive());
    // The one process is still the module's own: stop ends and collects it.
    module.stop();
    EXPECT_TRUE(standin.was_terminated());
    EXPECT_FALSE(process_exists(*first)) << "the first process was left behind";
}

TEST_F(QtModuleProcess, ReadLogFollowsTheMode) {
    // A name of its own: log folders outlive a test when tests share a process.
    const StandIn logger(dir, "ov-logger");
    Module m("ov-logger", logger.path(), "system");
    // The log is looked up per mode: without a run there is no file in either mode.
    EXPECT_EQ(m.read_log(false), "No log file found");
    m.start(true);
    const auto pid = logger.wait_ready();
    ASSERT_TRUE(pid);
    EXPECT_EQ(m.read_log(true), "log of ov-logger pid " + std::to_string(*pid) + " testing\n");
    // The run was in testing mode, so only the testing log exists; the other mode still finds
    // none.
    EXPECT_EQ(m.read_log(false), "No log file found");
    m.stop();
}

TEST_F(QtModuleProcess, ChildGetsNoDescriptorOfOurs) {
    // Opened at 3 or above, outside the standard streams, so any presence in the child can only be
    // this leak.
    const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaky, 3);
    module.start(false);
    const bool ready = standin.wait_ready().has_value();
    ::close(leaky);
    ASSERT_TRUE(ready);
    const auto fds = standin.open_fds();
    EXPECT_EQ(std::count(fds.begin(), fds.end(), leaky), 0);
    // The child still has stdin and stderr.
    EXPECT_TRUE(std::count(fds.begin(), fds.end(), 0) == 1 &&
                std::count(fds.begin(), fds.end(), 2) == 1);
}

TEST_F(QtModuleProcess, LaunchFailureReachesTheCallerAndChangesNothing) {
    Module gone("ov-gone", dir / "ov-gone", "bundled");
    write_file(dir / "ov-plain", "x", kPlain);
    Module plain("ov-plain", dir / "ov-plain", "bundled");
    for (Module* m : {&gone, &plain}) {
        // A missing file and a non-executable file both throw std::system_error to the caller. The
        // module then stays not started and not alive.
        EXPECT_THROW(m->start(false), std::system_error) << m->name();
        EXPECT_FALSE(m->started());
        EXPECT_FALSE(m->is_alive());
    }
}

}  // namespace test_module
