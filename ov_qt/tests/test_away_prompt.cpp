// The question on return from time away, in-process under a private Xvfb with a window manager
// and against a real server: AFK spans posted to the server directly, and once recorded by the
// real AFK watcher on xdotool input.
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPushButton>
#include <QWindow>
#include <ctime>
#include <fstream>

#include "ov_core/config.hpp"
#include "ov_core/isotime.hpp"
#include "ov_core/json.hpp"
#include "ov_qt/away_prompt.hpp"
#include "ov_qt/category_box.hpp"
#include "ov_qt/tests/qt_helpers.hpp"
#include "ov_qt/tests/standin.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/x11_session.hpp"

namespace test_away_prompt {

using namespace ov_qt_testing;
using namespace std::chrono_literals;
using ov_core::Json;
using ov_core::TimePoint;
using ov_qt::AwaySpan;
using ov_qt::AwayWatch;

TimePoint now_ms() {
    return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

std::string iso(TimePoint t) {
    return ov_core::format_iso8601(ov_core::DateTime::utc(t));
}

// "HH:MM" in the local zone, read by the C library.
std::string local_clock(TimePoint t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", &tm);
    return text;
}

std::string x_id(WId id) {
    return std::to_string(static_cast<unsigned long>(id));
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// A private display with a window manager, an xterm holding the keyboard, a server, and a Qt
// application.
class QtAwayPrompt : public ::testing::Test {
  protected:
    ov_testing::X11Session x11{{.window_manager = true}};
    ov_testing::ServerProcess server{ov_testing::fresh_db_args()};
    ov_qt::ServerAddress address{"127.0.0.1", server.port()};
    int argc = 1;
    char arg0[8] = "ov-qt";
    char* argv[2] = {arg0, nullptr};
    std::unique_ptr<QApplication> app;
    std::string host;
    pid_t xterm = -1;
    std::string typing;  // the xterm's window

    void SetUp() override {
        app = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        host = ask("GET", "/api/0/info")["hostname"].get<std::string>();
        xterm = ov_testing::spawn({"xterm", "-T", "Typing", "-class", "OvTyping"});
        typing = trimmed(ov_testing::run_command(
            {"xdotool", "search", "--sync", "--onlyvisible", "--class", "OvTyping"}));
        ov_testing::run_command({"xdotool", "windowactivate", "--sync", typing});
        ASSERT_EQ(focused(), std::make_pair(typing, typing));
    }
    void TearDown() override {
        for (QWidget* w : QApplication::topLevelWidgets()) w->close();
        pump_for(50ms);
        app.reset();
        if (xterm > 0) {
            ::kill(xterm, SIGTERM);
            ov_testing::wait_child(xterm);
        }
    }

    Json ask(const std::string& method, const std::string& target, const std::string& body = "") {
        return ask_server(server.port(), method, target, body);
    }
    std::string afk_bucket() const { return "ov-watcher-afk_" + host; }
    std::string manual_bucket() const { return "ov-manual_" + host; }

    // What the AFK watcher records: away over the span, then present from just after its end
    // (or, with `back` false, the user still away).
    void record_away(const AwaySpan& span, bool back = true) {
        // A fresh bucket: the newest events are then these.
        ov_testing::raw_exchange(
            server.port(),
            ov_testing::raw_request("DELETE", "/api/0/buckets/" + afk_bucket() + "?force=1",
                                    server.port()));
        ask("POST", "/api/0/buckets/" + afk_bucket(),
            R"({"type": "afkstatus", "client": "test", "hostname": ")" + host + "\"}");
        Json events = Json::array();
        const double seconds = std::chrono::duration<double>(span.end - span.start).count();
        events.push_back(
            {{"timestamp", iso(span.start)}, {"duration", seconds}, {"data", {{"status", "afk"}}}});
        if (back) {
            events.push_back({{"timestamp", iso(span.end + 1ms)},
                              {"duration", 0},
                              {"data", {{"status", "not-afk"}}}});
        }
        ask("POST", "/api/0/buckets/" + afk_bucket() + "/events", ov_core::to_json_text(events));
    }
    // An away span of `length` that ended `ago`.
    static AwaySpan just_ended(std::chrono::milliseconds length,
                               std::chrono::milliseconds ago = 2s) {
        const TimePoint end = now_ms() - ago;
        return {end - length, end};
    }
    void add_entry(const std::string& label, const Json& category, TimePoint start, TimePoint end) {
        Json body = {{"label", label}, {"start", iso(start)}, {"end", iso(end)}};
        if (!category.is_null()) body["category"] = category;
        ask("POST", "/api/0/manual", ov_core::to_json_text(body));
    }
    // The manual entries, newest first (none before the bucket exists).
    Json manual_entries() {
        const auto answer = ov_testing::raw_exchange(
            server.port(),
            ov_testing::raw_request("GET", "/api/0/buckets/" + manual_bucket() + "/events",
                                    server.port()));
        if (answer.status == 404) return Json::array();
        EXPECT_EQ(answer.status, 200) << answer.body;
        return Json::parse(answer.body);
    }

    // The window with the keyboard focus, and the active one as the window manager says.
    static std::pair<std::string, std::string> focused() {
        return {trimmed(ov_testing::run_command({"xdotool", "getwindowfocus"})),
                trimmed(ov_testing::run_command({"xdotool", "getactivewindow"}))};
    }
    // Waits until the window manager has taken the prompt on: only then has it decided on
    // the focus.
    static bool managed(QWidget* window) {
        return pump_until(
            [&] {
                return ov_testing::run_command({"xprop", "-id", x_id(window->winId()), "WM_STATE"})
                           .find("Normal") != std::string::npos;
            },
            5s);
    }
    // A real click on the widget, at the place the X server has its window (Qt learns of the
    // window manager's frame a little later).
    static void click(QWidget* widget) {
        const std::string info =
            ov_testing::run_command({"xwininfo", "-id", x_id(widget->window()->winId())});
        const auto read = [&](const std::string& key) {
            return std::stoi(info.substr(info.find(key) + key.size()));
        };
        const QPoint at = QPoint(read("Absolute upper-left X:"), read("Absolute upper-left Y:")) +
                          widget->mapTo(widget->window(), widget->rect().center());
        ov_testing::run_command(
            {"xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
    }
};

TEST_F(QtAwayPrompt, AppearsWithoutTakingTheFocusAndALabelClickStoresOneEntry) {
    const TimePoint yesterday = now_ms() - 24h;
    add_entry("Phone call", Json::array({"Communication"}), yesterday, yesterday + 10min);
    add_entry("Reading", nullptr, yesterday + 1h, yesterday + 2h);
    const AwaySpan span = just_ended(45min);
    record_away(span);

    AwayWatch watch(address);
    watch.check();
    ov_qt::AwayPrompt* prompt = watch.prompt();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->question().toStdString(), "Away " + local_clock(span.start) + "–" +
                                                    local_clock(span.end) + " (45m). What was it?");
    std::vector<std::string> labels;
    for (const QPushButton* b : prompt->label_buttons()) labels.push_back(b->text().toStdString());
    EXPECT_EQ(labels, (std::vector<std::string>{"Reading", "Phone call"})) << "newest first";
    ASSERT_GT(prompt->category_box()->count(), 1);
    EXPECT_EQ(prompt->category_box()->itemText(0), "No category");
    EXPECT_EQ(prompt->category_box()->findText("Work › Programming") > 0, true);

    ASSERT_TRUE(managed(prompt));
    EXPECT_TRUE(prompt->isVisible());
    EXPECT_EQ(focused(), std::make_pair(typing, typing)) << "the prompt took the focus";
    if (const char* keep = std::getenv("OV_TEST_TMP")) {
        std::filesystem::create_directories(keep);
        pump_until([&] { return prompt->windowHandle()->isExposed(); }, 5s);
        prompt->repaint();
        pump_for(100ms);  // a picture for the documentation, not a check
        const QRect frame = prompt->frameGeometry();
        ov_testing::run_command(
            {"import", "-window", "root", "-crop",
             std::to_string(frame.width()) + "x" + std::to_string(frame.height()) + "+" +
                 std::to_string(frame.x()) + "+" + std::to_string(frame.y()),
             "+repage", (std::filesystem::path(keep) / "away-prompt.png").string()});
    }

    // A label keeps the category it had last time.
    click(prompt->label_buttons()[1]);
    ASSERT_TRUE(pump_until([&] { return manual_entries().size() == 3; }, 5s));
    ASSERT_TRUE(pump_until([&] { return watch.prompt() == nullptr; }, 5s));
    const Json entries = manual_entries();
    ASSERT_EQ(entries.size(), 3u) << entries;
    EXPECT_EQ(ov_core::parse_iso8601(entries[0]["timestamp"].get<std::string>()).instant,
              span.start);
    EXPECT_DOUBLE_EQ(entries[0]["duration"].get<double>(), 45 * 60.0);
    EXPECT_EQ(entries[0]["data"],
              Json({{"label", "Phone call"}, {"category", Json::array({"Communication"})}}));

    // The same span is not asked about again.
    watch.check();
    EXPECT_EQ(watch.prompt(), nullptr);
}

// A label of the longest kind (200 bytes) is shortened on its button, so the window stays small,
// and is stored whole when clicked.
TEST_F(QtAwayPrompt, ALongLabelIsShortenedOnItsButtonAndStoredWhole) {
    const std::string long_label = "Reviewing " + std::string(190, 'x');
    const TimePoint yesterday = now_ms() - 24h;
    add_entry(long_label, nullptr, yesterday, yesterday + 10min);
    const AwaySpan span = just_ended(30min);
    record_away(span);

    AwayWatch watch(address);
    watch.check();
    ov_qt::AwayPrompt* prompt = watch.prompt();
    ASSERT_NE(prompt, nullptr);
    ASSERT_EQ(prompt->label_buttons().size(), 1u);
    const QPushButton* button = prompt->label_buttons()[0];
    const std::string shown = button->text().toStdString();
    EXPECT_LT(shown.size(), long_label.size());
    EXPECT_TRUE(shown.starts_with("Reviewing ")) << shown;
    EXPECT_TRUE(shown.ends_with("…")) << shown;
    EXPECT_EQ(button->toolTip().toStdString(), long_label);
    EXPECT_LT(prompt->sizeHint().width(),
              QFontMetrics(prompt->font()).horizontalAdvance(QString::fromStdString(long_label)));

    click(prompt->label_buttons()[0]);
    ASSERT_TRUE(pump_until([&] { return manual_entries().size() == 2; }, 5s));
    EXPECT_EQ(manual_entries()[0]["data"]["label"], long_label);
}

// The cases in which no question is put, and the one next to them in which it is.
TEST_F(QtAwayPrompt, AskedOnlyAfterALongEnoughSpanWhenNoTimerRuns) {
    struct Case {
        const char* name;
        int setting;
        std::chrono::milliseconds length;
        std::chrono::milliseconds ended_ago;
        bool back;
        bool timer;
        bool asked;
    };
    const std::vector<Case> cases = {
        {"as long as the setting", 10, 10min, 2s, true, false, true},
        {"setting 0 turns it off", 0, 45min, 2s, true, false, false},
        {"shorter than the setting", 10, 10min - 1s, 2s, true, false, false},
        {"a longer setting", 60, 45min, 2s, true, false, false},
        {"still away", 10, 45min, 2s, false, false, false},
        {"a timer runs", 10, 45min, 2s, true, true, false},
        {"ended before the prompt would have gone", 10, 45min, 6min, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ask("POST", "/api/0/settings/away_prompt_minutes", std::to_string(c.setting));
        record_away(just_ended(c.length, c.ended_ago), c.back);
        if (c.timer) ask("POST", "/api/0/timer/start", R"({"label": "Writing"})");
        AwayWatch watch(address);
        watch.check();
        EXPECT_EQ(watch.prompt() != nullptr, c.asked);
        if (watch.prompt()) watch.prompt()->close();
        if (c.timer) ask("POST", "/api/0/timer/stop");
    }
    EXPECT_EQ(manual_entries().size(), 1u) << "the timer's entry only";
}

TEST_F(QtAwayPrompt, IgnoreStoresNothingARefusalIsShownAndUnansweredItGoesAway) {
    AwaySpan span = just_ended(30min);
    record_away(span);
    {
        AwayWatch watch(address);
        watch.check();
        ASSERT_NE(watch.prompt(), nullptr);
        EXPECT_TRUE(watch.prompt()->label_buttons().empty());
        ASSERT_TRUE(managed(watch.prompt()));
        click(watch.prompt()->ignore_button());
        ASSERT_TRUE(pump_until([&] { return watch.prompt() == nullptr; }, 5s));
        EXPECT_EQ(manual_entries(), Json::array());
    }

    // An entry over part of the span: the server refuses the answer, the prompt says why and
    // keeps what was typed; with the entry gone, the same answer is stored.
    span = just_ended(20min);
    record_away(span);
    add_entry("Lunch", nullptr, span.start + 5min, span.start + 10min);
    AwayWatch watch(address);
    watch.check();
    ov_qt::AwayPrompt* prompt = watch.prompt();
    ASSERT_NE(prompt, nullptr);
    EXPECT_FALSE(prompt->add_button()->isEnabled()) << "nothing typed yet";
    prompt->text_field()->setText("  Design review ");
    prompt->category_box()->setCurrentText("Work › Documents");
    prompt->add_button()->click();
    EXPECT_TRUE(prompt->error_text().contains("overlap")) << prompt->error_text().toStdString();
    EXPECT_EQ(watch.prompt(), prompt);
    EXPECT_EQ(prompt->text_field()->text(), "  Design review ");
    const Json lunch = manual_entries();
    ASSERT_EQ(lunch.size(), 1u);
    ask("DELETE", "/api/0/buckets/" + manual_bucket() + "/events/" + lunch[0]["id"].dump());
    prompt->add_button()->click();
    ASSERT_TRUE(pump_until([&] { return watch.prompt() == nullptr; }, 5s));
    const Json entries = manual_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["data"],
              Json({{"label", "Design review"}, {"category", Json::array({"Work", "Documents"})}}));
    EXPECT_DOUBLE_EQ(entries[0]["duration"].get<double>(), 20 * 60.0);

    // Unanswered, the prompt closes by itself and stores nothing. (A span that ended longer
    // ago than that is not asked about at all.)
    record_away(just_ended(15min, 0ms));
    AwayWatch brief(address, {.lifetime = 1s});
    brief.check();
    ASSERT_NE(brief.prompt(), nullptr);
    EXPECT_TRUE(pump_until([&] { return brief.prompt() == nullptr; }, 10s));
    EXPECT_EQ(manual_entries().size(), 1u);
}

// The real AFK watcher on xdotool input: idle past its timeout, then input; the prompt comes
// on its own poll and a label click names the span the watcher recorded.
TEST_F(QtAwayPrompt, AfterTheRealWatcherSawTheUserReturn) {
    // Queued heartbeats leave the watcher after 1 s instead of 5.
    std::ofstream(ov_core::config::config_file_path("ov-client"))
        << "[client-testing]\ncommit_interval = 1\n";
    const TimePoint yesterday = now_ms() - 24h;
    add_entry("Coffee", nullptr, yesterday, yesterday + 10min);
    const pid_t watcher =
        ov_testing::spawn({OV_WATCHER_AFK, "--testing", "--port", server.port_text(), "--timeout",
                           "2", "--poll-time", "0.5"});
    const auto newest_status = [&] {
        const auto answer = ov_testing::raw_exchange(
            server.port(),
            ov_testing::raw_request("GET", "/api/0/buckets/" + afk_bucket() + "/events?limit=1",
                                    server.port()));
        const Json events = Json::parse(answer.body, nullptr, false);
        return answer.status == 200 && events.is_array() && !events.empty()
                   ? events[0]["data"].value("status", "")
                   : std::string();
    };
    AwayWatch watch(address, {.poll = 200ms, .minimum_away = 2s});
    EXPECT_TRUE(pump_until([&] { return newest_status() == "afk"; }, 30s)) << "never away";
    EXPECT_EQ(watch.prompt(), nullptr) << "asked while still away";
    ov_testing::run_command({"xdotool", "mousemove_relative", "--", "5", "5"});
    ASSERT_TRUE(pump_until([&] { return watch.prompt() != nullptr; }, 30s));
    ov_qt::AwayPrompt* prompt = watch.prompt();
    ASSERT_TRUE(managed(prompt));
    EXPECT_EQ(focused(), std::make_pair(typing, typing)) << "the prompt took the focus";

    ASSERT_EQ(prompt->label_buttons().size(), 1u);
    click(prompt->label_buttons()[0]);
    ASSERT_TRUE(pump_until([&] { return watch.prompt() == nullptr; }, 5s));
    ::kill(watcher, SIGTERM);
    ov_testing::wait_child(watcher);

    const Json afk = ask("GET", "/api/0/buckets/" + afk_bucket() + "/events");
    const Json* away = nullptr;
    for (const Json& e : afk) {
        if (e["data"]["status"] == "afk") away = &e;
    }
    ASSERT_NE(away, nullptr) << afk;
    const Json entries = manual_entries();
    ASSERT_EQ(entries.size(), 2u) << entries;
    EXPECT_EQ(entries[0]["data"], Json({{"label", "Coffee"}}));
    EXPECT_EQ(ov_core::parse_iso8601(entries[0]["timestamp"].get<std::string>()).instant,
              ov_core::parse_iso8601((*away)["timestamp"].get<std::string>()).instant);
    EXPECT_NEAR(entries[0]["duration"].get<double>(), (*away)["duration"].get<double>(), 0.001);
}

}  // namespace test_away_prompt

namespace test_away_prompt {

// Beside the tray icon, wherever the panel is, and always whole on the screen.
TEST(AwayPromptPlace, BesideTheTrayIconOrAtTheLowerRight) {
    const QRect screen(0, 0, 1280, 800);
    const QSize size(300, 120);
    struct Case {
        const char* name;
        QRect anchor;
        QPoint expected;
    };
    const std::vector<Case> cases = {
        {"no icon position: lower right", QRect(), {1280 - 12 - 300, 800 - 12 - 120}},
        {"panel at the top right: below the icon", QRect(1240, 2, 24, 24), {964, 38}},
        {"panel at the bottom: above the icon", QRect(600, 774, 24, 24), {324, 774 - 12 - 120}},
        {"icon at the left edge: kept on the screen", QRect(0, 2, 24, 24), {12, 38}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ov_qt::prompt_position(size, c.anchor, screen), c.expected) << c.name;
    }
    // A screen that does not start at 0, 0 (the second of two).
    EXPECT_EQ(ov_qt::prompt_position(size, QRect(), QRect(1280, 0, 1920, 1080)),
              QPoint(1280 + 1920 - 12 - 300, 1080 - 12 - 120));
}

}  // namespace test_away_prompt
