// The tray icon under a private Xvfb with a system tray (trayer): in-process for the menu,
// timers, dialogs and openers; the real program for signals, the no-tray case and the menu a
// user sees.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <sstream>

#include "ov_core/dirs.hpp"
#include "ov_core/executable.hpp"
#include "ov_core/isotime.hpp"
#include "ov_core/json.hpp"
#include "ov_core/models.hpp"
#include "ov_core/resources.hpp"
#include "ov_qt/autostart.hpp"
#include "ov_qt/away_prompt.hpp"
#include "ov_qt/category_box.hpp"
#include "ov_qt/manager.hpp"
#include "ov_qt/tests/program.hpp"
#include "ov_qt/tests/qt_helpers.hpp"
#include "ov_qt/tests/standin.hpp"
#include "ov_qt/trayicon.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/x11_session.hpp"

namespace test_tray {

using namespace ov_qt_testing;
using namespace std::chrono_literals;
using ov_qt::Manager;
using ov_qt::Module;
using ov_qt::TrayIcon;

// Collects every top-level message box that is currently shown, in the order Qt lists its
// top-level widgets. That order is not fixed, so tests that compare several boxes sort them first.
// TearDown uses it to close leftover boxes.
std::vector<QMessageBox*> visible_boxes() {
    std::vector<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
            boxes.push_back(box);
        }
    }
    return boxes;
}

// "---" for a separator, "(text)" for a disabled entry, "[x] text" / "[ ] text" for checkable
// ones; hidden entries are left out.
std::vector<std::string> describe(const QMenu* menu) {
    std::vector<std::string> out;
    for (const QAction* a : menu->actions()) {
        if (!a->isVisible()) continue;
        std::string text = a->text().toStdString();
        // The separator check comes first, so a separator's text never shows. A disabled entry
        // takes the parentheses even if it is checkable, so a disabled "Start at login" would read
        // "(Start at login)" with no check mark.
        if (a->isSeparator()) {
            text = "---";
        } else if (!a->isEnabled()) {
            text = "(" + text + ")";
        } else if (a->isCheckable()) {
            text = (a->isChecked() ? "[x] " : "[ ] ") + text;
        }
        out.push_back(text);
    }
    return out;
}

// Returns the first action whose text matches exactly, hidden ones included, or nullptr. The match
// is exact, so "Start timer…" needs its ellipsis character, and a duplicate text always resolves
// to the earlier entry.
QAction* action_named(const QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions()) {
        if (a->text() == text) return a;
    }
    return nullptr;
}

// A private display with a tray, a Qt application on it, and an installation folder and a PATH
// folder for stand-in modules.
class QtTray : public ::testing::Test {
  protected:
    // Declared first, so the display with its window manager and tray exists before SetUp builds
    // the QApplication on it.
    ov_testing::X11Session x11{{.window_manager = true, .tray = true}};
    fs::path d = ov_testing::fresh_dir("install");
    fs::path on_path = ov_testing::fresh_dir("path");
    EnvGuard path_env{"PATH"};
    // QApplication keeps references to argc and argv, so they are members that outlive `app`. arg0
    // has room for "ov-qt" and its terminator.
    int argc = 1;
    char arg0[8] = "ov-qt";
    char* argv[2] = {arg0, nullptr};
    std::unique_ptr<QApplication> app;
    std::unique_ptr<QWidget> parent;

    // PATH is set before anything scans for modules, so no program from the host's PATH shows up
    // as a system module.
    void SetUp() override {
        path_env.set(on_path.string());
        app = std::make_unique<QApplication>(argc, argv);
        // Closing a message box or dialog must not end the application, because the tests close
        // boxes and later run QApplication::exec.
        QApplication::setQuitOnLastWindowClosed(false);
        parent = std::make_unique<QWidget>();
    }
    // Boxes are closed and `parent` is destroyed while the QApplication still exists. Widgets must
    // not outlive the application object.
    void TearDown() override {
        for (QMessageBox* box : visible_boxes()) box->close();
        parent.reset();
        app.reset();
    }
    // Tray tests built with this icon compare it pixel by pixel with the icon a paused tray shows.
    QIcon logo() const {
        return QIcon(QString::fromStdString(
            (fs::path(OV_BUILD_DIR) / "share/orvalis/media/logo/logo.png").string()));
    }
};

TEST_F(QtTray, MenuEntriesInOrder) {
    const StandIn b(d, "ov-b"), a(d, "ov-a"), c(on_path, "ov-c");
    // The first argument makes started modules get --testing, as the a.args() checks in later
    // tests show.
    Manager manager(true, d);
    manager.start("ov-a");
    {
        // A port where no server answers, whatever other tests run meanwhile on the testing port.
        TrayIcon tray(manager, logo(), parent.get(), true,
                      ov_qt::ServerAddress{"127.0.0.1", ov_testing::free_port()});
        // The tray lives in its own block, so it is destroyed before manager.stop_all runs.
        tray.show();
        EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
        EXPECT_TRUE(tray.isVisible());
        EXPECT_EQ(tray.toolTip(), "Orvalis (testing)");
        // The root URL follows the testing flag, not the ServerAddress passed in, which here is a
        // free port.
        EXPECT_EQ(tray.root_url(), "http://localhost:5666");
        ASSERT_NE(tray.contextMenu(), nullptr);
        EXPECT_EQ(describe(tray.contextMenu()),
                  (std::vector<std::string>{"Running in testing mode", "---", "Open Dashboard",
                                            "Open API Browser", "Browser extension…", "---",
                                            // No server answers here: nothing to pause.
                                            "(Pause tracking)", "(Start timer…)", "---", "Modules",
                                            "---", "Open log folder", "[ ] Start at login", "---",
                                            "Quit Orvalis"}));
        // ov-a shows checked because it was started before the tray was built. The section
        // headings are disabled entries, hence the parentheses.
        EXPECT_EQ(describe(tray.modules_menu()),
                  (std::vector<std::string>{"(bundled)", "[x] ov-a", "[ ] ov-b", "(system)",
                                            "[ ] ov-c"}));
        // Each module entry carries a pointer to its Module in its data. The ternary avoids
        // assuming which of the two bundled modules comes first in modules_bundled().
        EXPECT_EQ(action_named(tray.modules_menu(), "ov-b")->data().value<void*>(),
                  static_cast<void*>(manager.modules_bundled()[0]->name() == "ov-b"
                                         ? manager.modules_bundled()[0]
                                         : manager.modules_bundled()[1]));
    }
    manager.stop_all();

    // Ordinary mode, and no modules at all.
    path_env.set(ov_testing::fresh_dir("nothing").string());
    // Ordinary mode with an empty installation folder and an empty PATH folder: only the two
    // headings remain.
    Manager empty(false, ov_testing::fresh_dir("empty"));
    TrayIcon tray(empty, logo(), parent.get(), false);
    EXPECT_EQ(tray.toolTip(), "Orvalis");
    EXPECT_EQ(tray.root_url(), "http://localhost:5600");
    // Without testing mode the menu starts with "Open Dashboard", with no "Running in testing
    // mode" line and its separator.
    EXPECT_EQ(describe(tray.contextMenu()).front(), "Open Dashboard");
    EXPECT_EQ(describe(tray.modules_menu()), (std::vector<std::string>{"(bundled)", "(system)"}));
}

// The pause entries against a real server: what the menu asks reaches it, and the menu and the
// icon show what the server holds, also a pause taken elsewhere.
class QtTrayPause : public QtTray {
  protected:
    // A fresh database per test, so bucket contents, the pause and the timer start empty.
    ov_testing::ServerProcess server{ov_testing::fresh_db_args()};
    ov_qt::ServerAddress address{"127.0.0.1", server.port()};

    // Sends one request to this fixture's server and returns the parsed JSON answer.
    ov_core::Json ask(const std::string& method, const std::string& target,
                      const std::string& body = "") {
        return ask_server(server.port(), method, target, body);
    }
    // A heartbeat stamped now; the number of events the bucket then holds.
    std::int64_t heartbeat() {
        // Stamps the event at whole milliseconds with zero duration. Each heartbeat sends the same
        // data, so the pulsetime of 2 s merges a later one into the stored event. A count of 0
        // means the server stored nothing.
        const auto now =
            std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
        ask("POST", "/api/0/buckets/w/heartbeat?pulsetime=2",
            ov_core::Event({}, now, 0, {{"app", "xterm"}}).to_json_str());
        return ask("GET", "/api/0/buckets/w/events/count").get<std::int64_t>();
    }
    // QIcon has no equality, so icons are compared through a 32×32 rendering.
    static QImage image(const QIcon& icon) { return icon.pixmap(32, 32).toImage(); }
};

TEST_F(QtTrayPause, PausingFromTheMenuReachesTheServerAndTheMenuThenOffersResume) {
    // Bucket "w" must exist before heartbeat() posts to it.
    ask("POST", "/api/0/buckets/w", R"({"type": "currentwindow", "client": "t", "hostname": "h"})");
    Manager manager(true, d);
    TrayIcon tray(manager, logo(), parent.get(), true, address);
    // The pause entry: the one after the second separator.
    const auto top = [&] {
        const auto entries = describe(tray.contextMenu());
        auto at = std::find(entries.begin(), entries.end(), "---");
        if (at != entries.end()) at = std::find(at + 1, entries.end(), "---");
        return at == entries.end() ? std::vector<std::string>{}
                                   : std::vector<std::string>(at + 1, at + 2);
    };
    EXPECT_EQ(top(), std::vector<std::string>{"Pause tracking"});
    EXPECT_EQ(describe(tray.pause_menu()),
              (std::vector<std::string>{"15 minutes", "1 hour", "Until resumed"}));
    // While nothing is paused, the icon is exactly the logo it was built with.
    EXPECT_EQ(image(tray.icon()), image(logo()));

    // One pause entry, the resume label the menu should then show, and whether the server reports
    // an `until` time. It does not for "Until resumed".
    struct Case {
        const char* entry;
        std::string resume;  // the entry shown then
        bool timed;
    };
    // The expected remaining times are checked right after triggering, before a minute has passed:
    // 15 minutes reads "15m left", one hour reads "1h 00m left".
    for (const Case& c : {Case{"15 minutes", "Resume tracking (15m left)", true},
                          Case{"1 hour", "Resume tracking (1h 00m left)", true},
                          Case{"Until resumed", "Resume tracking", false}}) {
        SCOPED_TRACE(c.entry);
        // The server is queried straight after trigger(), so the pause request has completed by
        // the time trigger() returns.
        action_named(tray.pause_menu(), c.entry)->trigger();
        const ov_core::Json state = ask("GET", "/api/0/pause");
        EXPECT_EQ(state["paused"], true);
        EXPECT_EQ(state["until"].is_string(), c.timed) << state;
        EXPECT_EQ(top(), std::vector<std::string>{c.resume});
        EXPECT_NE(image(tray.icon()), image(logo()));
        EXPECT_TRUE(tray.toolTip().contains("paused")) << tray.toolTip().toStdString();
        // A heartbeat sent during the pause leaves the bucket empty.
        EXPECT_EQ(heartbeat(), 0);

        // The resume entry is found by the exact label the case expects, so a wrong label fails
        // here with a null action.
        action_named(tray.contextMenu(), QString::fromStdString(c.resume))->trigger();
        EXPECT_EQ(ask("GET", "/api/0/pause")["paused"], false);
        EXPECT_EQ(top(), std::vector<std::string>{"Pause tracking"});
        EXPECT_EQ(image(tray.icon()), image(logo()));
    }
    // After the last resume, the first heartbeat is stored.
    EXPECT_EQ(heartbeat(), 1);

    // A pause taken elsewhere shows when the menu opens.
    ask("POST", "/api/0/pause", R"({"until_resumed": true})");
    // Emitting aboutToShow does what opening the menu does: the tray reads the pause state from
    // the server again.
    emit tray.contextMenu()->aboutToShow();
    EXPECT_EQ(top(), std::vector<std::string>{"Resume tracking"});
    ask("POST", "/api/0/resume");
    // refresh_pause reads the server's state directly, without the menu opening.
    tray.refresh_pause();
    EXPECT_EQ(top(), std::vector<std::string>{"Pause tracking"});
}

// The timer entries against a real server: started from the dialog, shown while it runs (also
// one started elsewhere), stopped from the menu.
TEST_F(QtTrayPause, TimerEntriesStartShowAndStopTheServersTimer) {
    // A manual entry from three to two hours ago gives the timer dialog one recent label,
    // "Review", with a category.
    const auto now =
        std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    const auto iso = [](auto t) { return ov_core::format_iso8601(ov_core::DateTime::utc(t)); };
    ask("POST", "/api/0/manual",
        R"({"label": "Review", "category": ["Work", "Documents"], "start": ")" + iso(now - 3h) +
            R"(", "end": ")" + iso(now - 2h) + "\"}");
    Manager manager(true, d);
    TrayIcon tray(manager, logo(), parent.get(), true, address);
    // Refreshes the menu as if it were opened, then keeps the entries whose text contains "timer".
    // That matches "Start timer…" and "Stop timer (…)" but not the pause entries.
    const auto timer_entries = [&] {
        emit tray.contextMenu()->aboutToShow();
        std::vector<std::string> out;
        for (const auto& e : describe(tray.contextMenu())) {
            if (e.find("timer") != std::string::npos) out.push_back(e);
        }
        return out;
    };
    // Builds the expected stop entry from the server's current label and elapsed text. It asks
    // twice, so the elapsed text is taken from the second answer.
    const auto stop_entry = [&] {
        return "Stop timer (" + ask("GET", "/api/0/timer")["label"].get<std::string>() + ", " +
               ask("GET", "/api/0/timer")["elapsed_text"].get<std::string>() + ")";
    };
    EXPECT_EQ(timer_entries(), std::vector<std::string>{"Start timer…"});

    action_named(tray.contextMenu(), "Start timer…")->trigger();
    ov_qt::TimerDialog* dialog = tray.timer_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    // The start button stays disabled until a label is given.
    EXPECT_FALSE(dialog->start_button()->isEnabled()) << "no label yet";
    // The only recent label comes from the manual entry posted above.
    ASSERT_EQ(dialog->label_box()->count(), 1);
    EXPECT_EQ(dialog->label_box()->itemText(0), "Review");
    // Choosing a recent label brings its category along.
    dialog->label_box()->setCurrentIndex(0);
    // setCurrentIndex does not emit `activated`, which Qt sends only for user choices, so the
    // signal is emitted by hand.
    emit dialog->label_box()->activated(0);
    // The category path is shown joined with " › ".
    EXPECT_EQ(dialog->category_box()->currentText(), "Work › Documents");
    dialog->start_button()->click();
    // Events are pumped until the tray has dropped its dialog after a successful start.
    EXPECT_TRUE(pump_until([&] { return tray.timer_dialog() == nullptr; }, 5s));
    const ov_core::Json timer = ask("GET", "/api/0/timer");
    EXPECT_EQ(timer["running"], true);
    EXPECT_EQ(timer["label"], "Review");
    EXPECT_EQ(timer["category"], ov_core::Json::parse(R"(["Work", "Documents"])"));
    EXPECT_EQ(timer_entries(), (std::vector<std::string>{"Start timer…", stop_entry()}));

    // One started elsewhere (ov-cli, the dashboard) shows when the menu opens.
    ask("POST", "/api/0/timer/start", R"({"label": "Call"})");
    // A timer started directly on the server replaces the shown label when the menu refreshes.
    EXPECT_EQ(timer_entries(), (std::vector<std::string>{"Start timer…", stop_entry()}));
    EXPECT_NE(stop_entry().find("(Call, "), std::string::npos);

    // The stop entry is looked up by the text built from the server's state; a mismatch gives
    // nullptr.
    QAction* stop = action_named(tray.contextMenu(), QString::fromStdString(stop_entry()));
    ASSERT_NE(stop, nullptr);
    stop->trigger();
    EXPECT_EQ(ask("GET", "/api/0/timer")["running"], false);
    EXPECT_EQ(timer_entries(), std::vector<std::string>{"Start timer…"});
    std::vector<std::string> labels;
    for (const auto& e :
         ask("GET", "/api/0/buckets/ov-manual_" +
                        ask("GET", "/api/0/info")["hostname"].get<std::string>() + "/events"))
        labels.push_back(e["data"]["label"].get<std::string>());
    // Newest first: "Call" from the stop, the "Review" timer ended when "Call" started, and the
    // original "Review" manual entry.
    EXPECT_EQ(labels, (std::vector<std::string>{"Call", "Review", "Review"})) << "newest first";

    // A start the server refuses (an entry reaches past now) is shown in the dialog.
    const auto later =
        std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()) + 5s;
    // The entry runs from 5 s to 25 s after now. A timer starting now would have to reach past it,
    // so the server refuses the start.
    ask("POST", "/api/0/manual",
        R"({"label": "Planned", "start": ")" + iso(later) + R"(", "end": ")" + iso(later + 20s) +
            "\"}");
    action_named(tray.contextMenu(), "Start timer…")->trigger();
    dialog = tray.timer_dialog();
    ASSERT_NE(dialog, nullptr);
    dialog->label_box()->setEditText("Writing");
    ASSERT_TRUE(dialog->start_button()->isEnabled());
    dialog->start_button()->click();
    // The refusal appears in the dialog, the dialog stays open, and no timer runs.
    EXPECT_TRUE(dialog->error_text().contains("overlap")) << dialog->error_text().toStdString();
    EXPECT_EQ(tray.timer_dialog(), dialog);
    EXPECT_EQ(ask("GET", "/api/0/timer")["running"], false);
}

// The tray watches its own server for the return from time away, and the question opens
// beside the icon (trayer's panel: the top right of the screen).
TEST_F(QtTrayPause, ReturnPromptComesFromTheTraysServerBesideTheIcon) {
    // The afk bucket is named after the server's hostname, the one the tray watches.
    const std::string afk =
        "ov-watcher-afk_" + ask("GET", "/api/0/info")["hostname"].get<std::string>();
    ask("POST", "/api/0/buckets/" + afk,
        R"({"type": "afkstatus", "client": "t", "hostname": "h"})");
    // A 20-minute afk span ending one second ago, then a not-afk event 1 ms later: a return from
    // 20 minutes away.
    const auto end =
        std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()) - 1s;
    const auto iso = [](auto t) { return ov_core::format_iso8601(ov_core::DateTime::utc(t)); };
    ask("POST", "/api/0/buckets/" + afk + "/events",
        R"([{"timestamp": ")" + iso(end - 20min) +
            R"(", "duration": 1200, "data": {"status": "afk"}}, {"timestamp": ")" + iso(end + 1ms) +
            R"(", "duration": 0, "data": {"status": "not-afk"}}])");
    Manager manager(true, d);
    TrayIcon tray(manager, logo(), parent.get(), true, address);
    tray.show();
    // Embedded in the panel, the icon is at the screen's right half.
    ASSERT_TRUE(pump_until([&] { return tray.geometry().left() > 640; }, 5s))
        << tray.geometry().left();
    ASSERT_NE(tray.away_watch(), nullptr);
    // check() runs the away check at once instead of waiting for its timer.
    tray.away_watch()->check();
    ov_qt::AwayPrompt* prompt = tray.away_watch()->prompt();
    ASSERT_NE(prompt, nullptr);
    EXPECT_TRUE(prompt->question().endsWith("(20m). What was it?"))
        << prompt->question().toStdString();
    const QRect icon = tray.geometry();
    // QRect's bottom is inclusive, so bottom()+1 is the first row below the icon. An icon spanning
    // rows 0 to 27 puts the prompt at y = 28 + 12 = 40.
    EXPECT_EQ(prompt->pos().y(), icon.bottom() + 1 + 12) << "below the icon";
    // Its right edge at the icon's, or kept off the screen's edge.
    EXPECT_NEAR(prompt->pos().x() + prompt->frameGeometry().width(), icon.right() + 1, 12);
    prompt->close();
}

TEST_F(QtTray, StartAtLoginEntrySwitchesTheAutostartEntry) {
    // Both XDG variables point at fresh folders, so the desktop file is written in the test's
    // folder and no system autostart entry is found.
    EnvGuard config_home("XDG_CONFIG_HOME"), config_dirs("XDG_CONFIG_DIRS");
    const auto config = ov_testing::fresh_dir("config");
    config_home.set(config.string());
    config_dirs.set(ov_testing::fresh_dir("xdg").string());
    const auto file = config / "autostart/ov-qt.desktop";
    Manager manager(true, d);
    TrayIcon tray(manager, logo(), parent.get(), true);
    QAction* entry = action_named(tray.contextMenu(), "Start at login");
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->isChecked());

    // Checking writes autostart/ov-qt.desktop with an Exec line naming the running executable.
    entry->trigger();
    EXPECT_TRUE(entry->isChecked());
    EXPECT_NE(read_file(file).find("\nExec=" + ov_core::executable_path().string() + "\n"),
              std::string::npos)
        << read_file(file);
    entry->trigger();
    EXPECT_FALSE(entry->isChecked());
    // Unchecking removes the file rather than leaving a disabled entry.
    EXPECT_FALSE(fs::exists(file));

    // Switched elsewhere (ov-qt --autostart on): the entry shows it when the menu opens.
    ov_qt::autostart::enable("/usr/bin/ov-qt");
    emit tray.contextMenu()->aboutToShow();
    EXPECT_TRUE(entry->isChecked());
    ov_qt::autostart::disable();
    emit tray.contextMenu()->aboutToShow();
    EXPECT_FALSE(entry->isChecked());

    // The entry cannot be written: an error box, and the entry stays unchecked.
    fs::remove_all(config / "autostart");
    // A read-only file stands where the autostart folder should be, so writing the desktop file
    // fails.
    write_file(config / "autostart", "a file in the way", fs::perms::owner_read);
    entry->trigger();
    EXPECT_FALSE(entry->isChecked());
    const auto boxes = visible_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]->icon(), QMessageBox::Critical);
    EXPECT_TRUE(boxes[0]->text().startsWith("Could not change start at login"))
        << boxes[0]->text().toStdString();
}

// ov-gone exists when the Manager scans, so it is listed. It is removed before its entry is
// chosen, so launching it fails.
TEST_F(QtTray, ChoosingAnEntryTogglesTheModule) {
    const StandIn a(d, "ov-a");
    write_executable(d / "ov-gone");
    Manager manager(true, d);
    TrayIcon tray(manager, logo(), parent.get(), true);
    QAction* entry = action_named(tray.modules_menu(), "ov-a");
    entry->trigger();
    ASSERT_TRUE(a.wait_ready());
    EXPECT_EQ(a.args(), "--testing\n");
    entry->trigger();
    // A stop asked for from the menu is not recorded as an unexpected stop.
    EXPECT_TRUE(a.was_terminated());
    EXPECT_TRUE(manager.get_unexpected_stops().empty());

    // A module that cannot be launched: an error box, and the module stays stopped.
    fs::remove(d / "ov-gone");
    action_named(tray.modules_menu(), "ov-gone")->trigger();
    const auto boxes = visible_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]->icon(), QMessageBox::Critical);
    EXPECT_TRUE(boxes[0]->text().startsWith("Could not start module ov-gone"))
        << boxes[0]->text().toStdString();
    // After the failed launch, neither module is started.
    for (const auto& m : manager.modules()) EXPECT_FALSE(m->started()) << m->name();
}

TEST_F(QtTray, DeadModuleGetsOneDialogAndRestart) {
    const StandIn a(d, "ov-a"), b(d, "ov-b");
    Manager manager(true, d);
    TrayIcon tray(manager, logo(), parent.get(), true);
    manager.start("ov-a");
    manager.start("ov-b");
    const auto a_pid = a.wait_ready();
    const auto b_pid = b.wait_ready();
    ASSERT_TRUE(a_pid && b_pid);
    // Index 1 is the first module entry after the "(bundled)" heading. Waiting here lets the menu
    // show both modules as running before they die.
    pump_until([&] { return describe(tray.modules_menu())[1] == "[x] ov-a"; }, 3s);

    // Both die together: one dialog each, within about 2 s.
    a.kill_hard(*a_pid);
    b.kill_hard(*b_pid);
    // Both boxes must appear within 3.5 s of the kill.
    ASSERT_TRUE(pump_until([] { return visible_boxes().size() >= 2; }, 3500ms));
    // The extra 2.5 s covers another round of the status check, which must not open a second box
    // for either module.
    pump_for(2500ms);  // a further round of the status check reports nothing new
    auto boxes = visible_boxes();
    ASSERT_EQ(boxes.size(), 2u);
    // Sorting by text gives a fixed order: ov-a before ov-b.
    std::sort(boxes.begin(), boxes.end(),
              [](QMessageBox* x, QMessageBox* y) { return x->text() < y->text(); });
    EXPECT_EQ(boxes[0]->text(), "Module ov-a quit unexpectedly");
    EXPECT_EQ(boxes[1]->text(), "Module ov-b quit unexpectedly");
    EXPECT_EQ(boxes[0]->icon(), QMessageBox::Warning);
    EXPECT_FALSE(boxes[0]->isModal());
    EXPECT_EQ(boxes[0]->detailedText(),
              QString::fromStdString("log of ov-a pid " + std::to_string(*a_pid) + " testing\n"));
    EXPECT_EQ(describe(tray.modules_menu()),
              (std::vector<std::string>{"(bundled)", "[ ] ov-a", "[ ] ov-b", "(system)"}));
    std::vector<std::string> buttons;
    QAbstractButton* restart = nullptr;
    // The restart button is found by its accept role, then its text is checked separately.
    for (QAbstractButton* button : boxes[0]->buttons()) {
        buttons.push_back(button->text().toStdString());
        if (boxes[0]->buttonRole(button) == QMessageBox::AcceptRole) restart = button;
    }
    std::sort(buttons.begin(), buttons.end());
    // "Show Details..." appears because the box has detailed text.
    EXPECT_EQ(buttons, (std::vector<std::string>{"Cancel", "Restart", "Show Details..."}));
    ASSERT_NE(restart, nullptr);
    EXPECT_EQ(restart->text(), "Restart");

    a.reset();
    restart->click();
    const auto again = a.wait_ready();
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *a_pid);
    EXPECT_EQ(a.args(), "--testing\n");
    // Cancel leaves ov-b stopped, as its unchecked entry confirms below.
    boxes[1]->button(QMessageBox::Cancel)->click();
    EXPECT_TRUE(pump_until([] { return visible_boxes().empty(); }, 1s));
    EXPECT_TRUE(pump_until([&] { return describe(tray.modules_menu())[1] == "[x] ov-a"; }, 3s));
    EXPECT_EQ(describe(tray.modules_menu())[2], "[ ] ov-b");
    manager.stop_all();
}

// The event loop ended by something other than the quit entry (the session manager ending the
// session makes Qt quit): the modules are stopped before control leaves the loop.
TEST_F(QtTray, AnyEndOfTheEventLoopStopsTheModules) {
    const StandIn a(d, "ov-a");
    Manager manager(true, d);
    TrayIcon tray(manager, logo(), parent.get(), true);
    manager.start("ov-a");
    ASSERT_TRUE(a.wait_ready());
    bool alive_after_loop = true;
    // Qt runs the slots of one signal in connection order, so this reads the module's state after
    // the tray's aboutToQuit handler has run.
    QObject::connect(app.get(), &QCoreApplication::aboutToQuit, [&] {
        // Connected after the tray's own handler, so this runs after it.
        alive_after_loop = manager.modules()[0]->is_alive();
    });
    // The quit is queued to run once exec() has entered the loop.
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(alive_after_loop);
    EXPECT_TRUE(a.was_terminated());
}

// A server found answering at start (not started by ov-qt) is shown as such; choosing it leaves
// it alone while it answers, and starts ours once it has gone.
TEST_F(QtTray, ServerRunningElsewhereIsShownAndLeftAlone) {
    const StandIn server(d, "ov-server");
    bool answering = true;
    // The third argument decides whether a server already answers. It returns the flag, so the
    // test can switch it.
    Manager manager(true, d, [&](const ov_qt::ServerAddress&) { return answering; });
    // The check reports a server answering, so autostarting ov-server launches nothing.
    manager.autostart({"ov-server"});
    TrayIcon tray(manager, logo(), parent.get(), true);
    const QString elsewhere = "ov-server \u2014 running (not started by ov-qt)";
    EXPECT_EQ(
        describe(tray.modules_menu()),
        (std::vector<std::string>{"(bundled)", "[x] " + elsewhere.toStdString(), "(system)"}));
    tray.rebuild_modules_menu();  // the refresh keeps it so
    ASSERT_NE(action_named(tray.modules_menu(), elsewhere), nullptr);

    // Choosing it while the server answers shows an information box and leaves the module
    // unstarted.
    action_named(tray.modules_menu(), elsewhere)->trigger();
    auto boxes = visible_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]->icon(), QMessageBox::Information);
    EXPECT_TRUE(boxes[0]->text().contains("was not started by ov-qt"))
        << boxes[0]->text().toStdString();
    EXPECT_FALSE(server.wait_ready(300ms)) << "a second server was started";
    EXPECT_FALSE(manager.modules()[0]->started());
    boxes[0]->close();

    answering = false;
    action_named(tray.modules_menu(), elsewhere)->trigger();
    EXPECT_TRUE(server.wait_ready());
    EXPECT_TRUE(visible_boxes().empty());
    EXPECT_EQ(describe(tray.modules_menu()),
              (std::vector<std::string>{"(bundled)", "[x] ov-server", "(system)"}));
    manager.stop_all();
}

TEST_F(QtTray, DesktopOpeners) {
    // A stand-in xdg-open on PATH records what it was asked to open.
    const auto record = on_path / "opened";
    write_file(on_path / "xdg-open",
               "#!/bin/sh\necho \"$1 ${LD_LIBRARY_PATH-unset}\" >> " + record.string() + "\n",
               kExecutable);
    // The guards restore both variables after the test. The program's own value is "/ours", which
    // must never reach the opener.
    EnvGuard lib("LD_LIBRARY_PATH"), lib_orig("LD_LIBRARY_PATH_ORIG");
    lib.set("/ours");
    // Polls for up to 3 s until the record has at least `lines` lines, and returns whatever lines
    // are there. Callers check the count.
    const auto opened = [&](size_t lines) {
        std::vector<std::string> out;
        wait_until(
            [&] {
                std::istringstream in(read_file(record));
                out.clear();
                for (std::string line; std::getline(in, line);) out.push_back(line);
                return out.size() >= lines;
            },
            3s);
        return out;
    };

    Manager manager(true, d);
    TrayIcon tray(manager, logo(), parent.get(), true);
    // Set after the tray is built, yet it reaches the first two openings. So LD_LIBRARY_PATH_ORIG
    // is read at each opening, and its value replaces the program's.
    lib_orig.set("/orig");
    testing::internal::CaptureStdout();
    action_named(tray.contextMenu(), "Open Dashboard")->trigger();
    ASSERT_EQ(opened(1).size(), 1u);
    action_named(tray.contextMenu(), "Open API Browser")->trigger();
    ASSERT_EQ(opened(2).size(), 2u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Opening dashboard\nOpening api browser\n");
    // Without LD_LIBRARY_PATH_ORIG, the opener gets no LD_LIBRARY_PATH at all.
    lib_orig.unset();
    action_named(tray.contextMenu(), "Open log folder")->trigger();
    ASSERT_EQ(opened(3).size(), 3u);
    action_named(tray.contextMenu(), "Browser extension…")->trigger();
    ASSERT_EQ(opened(4).size(), 4u);

    // An ordinary-mode tray: the double click opens the dashboard on port 5600, the fifth and last
    // line recorded.
    TrayIcon plain(manager, logo(), parent.get(), false);
    plain.on_activated(QSystemTrayIcon::Trigger);  // a single click opens nothing
    plain.on_activated(QSystemTrayIcon::DoubleClick);
    EXPECT_EQ(opened(5), (std::vector<std::string>{
                             "http://localhost:5666 /orig", "http://localhost:5666/api /orig",
                             ov_core::dirs::get_log_dir().string() + " unset",
                             (ov_core::data_dir() / "browser" / "index.html").string() + " unset",
                             "http://localhost:5600 unset"}));
}

// ---- The real program.

class QtTrayProgram : public ::testing::Test {
  protected:
    fs::path modules = ov_testing::fresh_dir("modules");
    EnvGuard path_env{"PATH"};
    EnvGuard config_home{"XDG_CONFIG_HOME"};

    void SetUp() override {
        // The tools the test drives come from the system; modules only from our folder.
        path_env.set(modules.string() + ":/usr/bin:/bin");
        config_home.set(ov_testing::fresh_dir("config").string());
    }
};

// Whether a window of class ov-qt sits inside trayer's panel in the window tree.
bool icon_in_tray() {
    // Tracks the subtree of trayer's panel by indentation. The panel line records its indent, and
    // a later line at that indent or less closes the subtree. An ov-qt window seen inside it means
    // the icon is embedded.
    std::istringstream tree(ov_testing::run_command({"xwininfo", "-root", "-tree"}));
    size_t panel_indent = std::string::npos;
    for (std::string line; std::getline(tree, line);) {
        const size_t indent = line.find_first_not_of(' ');
        if (line.find("(\"panel\" \"trayer\")") != std::string::npos) {
            panel_indent = indent;
        } else if (panel_indent != std::string::npos && indent <= panel_indent) {
            panel_indent = std::string::npos;
        } else if (panel_indent != std::string::npos &&
                   line.find("(\"ov-qt\" \"ov-qt\")") != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(QtTrayProgram, IconInTrayMenuAndQuitEntry) {
    ov_testing::X11Session x11({.window_manager = true, .tray = true});
    const StandIn a(modules, "ov-standin-a");
    Program p({"--testing", "--autostart-modules", "ov-standin-a"});
    ASSERT_TRUE(p.wait_for_err("Initialized ov-qt and trayicon successfully")) << p.err();
    ASSERT_TRUE(a.wait_ready());
    ASSERT_TRUE(wait_until(icon_in_tray, 5s));

    // The icon sits at the right end of the panel (top right, 28 px high): open its menu.
    const auto before = ov_testing::visible_windows("ov-qt");
    // A right click (button 3) at that point opens the icon's context menu.
    ov_testing::run_command({"xdotool", "mousemove", "1268", "14", "click", "3"});
    // Compares the visible ov-qt windows with the list taken before the click, so the menu's
    // window shows up as a difference.
    ASSERT_TRUE(wait_until([&] { return ov_testing::visible_windows("ov-qt") != before; }, 3s))
        << "no menu appeared";
    // Gives the menu time to draw before the optional screenshot.
    std::this_thread::sleep_for(300ms);
    // Only when OV_TEST_TMP is set is a screenshot of the whole screen kept there.
    if (const char* keep = std::getenv("OV_TEST_TMP")) {
        fs::create_directories(keep);
        ov_testing::run_command({"import", "-window", "root", fs::path(keep) / "tray-menu.png"});
    }
    // Up from the top wraps to the last entry, "Quit Orvalis".
    ov_testing::run_command({"xdotool", "key", "Up", "Return"});
    // Choosing the quit entry ends ov-qt with status 0 and terminates its modules.
    ASSERT_EQ(p.exit_code(), 0) << p.err();
    EXPECT_EQ(p.out(), "Shutdown initiated, stopping all services...\n");
    EXPECT_TRUE(a.was_terminated());
}

TEST_F(QtTrayProgram, SigtermQuitsLikeTheMenu) {
    ov_testing::X11Session x11({.window_manager = true, .tray = true});
    const StandIn a(modules, "ov-standin-a");
    const StandIn b(modules, "ov-standin-b");
    // Ordinary mode this time, with two modules listed in one comma-separated argument.
    Program p({"--autostart-modules", "ov-standin-a,ov-standin-b"});
    ASSERT_TRUE(p.wait_for_err("Initialized ov-qt and trayicon successfully")) << p.err();
    ASSERT_TRUE(a.wait_ready() && b.wait_ready());
    p.signal(SIGTERM);
    ASSERT_EQ(p.exit_code(5s), 0) << p.err();
    EXPECT_EQ(p.out(), "Shutdown initiated, stopping all services...\n");
    EXPECT_TRUE(a.was_terminated());
    EXPECT_TRUE(b.was_terminated());
}

// On a desktop with a session bus, as most have: ov-qt runs under a private bus of its own
// (the other tests see none), connects to it, and still quits as it should.
TEST_F(QtTrayProgram, UnderASessionBus) {
    ov_testing::X11Session x11({.window_manager = true, .tray = true});
    const StandIn a(modules, "ov-standin-a");
    // dbus-run-session is the program started, and ov-qt runs as its child with the arguments
    // after "--".
    Program p({"--", OV_QT_BINARY, "--testing", "--autostart-modules", "ov-standin-a"},
              "/usr/bin/dbus-run-session");
    ASSERT_TRUE(p.wait_for_err("Initialized ov-qt and trayicon successfully")) << p.err();
    ASSERT_TRUE(a.wait_ready());
    pid_t ov_qt = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            // p.pid() is the bus runner, so ov-qt is found among its children by name.
            for (const pid_t child : children_of(p.pid())) {
                if (process_name(child) == "ov-qt") ov_qt = child;
            }
            return ov_qt > 0;
        },
        5s));
    std::string bus;
    std::istringstream env(read_file("/proc/" + std::to_string(ov_qt) + "/environ"));
    for (std::string item; std::getline(env, item, '\0');) {
        // 25 is the length of "DBUS_SESSION_BUS_ADDRESS=". The rest is the address ov-qt was
        // given.
        if (item.starts_with("DBUS_SESSION_BUS_ADDRESS=")) bus = item.substr(25);
    }
    ASSERT_FALSE(bus.empty() || bus.find("no-session-bus") != std::string::npos) << bus;
    // ov-qt's connection and our own: two unique names at least.
    const auto unique_names = [&] {
        // Unique bus names begin with ':' and dbus-send prints them in quotes, so each `":` in the
        // reply is one unique name.
        const auto names = ov_testing::run_command(
            {"dbus-send", "--bus=" + bus, "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"});
        size_t count = 0;
        for (size_t at = names.find("\":"); at != std::string::npos;
             at = names.find("\":", at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_TRUE(wait_until([&] { return unique_names() >= 2; }, 5s)) << "ov-qt is not on the bus";

    ::kill(ov_qt, SIGTERM);
    ASSERT_EQ(p.exit_code(10s), 0) << p.err();
    EXPECT_TRUE(a.was_terminated());
}

TEST_F(QtTrayProgram, WithoutTrayTheSystrayBoxAndStatusOne) {
    ov_testing::X11Session x11({.window_manager = true, .tray = false});
    Program p({"--autostart-modules", "none"});
    std::string window;
    ASSERT_TRUE(wait_until(
        [&] {
            try {
                // run_command throws when xdotool finds no such window, which counts here as "not
                // shown yet".
                window = ov_testing::run_command(
                    {"xdotool", "search", "--onlyvisible", "--name", "^Systray$"});
            } catch (const std::exception&) {
                return false;
            }
            return true;
        },
        10s))
        << p.err();
    // Only the first window id is kept, in case the search lists several.
    window = window.substr(0, window.find('\n'));
    // wait(0ms) returns nothing while the process still runs, so ov-qt is still waiting on the
    // box.
    EXPECT_FALSE(p.wait(0ms)) << "must wait for the box to be closed";
    ov_testing::run_command({"xdotool", "windowactivate", "--sync", window, "key", "Return"});
    // Without a system tray, ov-qt exits with status 1 once the box is closed.
    EXPECT_EQ(p.exit_code(), 1) << p.err();
}

}  // namespace test_tray
