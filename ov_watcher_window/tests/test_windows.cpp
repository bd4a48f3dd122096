/*
 * Tests WindowsLookup against a WindowsApi whose answers come from maps each test fills: the
 * foreground handle, titles and process ids per window, and WMI first-row values keyed by exact
 * query text. A lookup asks for the foreground window, its title and its process id, then asks WMI
 * for the process name. The tests check how missing answers become "unknown" while an empty title
 * stays empty, and the exact decimal query text. They also check that the WMI connection is made
 * on first lookup, made again after a failed connect and kept after a failed query, and the
 * diagnostic's output.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ov_watcher_window/windows.hpp"

namespace test_windows {

using namespace ov_watcher_window::windows;

// A desktop and a WMI that answer only the exact query texts they were given rows for.
class FakeWindows : public WindowsApi {
  public:
    // Zero unless a test sets it; with no titles or pids entry for the handle, both GetWindowText
    // and GetWindowThreadProcessId give nullopt.
    WindowHandle foreground = 0;
    std::map<WindowHandle, std::string> titles;
    std::map<WindowHandle, std::uint32_t> pids;
    // Keys must match the lookup's query character for character; any other text, such as a pid
    // written in hexadecimal, finds no row and gives nullopt.
    std::map<std::string, std::string> rows;                   // query text → first row's value
    // Recorded before query_error is checked, so failing queries are counted too.
    std::vector<std::pair<std::string, std::string>> queries;  // (query, property) as asked
    // Each connect_wmi call while this is positive uses up one failure and throws; connects counts
    // every attempt, failed ones included.
    int connect_failures = 0;
    int connects = 0;
    // When set, every query throws with this message; tests can set or reset it after the
    // connection exists, because Wmi reads it at each call.
    std::optional<std::string> query_error;

    WindowHandle GetForegroundWindow() override { return foreground; }
    std::optional<std::string> GetWindowText(WindowHandle window) override {
        if (const auto it = titles.find(window); it != titles.end()) return it->second;
        return std::nullopt;
    }
    std::optional<std::uint32_t> GetWindowThreadProcessId(WindowHandle window) override {
        if (const auto it = pids.find(window); it != pids.end()) return it->second;
        return std::nullopt;
    }
    // Counting before the failure check is what makes one failed and one successful attempt add up
    // to 2 in the retry test.
    std::unique_ptr<WmiConnection> connect_wmi() override {
        ++connects;
        if (connect_failures > 0) {
            --connect_failures;
            throw std::runtime_error("WMI unavailable");
        }
        return std::make_unique<Wmi>(*this);
    }

  private:
    // Holds a reference to its FakeWindows and reads rows and query_error at call time, so it must
    // not outlive that object.
    class Wmi : public WmiConnection {
      public:
        explicit Wmi(FakeWindows& windows) : windows_(windows) {}
        std::optional<std::string> first_row_property(const std::string& query,
                                                      const std::string& property) override {
            windows_.queries.emplace_back(query, property);
            if (windows_.query_error) throw std::runtime_error(*windows_.query_error);
            if (const auto it = windows_.rows.find(query); it != windows_.rows.end()) {
                return it->second;
            }
            return std::nullopt;
        }

      private:
        FakeWindows& windows_;
    };
};

// Builds the exact text the lookup is expected to send, with std::to_string giving the pid in
// decimal.
std::string name_query(std::uint32_t pid) {
    return "SELECT Name FROM Win32_Process WHERE ProcessId = " + std::to_string(pid);
}

// A foreground window 0x10 of process 4660 titled "Inbox – Mail", made by thunderbird.exe.
void show_mail(FakeWindows& windows) {
    windows.foreground = 0x10;
    windows.titles[0x10] = "Inbox – Mail";
    windows.pids[0x10] = 4660;
    windows.rows[name_query(4660)] = "thunderbird.exe";
}

TEST(WindowsLookup, MissingValuesBecomeUnknownButAnEmptyTitleStaysEmpty) {
    struct Case {
        const char* what;
        std::optional<std::string> title;
        std::optional<std::uint32_t> pid;
        std::optional<std::string> process_name;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"title and app", "Inbox – Mail", 4660, "thunderbird.exe",
         R"({"app":"thunderbird.exe","title":"Inbox – Mail"})"},
        {"empty title", "", 4660, "explorer.exe", R"({"app":"explorer.exe","title":""})"},
        {"process no longer in WMI", "Notes", 4660, std::nullopt,
         R"({"app":"unknown","title":"Notes"})"},
        {"no window at all", std::nullopt, std::nullopt, std::nullopt,
         R"({"app":"unknown","title":"unknown"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWindows windows;
        windows.foreground = 0x20;
        if (c.title) windows.titles[0x20] = *c.title;
        if (c.pid) windows.pids[0x20] = *c.pid;
        // Every case that has a process name also has a pid, so dereferencing c.pid here is safe
        // for the table as written.
        if (c.process_name) windows.rows[name_query(*c.pid)] = *c.process_name;
        WindowsLookup lookup(windows);
        EXPECT_EQ(lookup.get_current_window_windows().dump(), c.expected);
        // WMI is asked only when there is a process to ask about.
        EXPECT_EQ(windows.queries.size(), c.pid ? 1u : 0u);
    }
}

TEST(WindowsLookup, AsksWin32ProcessForTheWindowsProcessIdInDecimal) {
    FakeWindows windows;
    windows.pids[0x30] = 4294967295u;  // neither negative nor hexadecimal in the query
    windows.rows["SELECT Name FROM Win32_Process WHERE ProcessId = 4294967295"] = "app.exe";
    windows.rows["SELECT ExecutablePath FROM Win32_Process WHERE ProcessId = 4294967295"] =
        "C:\\Program Files\\App\\app.exe";
    WindowsLookup lookup(windows);
    EXPECT_EQ(lookup.get_app_name(0x30), "app.exe");
    EXPECT_EQ(lookup.get_app_path(0x30), "C:\\Program Files\\App\\app.exe");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"SELECT Name FROM Win32_Process WHERE ProcessId = 4294967295", "Name"},
        {"SELECT ExecutablePath FROM Win32_Process WHERE ProcessId = 4294967295", "ExecutablePath"},
    };
    // One query per call, in call order: each of get_app_name and get_app_path asks WMI for its
    // own property.
    EXPECT_EQ(windows.queries, expected);
    // A process WMI does not list has neither.
    windows.pids[0x40] = 12;
    EXPECT_EQ(lookup.get_app_name(0x40), std::nullopt);
    EXPECT_EQ(lookup.get_app_path(0x40), std::nullopt);
}

// With one connect failure queued, the first lookup's connect throws "WMI unavailable" and the
// lookup passes it on; the second lookup connects again and succeeds; the third reuses that
// connection, so connects ends at 2.
TEST(WindowsLookup, AFailedConnectionIsTriedAgainAtTheNextLookupThenKept) {
    FakeWindows windows;
    show_mail(windows);
    windows.connect_failures = 1;
    WindowsLookup lookup(windows);
    EXPECT_EQ(windows.connects, 0);  // made on first use, not before

    try {
        lookup.get_current_window_windows();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "WMI unavailable");
    }
    EXPECT_EQ(lookup.get_current_window_windows().dump(),
              R"({"app":"thunderbird.exe","title":"Inbox – Mail"})");
    EXPECT_EQ(lookup.get_current_window_windows()["app"], "thunderbird.exe");
    EXPECT_EQ(windows.connects, 2);
}

// The connection is made by the first lookup and its query then throws; after query_error is
// cleared the next lookup succeeds without connecting again, so connects stays 1.
TEST(WindowsLookup, AFailedQueryFailsTheLookupAndKeepsTheConnection) {
    FakeWindows windows;
    show_mail(windows);
    WindowsLookup lookup(windows);
    windows.query_error = "query failed";
    EXPECT_THROW(lookup.get_current_window_windows(), std::runtime_error);
    windows.query_error.reset();
    EXPECT_EQ(lookup.get_current_window_windows()["app"], "thunderbird.exe");
    EXPECT_EQ(windows.connects, 1);
}

// The title line comes before the app line, each ending in a newline.
TEST(WindowsLookup, DiagnosticPrintsTitleThenApp) {
    FakeWindows windows;
    show_mail(windows);
    WindowsLookup lookup(windows);
    std::ostringstream out;
    print_diagnostic(lookup, out);
    EXPECT_EQ(out.str(), "Title: Inbox – Mail\nApp: thunderbird.exe\n");
}

}  // namespace test_windows
