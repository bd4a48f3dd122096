// The macOS script strategies against stand-ins for OSAKit and NSAppleScript.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ov_core/json.hpp"
#include "ov_watcher_window/lib.hpp"
#include "ov_watcher_window/macos_applescript.hpp"
#include "ov_watcher_window/macos_jxa.hpp"
#include "tests/support/temp_home.hpp"

namespace test_macos_scripts {

using namespace ov_watcher_window;
using macos_script::ErrorInfo;
using macos_script::ScriptResult;
using ov_core::Json;
namespace fs = std::filesystem;

// Builds a fixed error number and the given description into an ErrorInfo, with text empty by
// default. Jxa messages are built from the description, while AppleScript failures use text.
ErrorInfo error_info(const std::string& description, const std::string& text = "") {
    return ErrorInfo{
        .entries = {{"NSAppleScriptErrorNumber", "-2700"}, {"NSLocalizedDescription", description}},
        .text = text};
}

// The message of the error that `call` throws; no value when it throws none.
template <class Call>
std::optional<std::string> error_of(Call call) {
    // Only exceptions derived from std::exception are caught; anything else escapes and fails the
    // test.
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::nullopt;
}

// OSAKit: records the scripts it makes and every call on them, as "compile 0", "execute 0".
struct FakeOsa : macos_jxa::OsaApi {
    struct Made {
        std::string source;
        std::string language;
    };
    struct Script : macos_jxa::OsaScript {
        // The id is the script's creation index as text, so the first script made logs "compile 0"
        // and "execute 0".
        Script(FakeOsa& osa, std::size_t id) : osa(osa), id(std::to_string(id)) {}
        std::optional<ErrorInfo> compile() override {
            osa.calls.push_back("compile " + id);
            // The compile error is shared by all scripts; nullopt means the compilation succeeded.
            return osa.compile_error;
        }
        ScriptResult execute() override {
            osa.calls.push_back("execute " + id);
            // ScriptResult holds either the script's output text or an ErrorInfo; tests swap
            // osa.result between calls.
            return osa.result;
        }
        FakeOsa& osa;
        std::string id;
    };

    std::unique_ptr<macos_jxa::OsaScript> create_script(const std::string& source,
                                                        const std::string& language) override {
        made.push_back({source, language});
        // made.size() - 1 is the index of the entry just added, so ids count from 0.
        return std::make_unique<Script>(*this, made.size() - 1);
    }

    std::vector<Made> made;
    std::vector<std::string> calls;
    std::optional<ErrorInfo> compile_error;
    // By default the script returns valid JSON text with both keys.
    ScriptResult result = std::string(R"({"app": "Finder", "title": "Documents"})");
};

// NSAppleScript: records the sources it is given; every run answers with `result`.
struct FakeAppleScript : macos_applescript::AppleScriptApi {
    struct Script : macos_script::Script {
        explicit Script(FakeAppleScript& api) : api(api) {}
        ScriptResult execute() override {
            ++api.executions;
            return api.result;
        }
        FakeAppleScript& api;
    };

    std::unique_ptr<macos_script::Script> create_script(const std::string& source) override {
        sources.push_back(source);
        return std::make_unique<Script>(*this);
    }

    std::vector<std::string> sources;
    int executions = 0;
    // App name and title separated by one line feed, as the embedded script returns them.
    ScriptResult result = std::string("Finder\nDocuments");
};

class WindowMacosJxa : public ::testing::Test {
  protected:
    // Binary mode writes the line feeds byte for byte, so the expected sources match exactly.
    void write_script(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

    std::shared_ptr<FakeOsa> osa = std::make_shared<FakeOsa>();
    fs::path path = ov_testing::fresh_dir("jxa") / "printAppStatus.jxa";
    // The script file is not read on construction: the missing-file test builds this lookup before
    // any file exists.
    macos_jxa::JxaLookup lookup{osa, path};
};

TEST_F(WindowMacosJxa, DropsTheFirstLineOnlyWhenItBeginsWithAHash) {
    struct Case {
        const char* file;
        const char* compiled;
    };
    // A first line starting with '#' is dropped together with its line feed. A '#' on a later line
    // or after a space is kept. A lone hash line with no line feed compiles as an empty source.
    const Case cases[] = {
        {"#!/usr/bin/osascript -l JavaScript\nJSON.stringify({})\n", "JSON.stringify({})\n"},
        {"JSON.stringify({})\n", "JSON.stringify({})\n"},
        {"// first\n#second\nJSON.stringify({})", "// first\n#second\nJSON.stringify({})"},
        {" #!indented\nx", " #!indented\nx"},
        {"#!no line feed", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write_script(c.file);
        osa->made.clear();
        // A new lookup for each case, because a lookup reads and compiles only once and then keeps
        // the result.
        macos_jxa::JxaLookup fresh(osa, path);
        fresh.getInfo();
        ASSERT_EQ(osa->made.size(), 1u);
        EXPECT_EQ(osa->made[0].source, c.compiled);
        EXPECT_EQ(osa->made[0].language, "JavaScript");
    }
}

// The file is read and compiled at the first getInfo only; a later change on disk is ignored.
TEST_F(WindowMacosJxa, ReadsAndCompilesOnceThenOnlyExecutes) {
    write_script("JSON.stringify({app: 'Finder', title: 'Documents'})");
    EXPECT_EQ(lookup.getInfo(), (Json{{"app", "Finder"}, {"title", "Documents"}}));
    write_script("changed on disk");
    lookup.getInfo();
    EXPECT_EQ(osa->made.size(), 1u);
    EXPECT_EQ(osa->calls, (std::vector<std::string>{"compile 0", "execute 0", "execute 0"}));
}

TEST_F(WindowMacosJxa, AFailedCompilationIsNotRepeated) {
    write_script("JSON.stringify({");
    osa->compile_error = error_info("Error on line 1: SyntaxError: Unexpected end of script");
    // A compile failure yields "error compiling jxa script: " followed by the error's description.
    EXPECT_EQ(error_of([&] { lookup.getInfo(); }),
              "error compiling jxa script: Error on line 1: SyntaxError: Unexpected end of script");

    // Later lookups run the stored object: no second read (the file is gone), no compile.
    fs::remove(path);
    osa->result = error_info("Error: SyntaxError: Unexpected end of script");
    // Run errors carry the "jxa error: " prefix before the description. Both later calls only
    // execute the kept script.
    EXPECT_EQ(error_of([&] { lookup.getInfo(); }),
              "jxa error: Error: SyntaxError: Unexpected end of script");
    osa->result = std::string(R"({"app": "Finder", "title": ""})");
    EXPECT_EQ(lookup.getInfo(), (Json{{"app", "Finder"}, {"title", ""}}));
    EXPECT_EQ(osa->made.size(), 1u);
    EXPECT_EQ(osa->calls, (std::vector<std::string>{"compile 0", "execute 0", "execute 0"}));
}

// The output is parsed and returned as is: key order and the extra key survive, and the result is
// not checked for app or title.
TEST_F(WindowMacosJxa, ReturnsTheScriptsObjectUnchanged) {
    write_script("x");
    osa->result = std::string(R"({"title": "Inbox", "app": "Mail", "extra": [1, true]})");
    EXPECT_EQ(ov_core::to_json_text(lookup.getInfo()),
              R"({"title": "Inbox", "app": "Mail", "extra": [1, true]})");
}

TEST_F(WindowMacosJxa, RunErrorsAndResultsThatAreNoJson) {
    write_script("x");
    struct Case {
        ScriptResult result;
        std::string message_start;
    };
    const Case cases[] = {
        {error_info("Error: Error: Can't get object."),
         "jxa error: Error: Error: Can't get object."},
        {std::string("Finder"), "jxa script result is no valid JSON"},
        {std::string(R"({"app": "Finder")"), "jxa script result is no valid JSON"},
        {std::string(), "jxa script result is no valid JSON"},
    };
    // Only the start of each message is fixed. Output that is not JSON, including an empty string,
    // fails at parsing.
    for (const auto& c : cases) {
        osa->result = c.result;
        const auto message = error_of([&] { lookup.getInfo(); });
        ASSERT_TRUE(message.has_value());
        EXPECT_TRUE(message->starts_with(c.message_start)) << *message;
    }
}

TEST_F(WindowMacosJxa, AMissingScriptFileNamesItsPathAndIsTriedAgain) {
    // With no file, nothing is compiled or stored, and the message names the path.
    const auto message = error_of([&] { lookup.getInfo(); });
    ASSERT_TRUE(message.has_value());
    EXPECT_NE(message->find(path.string()), std::string::npos) << *message;
    EXPECT_TRUE(osa->made.empty());

    // Since nothing was stored, the next call reads the file again and succeeds.
    write_script("x");
    EXPECT_EQ(lookup.getInfo()["app"], "Finder");
}

TEST(WindowMacosAppleScript, EmbedsTheScriptTextLineByLine) {
    // Each line with its indent in spaces; lines 17 and 18 are one string literal.
    const std::pair<int, const char*> lines[] = {
        {0, ""},
        {0, "global frontApp, frontAppName, windowTitle"},
        {0, ""},
        {0, "set windowTitle to \"\""},
        {0, "tell application \"System Events\""},
        {4, "set frontApp to first application process whose frontmost is true"},
        {4, "set frontAppName to name of frontApp"},
        {4, "tell process frontAppName"},
        {8, "try"},
        {12, "tell (1st window whose value of attribute \"AXMain\" is true)"},
        {16, "set windowTitle to value of attribute \"AXTitle\""},
        {12, "end tell"},
        {8, "end try"},
        {4, "end tell"},
        {0, "end tell"},
        {0, ""},
        {0, "return frontAppName & \""},
        {0, "\" & windowTitle"},
    };
    std::string expected;
    // Each line gets its spaces of indent and a trailing line feed. The return line's string
    // literal spans a line break, so the script yields the app name and title separated by a line
    // feed.
    for (const auto& [indent, text] : lines) expected += std::string(indent, ' ') + text + "\n";
    EXPECT_EQ(macos_applescript::kScript, expected);

    auto api = std::make_shared<FakeAppleScript>();
    macos_applescript::AppleScriptLookup lookup(api);
    lookup.getInfo();
    lookup.getInfo();
    EXPECT_EQ(api->sources, std::vector<std::string>{expected});  // made once, then kept
    EXPECT_EQ(api->executions, 2);
}

// The output must split into exactly two parts at line feeds. The first part is the app and the
// second the title, either of which may be empty. Any other count fails with an empty message.
TEST(WindowMacosAppleScript, SplitsTheResultIntoExactlyTwoLines) {
    struct Case {
        const char* result;
        std::optional<Json> window;  // nullopt: fails with an empty message
    };
    const Case cases[] = {
        {"Finder\nDocuments", Json{{"app", "Finder"}, {"title", "Documents"}}},
        {"Finder\n", Json{{"app", "Finder"}, {"title", ""}}},  // no main window
        {"\nuntitled", Json{{"app", ""}, {"title", "untitled"}}},
        {"Terminal\nline one\nline two", std::nullopt},  // a title with a line feed
        {"Finder", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        auto api = std::make_shared<FakeAppleScript>();
        api->result = std::string(c.result);
        macos_applescript::AppleScriptLookup lookup(api);
        if (c.window) {
            EXPECT_EQ(ov_core::to_json_text(lookup.getInfo()), ov_core::to_json_text(*c.window));
        } else {
            EXPECT_EQ(error_of([&] { lookup.getInfo(); }), "");
        }
    }
}

// AppleScript failures throw ErrorInfo.text verbatim and ignore the description, unlike jxa.
TEST(WindowMacosAppleScript, FailsWithTheTextOfTheErrorInformation) {
    auto api = std::make_shared<FakeAppleScript>();
    const std::string text =
        "{\n    NSAppleScriptErrorMessage = \"System Events got an error: Access not allowed.\";\n"
        "    NSAppleScriptErrorNumber = \"-1719\";\n}";
    api->result = error_info("System Events got an error: Access not allowed.", text);
    macos_applescript::AppleScriptLookup lookup(api);
    EXPECT_EQ(error_of([&] { lookup.getInfo(); }), text);
}

TEST(WindowMacosLookup, DispatchesByStrategy) {
    auto osa = std::make_shared<FakeOsa>();
    osa->result = std::string(R"({"app": "from jxa", "title": "t"})");
    const auto dir = ov_testing::fresh_dir("jxa");
    std::ofstream(dir / "printAppStatus.jxa") << "x";
    macos_jxa::JxaLookup jxa(osa, dir / "printAppStatus.jxa");
    auto applescript_api = std::make_shared<FakeAppleScript>();
    applescript_api->result = std::string("from applescript\nt");
    macos_applescript::AppleScriptLookup applescript(applescript_api);

    struct Case {
        std::string strategy;
        std::string app_or_error;
        bool fails;
    };
    // Strategy names match exactly, so "JXA" is rejected. An unknown name throws "invalid strategy
    // '<name>'" before either script runs.
    const Case cases[] = {
        {"jxa", "from jxa", false},
        {"applescript", "from applescript", false},
        {"swift", "invalid strategy 'swift'", true},
        {"JXA", "invalid strategy 'JXA'", true},
        {"", "invalid strategy ''", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strategy);
        osa->calls.clear();
        applescript_api->executions = 0;
        if (c.fails) {
            EXPECT_EQ(
                error_of([&] { lib::get_current_window_macos(c.strategy, jxa, applescript); }),
                c.app_or_error);
            EXPECT_TRUE(osa->calls.empty());
            EXPECT_EQ(applescript_api->executions, 0);
        } else {
            EXPECT_EQ(lib::get_current_window_macos(c.strategy, jxa, applescript)["app"],
                      c.app_or_error);
        }
    }
}

// The AppleScript diagnostic prints one lookup as a JSON line. The jxa diagnostic prints one,
// announces the wait, sleeps 5 s through the injected function and prints a second. That function
// writes into the same stream, which fixes where the sleep falls in the output.
TEST(WindowMacosDiagnostics, PrintOneResultOrTwoResultsFiveSecondsApart) {
    int lookups = 0;
    const auto lookup = [&] {
        ++lookups;
        return Json{{"app", "Finder"}, {"title", "round " + std::to_string(lookups)}};
    };
    std::ostringstream out;
    macos_applescript::run_diagnostic(lookup, out);
    EXPECT_EQ(out.str(), "{\"app\": \"Finder\", \"title\": \"round 1\"}\n");

    lookups = 0;
    out.str("");
    macos_jxa::run_diagnostic(
        lookup, out, [&](std::chrono::seconds s) { out << "<slept " << s.count() << " s>"; });
    EXPECT_EQ(out.str(),
              "{\"app\": \"Finder\", \"title\": \"round 1\"}\n"
              "Waiting 5 seconds...\n"
              "<slept 5 s>{\"app\": \"Finder\", \"title\": \"round 2\"}\n");
}

}  // namespace test_macos_scripts
