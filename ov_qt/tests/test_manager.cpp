// The module manager: discovery merged, operations by name, autostart, status table.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "ov_core/config.hpp"
#include "ov_qt/main.hpp"
#include "ov_qt/manager.hpp"
#include "ov_qt/tests/standin.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace test_manager {

using namespace ov_qt_testing;
using ov_core::log::Level;
using ov_qt::Manager;
using ov_qt::Module;

// An installation folder D and one PATH folder, both holding stand-in modules.
class QtManager : public ::testing::Test {
  protected:
    // Fresh per test. It is the installation folder D that every Manager here is built with.
    fs::path d = ov_testing::fresh_dir("install");
    fs::path on_path = ov_testing::fresh_dir("path");
    // SetUp points PATH at on_path alone, so discovery never sees the machine's real programs.
    EnvGuard path_env{"PATH"};
    ov_testing::LogCapture log;
    std::vector<StandIn> standins;

    void SetUp() override { path_env.set(on_path.string()); }

    void add(const fs::path& dir, const std::string& name) { standins.emplace_back(dir, name); }

    // Returns only message texts at the given level, INFO by default, dropping logger and level.
    std::vector<std::string> messages(Level level = Level::INFO) {
        return log.take_messages(level);
    }

    // Matches on name and type together, because the same name can exist once as bundled and once
    // as system. Returns nullptr when neither matches.
    static Module* find(Manager& m, const std::string& name, const std::string& type) {
        for (const auto& module : m.modules()) {
            if (module->name() == name && module->type() == type) return module.get();
        }
        return nullptr;
    }
};

TEST_F(QtManager, DiscoveryMergesBothSearches) {
    add(d, "ov-both");
    add(d, "ov-only-d");
    add(on_path, "ov-both");
    add(on_path, "ov-only-path");
    {
        // The first argument is the testing flag: false starts modules without --testing, while
        // StartAndStopByName passes true and sees --testing.
        Manager m(false, d);
        std::vector<std::string> bundled, system;
        for (const auto* x : m.modules_bundled()) bundled.push_back(x->name());
        for (const auto* x : m.modules_system()) system.push_back(x->name());
        std::sort(bundled.begin(), bundled.end());
        std::sort(system.begin(), system.end());
        // ov-both appears in both lists: its two copies have different paths, so they stay two
        // modules, giving 4 in all.
        EXPECT_EQ(bundled, (std::vector<std::string>{"ov-both", "ov-only-d"}));
        EXPECT_EQ(system, (std::vector<std::string>{"ov-both", "ov-only-path"}));
        EXPECT_EQ(m.modules().size(), 4u);
    }
    // D on PATH, twice: its second mention is searched, and yields the same modules, which
    // stay "bundled" and are held once.
    path_env.set(d.string() + ":" + d.string());
    // Listing D twice on PATH: the first mention is skipped, and the second finds D's modules
    // again. Filtering merges them with the bundled ones, which keep their type.
    Manager m(false, d);
    ASSERT_EQ(m.modules().size(), 2u);
    EXPECT_TRUE(m.modules_system().empty());
}

TEST_F(QtManager, AutostartStartsOneServerFirst) {
    for (const char* name : {"ov-server", "ov-server-ng", "ov-watcher-afk", "ov-watcher-window"}) {
        add(d, name);
    }
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> logged;  // INFO and above, in order
    };
    // Cases show the rules. Only one server starts, and before the rest; with two listed, the
    // later one (ov-server-ng) wins. Duplicate names start once. An unknown name logs two lines
    // without stopping the others. An empty list logs nothing.
    const std::vector<Case> cases = {
        {{"ov-watcher-afk", "ov-server", "ov-server-ng"},
         {"Starting module ov-server-ng", "Starting module ov-watcher-afk"}},
        {{"ov-watcher-window", "ov-server"},
         {"Starting module ov-server", "Starting module ov-watcher-window"}},
        {{"ov-watcher-afk", "ov-watcher-afk"}, {"Starting module ov-watcher-afk"}},
        {{"ov-watcher-afk", "ov-watcher-window"},
         {"Starting module ov-watcher-afk", "Starting module ov-watcher-window"}},
        {{"ov-nope", "ov-watcher-afk"},
         {"Module ov-nope not found", "Manager tried to start nonexistent module ov-nope",
          "Starting module ov-watcher-afk"}},
        {{}, {}},
    };
    // No server answers before the start (whatever runs on this machine's real ports).
    Manager m(false, d, [](const ov_qt::ServerAddress&) { return false; });
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.names));
        // Clears what earlier cases logged, so each case compares only its own messages.
        log.take();
        m.autostart(c.names);
        EXPECT_EQ(messages(), c.logged);
        std::vector<std::string> alive;
        for (const auto& module : m.modules()) {
            if (module->is_alive()) alive.push_back(module->name());
        }
        std::vector<std::string> expected;
        for (const auto& line : c.logged) {
            // Removes the 16 characters of "Starting module ", leaving the module name.
            if (line.starts_with("Starting module ")) expected.push_back(line.substr(16));
        }
        std::sort(alive.begin(), alive.end());
        std::sort(expected.begin(), expected.end());
        // The set of live modules must equal the set logged as started: nothing starts silently,
        // and nothing logged fails to run.
        EXPECT_EQ(alive, expected);
        // Each case starts from nothing alive, so the previous case's modules cannot leak into the
        // next comparison.
        m.stop_all();
    }
}

// A server of the suite already answers (an orphan of an earlier session, or a service): no
// second server, which would find the port taken and die; the server module says why.
TEST_F(QtManager, AutostartLeavesAServerThatAlreadyAnswers) {
    for (const char* name : {"ov-server", "ov-server-ng", "ov-watcher-afk"}) add(d, name);
    for (const char* server : {"ov-server", "ov-server-ng"}) {
        SCOPED_TRACE(server);
        int asked = 0;
        // The check claims every address answers, so the listed server counts as already running
        // elsewhere.
        Manager m(false, d, [&](const ov_qt::ServerAddress&) {
            ++asked;
            return true;
        });
        log.take();
        m.autostart({server, "ov-watcher-afk"});
        // Asked exactly once: only the one server in the list is checked before starting.
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(messages(),
                  (std::vector<std::string>{
                      std::string(server) + " is already running (not started by ov-qt)",
                      "Starting module ov-watcher-afk"}));
        for (const auto& module : m.modules()) {
            // Only the server is marked running elsewhere. The watcher is the only module actually
            // alive.
            EXPECT_EQ(module->running_elsewhere(), module->name() == server) << module->name();
            EXPECT_EQ(module->is_alive(), module->name() == "ov-watcher-afk") << module->name();
        }
        m.stop_all();
    }
    // Without a server in the list, or without a server module, nobody is asked.
    int asked = 0;
    Manager m(false, d, [&](const ov_qt::ServerAddress&) {
        ++asked;
        return true;
    });
    m.autostart({"ov-watcher-afk"});
    m.stop_all();
    // PATH now holds an empty folder and D is fresh, so bare has no modules at all.
    path_env.set(ov_testing::fresh_dir("nothing").string());
    Manager bare(false, ov_testing::fresh_dir("bare"), [&](const ov_qt::ServerAddress&) {
        ++asked;
        return true;
    });
    log.take();
    // ov-server is not found, so the check is never reached.
    bare.autostart({"ov-server"});
    // The counter is shared by m and bare: neither asked, one for lack of a server in the list,
    // the other for lack of a server module.
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"Module ov-server not found",
                                        "Manager tried to start nonexistent module ov-server"}));
}

// ov-server.toml names another port than ov-client.toml: the watchers ov-qt starts report to
// the server it started or adopted, and the status says when a watcher's server does not
// answer.
TEST_F(QtManager, WatchersReportToTheServerOvQtStartedOrAdopted) {
    for (const char* name : {"ov-server", "ov-watcher-afk", "ov-other"}) add(d, name);
    const EnvGuard config_home{"XDG_CONFIG_HOME"};
    config_home.set(ov_testing::fresh_dir("config").string());
    write_file(ov_core::config::config_file_path("ov-server"),
               "[server-testing]\nport = 5794\nhost = \"0.0.0.0\"\n", kPlain);
    write_file(ov_core::config::config_file_path("ov-client"),
               "[server-testing]\nhostname = \"localhost\"\nport = \"5791\"\n", kPlain);
    std::set<std::string> answering;  // "host:port" of the servers that answer
    // Answers only for addresses in the set. A test can thus decide server by server which ones
    // answer, and change that mid-test.
    const auto check = [&](const ov_qt::ServerAddress& a) {
        return answering.contains(ov_qt::to_string(a));
    };
    // Returns the module's row when the status printed exactly a header and one row. Otherwise it
    // returns an empty string, which no expectation matches.
    const auto status_of = [&](Manager& m, const std::string& name) {
        log.take();
        m.print_status(name);
        const auto lines = messages();
        return lines.size() == 2 ? lines[1] : "";
    };
    const std::string unreachable =
        "ov-watcher-afk      running, cannot reach ov-server at 127.0.0.1:5794  bundled";
    const std::string reachable = "ov-watcher-afk      running     bundled";

    for (const bool adopted : {false, true}) {
        SCOPED_TRACE(adopted ? "adopted" : "started");
        answering.clear();
        if (adopted) answering.insert("127.0.0.1:5794");
        for (auto& s : standins) s.reset();
        Manager m(true, d, check);
        m.autostart({"ov-watcher-afk", "ov-other", "ov-server"});
        ASSERT_TRUE(standins[1].wait_ready());
        ASSERT_TRUE(standins[2].wait_ready());
        EXPECT_EQ(standins[0].wait_ready(std::chrono::milliseconds(adopted ? 0 : 5000)).has_value(),
                  !adopted);
        // Only a watcher gets --host and --port, taken from ov-server.toml and pointing at the
        // server ov-qt started or adopted.
        EXPECT_EQ(standins[1].args(), "--testing\n--host\n127.0.0.1\n--port\n5794\n");
        EXPECT_EQ(standins[2].args(), "--testing\n");  // not a watcher: nothing to tell it
        EXPECT_EQ(status_of(m, "ov-watcher-afk"), adopted ? reachable : unreachable);
        answering.insert("127.0.0.1:5794");
        // The status checks reachability anew on each call: once the address answers, the same
        // watcher reads as reachable.
        EXPECT_EQ(status_of(m, "ov-watcher-afk"), reachable);
        EXPECT_EQ(status_of(m, "ov-other"), "ov-other            running     bundled");
        m.stop_all();
    }

    // Without a server of ov-qt's, a watcher reports where ov-client.toml says.
    for (auto& s : standins) s.reset();
    Manager m(true, d, check);
    // Started alone, with no server ov-qt started or adopted: the watcher gets only --testing.
    m.start("ov-watcher-afk");
    ASSERT_TRUE(standins[1].wait_ready());
    EXPECT_EQ(standins[1].args(), "--testing\n");
    EXPECT_EQ(status_of(m, "ov-watcher-afk"),
              "ov-watcher-afk      running, cannot reach ov-server at localhost:5791  bundled");
    m.stop_all();
}

// A server found answering is shown as running, and the console refuses to start a second
// one while it answers; `help` lists the commands.
TEST_F(QtManager, AdoptedServerIsRunningAndNotStartedTwice) {
    add(d, "ov-server");
    bool answering = true;
    // Captured by reference, so flipping answering later changes what the manager sees.
    Manager m(false, d, [&](const ov_qt::ServerAddress&) { return answering; });
    m.autostart({"ov-server"});
    log.take();
    std::istringstream in("status ov-server\nstart ov-server\nhelp\nq\n");
    std::ostringstream out;
    // Runs the console over the scripted input, writing to out. Status rows and the refusal go to
    // the log, while help text goes to out.
    ov_qt::run_console(m, in, out);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{
                  "name                status      type",
                  "ov-server           running (adopted)  bundled",
                  "ov-server is already running (not started by ov-qt); not starting another"}));
    EXPECT_FALSE(standins[0].wait_ready(std::chrono::milliseconds(0)));
    for (const char* command :
         {"start <module>", "stop <module>", "status [module]", "help", "q "}) {
        // Each command must start a line indented by two spaces in the help text.
        EXPECT_NE(out.str().find("\n  " + std::string(command)), std::string::npos) << out.str();
    }

    // Once it has gone, the status says so and ours starts.
    answering = false;
    std::istringstream again("status ov-server\nstart ov-server\nq\n");
    ov_qt::run_console(m, again, out);
    EXPECT_EQ(messages(), (std::vector<std::string>{"name                status      type",
                                                    "ov-server           stopped     bundled",
                                                    "Starting module ov-server"}));
    EXPECT_TRUE(standins[0].wait_ready());
    m.stop_all();
}

TEST_F(QtManager, StartAndStopByName) {
    add(d, "ov-dup");
    add(on_path, "ov-dup");
    add(on_path, "ov-sys");
    Manager m(true, d);
    Module* bundled = find(m, "ov-dup", "bundled");
    Module* system = find(m, "ov-dup", "system");
    ASSERT_TRUE(bundled && system);

    // When one name exists as both types, start picks the bundled module and leaves the system one
    // untouched.
    m.start("ov-dup");
    EXPECT_TRUE(bundled->is_alive());
    EXPECT_FALSE(system->started());
    ASSERT_TRUE(standins[0].wait_ready());
    EXPECT_EQ(standins[0].args(), "--testing\n");

    m.start("ov-sys");  // only a "system" module has this name
    EXPECT_TRUE(find(m, "ov-sys", "system")->is_alive());

    log.take();
    m.start("ov-missing");
    m.stop("ov-missing");
    // Unknown names only log an ERROR each, for start and stop alike.
    EXPECT_EQ(messages(Level::ERROR),
              (std::vector<std::string>{"Manager tried to start nonexistent module ov-missing",
                                        "Manager tried to stop nonexistent module ov-missing"}));

    // stop takes the first of the name in list order, whatever its type.
    Module* first = nullptr;
    // Finds the first ov-dup in list order, the one stop is expected to act on.
    for (const auto& x : m.modules()) {
        if (x->name() == "ov-dup") {
            first = x.get();
            break;
        }
    }
    m.stop("ov-dup");
    EXPECT_FALSE(first->started());
    m.stop_all();
}

TEST_F(QtManager, UnexpectedStopsUntilStopped) {
    add(d, "ov-dies");
    add(d, "ov-lives");
    Manager m(false, d);
    m.autostart({"ov-dies", "ov-lives"});
    const auto dies_pid = standins[0].wait_ready();
    ASSERT_TRUE(dies_pid && standins[1].wait_ready());
    EXPECT_TRUE(m.get_unexpected_stops().empty());

    // Kills the process from outside, without going through the manager.
    standins[0].kill_hard(*dies_pid);
    Module* dies = find(m, "ov-dies", "bundled");
    ASSERT_TRUE(wait_until([&] { return !dies->is_alive(); }, std::chrono::seconds(3)));
    // Read twice: asking for unexpected stops does not clear them.
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(m.get_unexpected_stops(), std::vector<Module*>{dies});
    }
    log.take();
    // The dead module keeps started set, so it stays among the unexpected stops. Only the live one
    // is stopped and logged.
    m.stop_all();  // leaves the dead one alone, stops the other
    EXPECT_TRUE(standins[1].was_terminated());
    EXPECT_TRUE(dies->started());
    EXPECT_EQ(messages(), std::vector<std::string>{"Stopped module ov-lives"});
    EXPECT_EQ(m.get_unexpected_stops(), std::vector<Module*>{dies});
    // An explicit stop clears started on the dead module, and with it the unexpected stop.
    m.stop("ov-dies");
    EXPECT_TRUE(m.get_unexpected_stops().empty());
}

TEST_F(QtManager, StatusTable) {
    add(d, "ov-twenty-characters");
    add(d, "ov-a");
    Manager m(false, d);
    m.start("ov-a");
    ASSERT_TRUE(standins[1].wait_ready());
    log.take();

    const std::string header = "name                status      type";
    m.print_status();
    auto lines = messages();
    // One header plus one row per module.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], header);
    // Rows are sorted before comparison, so the test does not depend on the order of the module
    // list.
    std::sort(lines.begin() + 1, lines.end());
    EXPECT_EQ(lines[1], "ov-a                running     bundled");
    // Names pad to 18 characters plus two spaces: ov-a gets 14 more spaces, while this
    // 20-character name overflows and keeps only the two. Status pads the same way to 10.
    EXPECT_EQ(lines[2], "ov-twenty-characters  stopped     bundled");

    m.print_status("ov-twenty-characters");
    EXPECT_EQ(messages(),
              (std::vector<std::string>{header, "ov-twenty-characters  stopped     bundled"}));
    m.print_status("ov-none");
    // An unknown name prints no header, only one ERROR under the manager's logger.
    const auto entries = log.take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, Level::ERROR);
    EXPECT_EQ(entries[0].message, "Module ov-none not found");
    EXPECT_EQ(entries[0].logger, "ov_qt.manager");
    m.stop_all();
}

}  // namespace test_manager
