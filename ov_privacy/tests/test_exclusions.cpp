// Exclusion rules: what a window is recorded as, and rules that cannot be used.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ov_core/config.hpp"
#include "ov_privacy/exclusions.hpp"

namespace test_exclusions {

using ov_core::Json;
using ov_privacy::ExclusionError;
using ov_privacy::Exclusions;
using ov_privacy::Window;

const std::string X = "excluded";

// Each case parses its rules from JSON, applies them to one app and title, and compares the whole
// recorded Window, so a case that hides too much fails as surely as one that hides too little.
TEST(Exclusions, WhatAWindowIsRecordedAs) {
    struct Case {
        const char* name;
        const char* rules;
        Window window;
        Window recorded;
    };
    // Rules without a "hide" key show the default, Hide::title; matching ignores case unless
    // "case_sensitive" is true, even for letters beyond ASCII; and the last two cases show that
    // every matching rule is weighed, not just the first.
    const std::vector<Case> cases = {
        {"no rules: unchanged", "[]", {"KeePassXC", "Vault"}, {"KeePassXC", "Vault"}},
        {"app only, both hidden",
         R"([{"app": "KeePassXC|Bitwarden", "hide": "app_and_title"}])",
         {"Bitwarden", "My vault"},
         {X, X}},
        {"app only looks at the app, not at the title",
         R"([{"app": "KeePassXC", "hide": "app_and_title"}])",
         {"firefox", "KeePassXC - download"},
         {"firefox", "KeePassXC - download"}},
        {"title only hides the title by default",
         R"([{"title": "Private Browsing|Incognito"}])",
         {"firefox", "New tab - Private Browsing"},
         {"firefox", X}},
        {"title only, no match",
         R"([{"title": "Incognito"}])",
         {"firefox", "News"},
         {"firefox", "News"}},
        {"both given, both match",
         R"([{"app": "^firefox$", "title": "bank"}])",
         {"firefox", "My Bank - Login"},
         {"firefox", X}},
        {"both given, only the title matches",
         R"([{"app": "^firefox$", "title": "bank"}])",
         {"chromium", "My Bank - Login"},
         {"chromium", "My Bank - Login"}},
        {"both given, only the app matches",
         R"([{"app": "^firefox$", "title": "bank"}])",
         {"firefox", "News"},
         {"firefox", "News"}},
        {"case is ignored unless asked", R"([{"title": "BANK"}])", {"x", "my bank"}, {"x", X}},
        {"case-sensitive rule, other case",
         R"([{"title": "Bank", "case_sensitive": true}])",
         {"x", "my bank"},
         {"x", "my bank"}},
        {"case-sensitive rule, same case",
         R"([{"title": "Bank", "case_sensitive": true}])",
         {"x", "My Bank"},
         {"x", X}},
        {"case folds beyond ASCII",
         R"([{"title": "überweisung"}])",
         {"x", "ÜBERWEISUNG — Sparkasse"},
         {"x", X}},
        {"Unicode classes",
         R"([{"title": "^\\p{Cyrillic}+"}])",
         {"x", "Сбербанк Онлайн"},
         {"x", X}},
        {"a Unicode class does not match other scripts",
         R"([{"title": "^\\p{Cyrillic}+"}])",
         {"x", "Überblick"},
         {"x", "Überblick"}},
        {"the rule that hides most wins, whatever the order",
         R"([{"title": "vault"}, {"app": "KeePassXC", "hide": "app_and_title"}])",
         {"KeePassXC", "vault"},
         {X, X}},
        {"a later rule is still looked at",
         R"([{"app": "nothing"}, {"title": "Incognito"}])",
         {"chromium", "Incognito"},
         {"chromium", X}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every list here is valid, so a throw from from_json fails the test as an uncaught
        // exception; "test" only names the source in messages.
        const auto rules = Exclusions::from_json(Json::parse(c.rules), "test");
        // Window has a defaulted ==, so app and title must both agree; on a mismatch gtest prints
        // the case name given to SCOPED_TRACE.
        EXPECT_EQ(rules.apply(c.window.app, c.window.title), c.recorded);
    }
}

// A hidden window's event keeps nothing but its app and title; one no rule matches is left
// exactly as it was.
TEST(Exclusions, EventDataOfAHiddenWindowKeepsNoOtherMember) {
    // All three cases use the same two rules: a title rule that hides only the title, and an app
    // rule that hides both.
    const auto rules = Exclusions::from_json(
        Json::parse(R"([{"title": "bank"}, {"app": "KeePassXC", "hide": "app_and_title"}])"), "t");
    struct Case {
        Json window;
        Json recorded;
    };
    // First case: "Bank" matches "bank" with case ignored, so the url is dropped and only the app
    // and the hidden title remain. Second: the app rule hides both. Third: nothing matches, so the
    // event keeps its url and equals its input.
    const std::vector<Case> cases = {
        {{{"app", "firefox"}, {"title", "Bank"}, {"url", "https://bank.example/"}},
         {{"app", "firefox"}, {"title", X}}},
        {{{"app", "KeePassXC"}, {"title", "db"}}, {{"app", X}, {"title", X}}},
        {{{"app", "firefox"}, {"title", "News"}, {"url", "https://news.example/"}},
         {{"app", "firefox"}, {"title", "News"}, {"url", "https://news.example/"}}},
    };
    // Json equality covers the whole object, so any member left behind, such as the url, fails the
    // case; the input window is printed to tell the cases apart.
    for (const auto& c : cases) EXPECT_EQ(rules.apply(c.window), c.recorded) << c.window;
}

TEST(Exclusions, WithAddsTheOtherRules) {
    const auto file = Exclusions::from_json(Json::parse(R"([{"title": "bank"}])"), "file");
    const auto server = Exclusions::from_json(Json::parse(R"([{"app": "vault"}])"), "server");
    const auto both = file.with(server);
    // Two rules, one from each list: with() appends the lists and merges nothing.
    EXPECT_EQ(both.rules().size(), 2u);
    // The server's app rule has no "hide" key, so it hides only the title and the app "vault"
    // stays.
    EXPECT_EQ(both.apply("vault", "db"), (Window{"vault", X}));
    EXPECT_EQ(both.apply("x", "bank"), (Window{"x", X}));
}

// One model behind both forms: a rule written in TOML fails as the same rule in JSON does, with
// its source, its number and its key; a pattern's error carries PCRE2's message.
TEST(Exclusions, RulesThatCannotBeUsedAreNamedInBothForms) {
    struct Case {
        const char* name;
        const char* json;  // the second rule of a list
        const char* toml;  // the same, as the second table of the array
        const char* problem;
    };
    // Each broken rule is placed second, after a valid {"app": "ok"}, so every message must say
    // "rule 2": rules count from 1, and a good rule before does not mask the error.
    const std::vector<Case> cases = {
        {"bad pattern", R"({"title": "foo("})", R"(title = "foo(")",
         R"(rule 2: "title" pattern "foo(" does not compile: missing closing parenthesis at offset 4)"},
        {"bad app pattern", R"({"app": "[z-a]"})", R"(app = "[z-a]")",
         R"(rule 2: "app" pattern "[z-a]" does not compile: range out of order in character class at offset 3)"},
        {"unknown key", R"({"titel": "x"})", R"(titel = "x")", R"(rule 2: unknown key "titel")"},
        {"no pattern", R"({"hide": "title"})", R"(hide = "title")",
         R"(rule 2: needs an "app" or a "title" pattern)"},
        {"empty pattern", R"({"app": ""})", R"(app = "")", R"(rule 2: "app" must not be empty)"},
        {"pattern not a text", R"({"app": 3})", R"(app = 3)",
         R"(rule 2: "app" must be a text (a PCRE2 pattern), not 3)"},
        {"bad hide", R"({"app": "x", "hide": "all"})", R"(app = "x"
hide = "all")",
         R"(rule 2: "hide" must be "title" or "app_and_title", not "all")"},
        {"bad case_sensitive", R"({"app": "x", "case_sensitive": "yes"})", R"(app = "x"
case_sensitive = "yes")",
         R"(rule 2: "case_sensitive" must be true or false, not "yes")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string json = std::string(R"([{"app": "ok"}, )") + c.json + "]";
        try {
            Exclusions::from_json(Json::parse(json), "exclude_rules");
            // ADD_FAILURE records the failure but lets the loop go on to the TOML form and to the
            // next case.
            ADD_FAILURE() << "accepted " << json;
        } catch (const ExclusionError& e) {
            // A find result of 0 requires the message to start with the source and the problem;
            // text after them is allowed.
            EXPECT_EQ(std::string(e.what()).find(std::string("exclude_rules: ") + c.problem), 0u)
                << e.what();
        }
        // The same rule becomes the second table of [[s.exclude]] under section [s], the array of
        // tables a settings file gives.
        const std::string toml =
            std::string("[s]\n[[s.exclude]]\napp = \"ok\"\n[[s.exclude]]\n") + c.toml + "\n";
        const auto doc = ov_core::config::parse_toml(toml, "watcher.toml");
        try {
            // The message must begin with this source, not with the name "watcher.toml" that
            // parse_toml was given.
            Exclusions::from_toml(doc.at("s").at("exclude"), "watcher.toml: exclude");
            ADD_FAILURE() << "accepted " << toml;
        } catch (const ExclusionError& e) {
            EXPECT_EQ(
                std::string(e.what()).find(std::string("watcher.toml: exclude: ") + c.problem), 0u)
                << e.what();
        }
    }
}

// A value that is not a list of rules fails with the same message from TOML and from JSON; for a
// value that is no list at all, the description after "not " is left open by the prefix match.
TEST(Exclusions, ListsThatAreNoListsOfRules) {
    struct Case {
        const char* toml;  // the value of "exclude"
        const char* json;  // the same in JSON, where it has a form
        const char* problem;
    };
    const std::vector<Case> cases = {
        {"\"KeePassXC\"", "\"KeePassXC\"", "src: must be a list of rules, not "},
        {"[\"KeePassXC\"]", "[\"KeePassXC\"]",
         "src: rule 1: must be a rule with an \"app\" or a "
         "\"title\" pattern, not \"KeePassXC\""},
        {"[{ app = 1979-05-27 }]", nullptr, "src: rule 1: \"app\" cannot be a local date"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        const auto doc = ov_core::config::parse_toml(std::string("exclude = ") + c.toml, "t");
        try {
            Exclusions::from_toml(doc.at("exclude"), "src");
            ADD_FAILURE();
        } catch (const ExclusionError& e) {
            EXPECT_EQ(std::string(e.what()).find(c.problem), 0u) << e.what();
        }
        if (c.json == nullptr) continue;
        try {
            Exclusions::from_json(Json::parse(c.json), "src");
            ADD_FAILURE();
        } catch (const ExclusionError& e) {
            EXPECT_EQ(std::string(e.what()).find(c.problem), 0u) << e.what();
        }
    }
}

// Both forms of a TOML list (an array of tables, an inline array) give the same rules.
TEST(Exclusions, TomlRulesReadAsTheirJsonTwins) {
    // Section a writes the rules as an array of tables and section b as an inline array with a
    // comment inside; both must give the rules of the JSON twin.
    const auto doc = ov_core::config::parse_toml(R"(
[a]
[[a.exclude]]
app = "KeePassXC"
hide = "app_and_title"
[[a.exclude]]
title = "Private Browsing"
case_sensitive = true
[b]
exclude = [
    # comments may sit among the rules
    { app = "KeePassXC", hide = "app_and_title" },
    { title = "Private Browsing", case_sensitive = true },
]
)",
                                                 "t");
    const auto twin = Exclusions::from_json(Json::parse(R"([
        {"app": "KeePassXC", "hide": "app_and_title"},
        {"title": "Private Browsing", "case_sensitive": true}])"),
                                            "j");
    for (const char* section : {"a", "b"}) {
        SCOPED_TRACE(section);
        const auto rules = Exclusions::from_toml(doc.at(section).at("exclude"), section);
        // The windows cover the app rule, the case-sensitive title rule in its own case and in
        // another, and a window no rule matches; "private browsing" must stay because
        // case_sensitive = true was read from TOML.
        for (const Window& w : std::vector<Window>{{"KeePassXC", "db"},
                                                   {"firefox", "Private Browsing"},
                                                   {"firefox", "private browsing"},
                                                   {"firefox", "News"}}) {
            // Comparing with the twin's outcome, rather than with fixed windows, checks that TOML
            // and JSON read the same keys the same way.
            EXPECT_EQ(rules.apply(w.app, w.title), twin.apply(w.app, w.title)) << w.title;
        }
    }
}

}  // namespace test_exclusions
