// Rules, categorize and tag.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ov_transform/classify.hpp"
#include "tests/support/events.hpp"

namespace test_classify {

using ov_transform::Category;
using ov_transform::CategoryRules;
using ov_transform::EventList;
using ov_transform::EventPtr;
using ov_transform::Json;
using ov_transform::Rule;

using ov_testing::event_with;

// Each case builds a Rule from a JSON definition, checks it against one event and prints its name
// on failure. Together the cases pin three things: only text values are searched, select_keys
// limits the search to the listed keys that exist, and an empty or missing pattern matches
// nothing.
TEST(ClassifyRule, MatchesBySearchOverSelectedTextValues) {
    struct Case {
        const char* name;
        Json definition;
        Json data;
        bool matches;
    };
    const Case cases[] = {
        {"search, not whole-text match", {{"regex", "fox"}}, {{"app", "Firefox"}}, true},
        {"case-sensitive by default", {{"regex", "firefox"}}, {{"app", "Firefox"}}, false},
        {"ignore_case", {{"regex", "firefox"}, {"ignore_case", true}}, {{"app", "Firefox"}}, true},
        {"ignore_case folds beyond ASCII",
         {{"regex", "\xc3\x84PFEL"}, {"ignore_case", true}},  // ÄPFEL
         {{"title", "\xc3\xa4pfel"}},                         // äpfel
         true},
        {"word class is Unicode-aware",
         {{"regex", "^\\w+$"}},
         {{"title",
           "Gr\xc3\xbc\xc3\x9f"
           "e"}},
         true},
        {"any value is searched",
         {{"regex", "Inbox"}},
         {{"app", "mail"}, {"title", "Inbox"}},
         true},
        {"select_keys: missing key gives no match",
         {{"regex", "Inbox"}, {"select_keys", {"app"}}},
         {{"title", "Inbox"}},
         false},
        {"select_keys: other keys not searched",
         {{"regex", "Inbox"}, {"select_keys", {"app"}}},
         {{"app", "mail"}, {"title", "Inbox"}},
         false},
        {"select_keys: any listed key",
         {{"regex", "mail"}, {"select_keys", {"title", "app"}}},
         {{"app", "mail"}, {"title", "Inbox"}},
         true},
        {"empty select_keys searches all",
         {{"regex", "Inbox"}, {"select_keys", Json::array()}},
         {{"title", "Inbox"}},
         true},
        {"number is not text", {{"regex", "42"}}, {{"count", 42}}, false},
        {"boolean is not text", {{"regex", "true"}}, {{"flag", true}}, false},
        {"list is not text", {{"regex", "a"}}, {{"tags", {"a"}}}, false},
        {"map is not text", {{"regex", "a"}}, {{"nested", {{"k", "a"}}}}, false},
        {"empty pattern never matches", {{"regex", ""}}, {{"title", "anything"}}, false},
        {"no pattern never matches", {{"select_keys", {"title"}}}, {{"title", "anything"}}, false},
        {"invalid UTF-8 in a value does not match",
         {{"regex", "."}},
         {{"title", std::string("\xff")}},
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Rule(c.definition).match(*event_with(c.data)), c.matches) << c.name;
    }
}

TEST(ClassifyRule, BadDefinitionsFail) {
    try {
        // A pattern that does not compile throws RegexError from the constructor, so FAIL is
        // reached only if it compiled.
        Rule rule(Json{{"regex", "(unclosed"}});
        FAIL() << "pattern compiled";
    } catch (const ov_transform::RegexError& e) {
        // The engine's own message.
        EXPECT_NE(std::string(e.what()).find("missing closing parenthesis"), std::string::npos)
            << e.what();
    }
    // Wrongly shaped definitions fail with TypeError: a non-text regex, select_keys given as one
    // string instead of a list, and a definition that is a list instead of a map.
    EXPECT_THROW(Rule(Json{{"regex", 5}}), ov_core::TypeError);
    EXPECT_THROW(Rule(Json{{"regex", "a"}, {"select_keys", "app"}}), ov_core::TypeError);
    EXPECT_THROW(Rule(Json::array()), ov_core::TypeError);
}

// Two rules at different depths under Work, one at top level and one with an empty category, so
// that both depth and rule order can be tested.
CategoryRules category_rules() {
    CategoryRules rules;
    const auto add = [&](Category category, const char* regex) {
        rules.emplace_back(std::move(category), Rule(Json{{"regex", regex}}));
    };
    add({"Work"}, "work");
    add({"Work", "Programming"}, "code");
    add({"Media"}, "media");
    add({}, "empty");
    return rules;
}

TEST(ClassifyCategorize, DeepestMatchWinsAndTiesGoToTheLaterRule) {
    struct Case {
        const char* title;
        Json category;
    };
    // "work media" matches Work and Media, both at depth 1, so the later rule (Media) wins; "code
    // media" matches Work/Programming at depth 2, which beats Media.
    const Case cases[] = {
        {"nothing here", {"Uncategorized"}},
        {"work", {"Work"}},
        {"work media", {"Media"}},
        {"media work", {"Media"}},  // the order of the rules decides, not of the text
        {"code media", {"Work", "Programming"}},
        {"empty", {"Uncategorized"}},  // an empty category never replaces the default
        {"empty work", {"Work"}},
    };
    EventList events;
    for (const Case& c : cases) events.push_back(event_with({{"title", c.title}}));

    const EventList result = ov_transform::categorize(events, category_rules());

    ASSERT_EQ(result.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        // categorize hands back the caller's own event pointers and writes $category into them.
        EXPECT_EQ(result[i], events[i]) << "not the caller's event";
        EXPECT_EQ(events[i]->data()["$category"], cases[i].category) << cases[i].title;
    }
}

// The first run writes $category Uncategorized. In the second run, the rule searching for
// "Uncategorized" must not see that written value, and the Plain rule, limited to the missing key
// x, matches nothing.
TEST(ClassifyCategorize, SecondRunReplacesAndDoesNotSearchTheWrittenList) {
    EventList events{event_with({{"title", "plain"}})};
    ov_transform::categorize(events, category_rules());
    ASSERT_EQ(events[0]->data()["$category"], Json({"Uncategorized"}));

    CategoryRules rules;
    rules.emplace_back(Category{"Hit"}, Rule(Json{{"regex", "Uncategorized"}}));
    rules.emplace_back(Category{"Plain"}, Rule(Json{{"regex", "plain"}, {"select_keys", {"x"}}}));
    ov_transform::categorize(events, rules);

    EXPECT_EQ(events[0]->data()["$category"], Json({"Uncategorized"}));
    // Only title and the replaced $category remain.
    EXPECT_EQ(events[0]->data().size(), 2u);
}

// Events holding the same data (copies of one another) come out holding the same categorized
// data, made once; an event whose data only looks alike, or that appears twice in the list, is
// categorized as if alone, and a copy kept aside is left as it was.
TEST(ClassifyCategorize, SharedDataIsCategorizedOnceAndStaysShared) {
    const EventPtr first = event_with({{"app", "Firefox"}});
    // A value copy taken before categorize, used to check that a copy kept aside is not changed.
    const ov_core::Event kept = *first;
    const EventPtr copy = std::make_shared<ov_core::Event>(*first);
    // Equal data but a separate object, so it is categorized on its own.
    const EventPtr alike = event_with({{"app", "Firefox"}});
    const EventPtr other = event_with({{"app", "Terminal"}});
    // other appears twice, and copy shares first's data, which exercises both the duplicate path
    // and the shared path.
    EventList events{first, other, copy, alike, other};
    CategoryRules rules;
    rules.emplace_back(Category{"Web"}, Rule(Json{{"regex", "fox"}}));

    ov_transform::categorize(events, rules);

    // After categorize, first and copy still hold one shared data object.
    EXPECT_TRUE(first->shares_data_with(*copy));
    // Read through const events: the non-const data() would take a copy to change.
    for (const EventPtr& e : {first, copy, alike}) {
        EXPECT_EQ(std::as_const(*e).data(), (Json{{"app", "Firefox"}, {"$category", {"Web"}}}));
    }
    EXPECT_EQ(std::as_const(*other).data(),
              (Json{{"app", "Terminal"}, {"$category", {"Uncategorized"}}}));
    EXPECT_EQ(kept.data(), (Json{{"app", "Firefox"}}));
}

TEST(ClassifyTag, ListsEveryMatchingTagInRuleOrder) {
    ov_transform::TagRules rules;
    rules.emplace_back("browser", Rule(Json{{"regex", "Firefox"}}));
    rules.emplace_back("never", Rule(Json{{"regex", "zzz"}}));
    rules.emplace_back("mail", Rule(Json{{"regex", "Inbox"}, {"select_keys", {"title"}}}));
    rules.emplace_back("browser", Rule(Json{{"regex", "fox"}}));
    EventList events{event_with({{"app", "Firefox"}, {"title", "Inbox"}}),
                     event_with({{"app", "Terminal"}})};

    const EventList result = ov_transform::tag(events, rules);

    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0], events[0]);
    // The browser tag appears twice, once for each matching rule, in rule order; "zzz" matches
    // nothing, so "never" is absent.
    EXPECT_EQ(events[0]->data()["$tags"], Json({"browser", "mail", "browser"}));
    // An event that no rule matches still gets $tags, as an empty list.
    EXPECT_EQ(events[1]->data()["$tags"], Json::array());
}

}  // namespace test_classify
