// Arbitrary rules over arbitrary titles and URLs: split_url_events, categorize, tag and the
// pattern replacement either work or refuse a pattern with RegexError.
//
// Input: one byte of flags, then a line of patterns separated by tabs, then one event per line
// (its text is the event's "title", "app" and "url").
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.hpp"
#include "ov_transform/classify.hpp"
#include "ov_transform/split_url_events.hpp"

namespace {

using ov_core::Event;
using ov_core::Json;

// Returns the pieces between separators as views into `text`, so the caller's text must outlive
// them. Empty text gives one empty piece, and a trailing separator gives a trailing empty piece:
// "a\tb\t" splits into "a", "b" and "".
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = text.find(separator);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ov_fuzz::check;
    // The static initialiser silences logging once per process, not on every input.
    static const bool quiet = (ov_fuzz::quiet_logging(), true);
    (void)quiet;
    // Empty input has no flags byte, so there is nothing to read.
    if (size == 0) return 0;
    const unsigned flags = data[0];
    std::string_view rest = ov_fuzz::text_of(data + 1, size - 1);
    const auto line_end = rest.find('\n');
    const std::string_view patterns = rest.substr(0, line_end);
    // Without a newline the events text is empty, yet the split below still yields one empty line
    // and so one event.
    rest = line_end == std::string_view::npos ? std::string_view{} : rest.substr(line_end + 1);

    ov_transform::CategoryRules categories;
    ov_transform::TagRules tags;
    int n = 0;
    // Every tab-separated pattern becomes a rule, the empty one included. Flag bit 0 sets
    // ignore_case. Bit 1 selects title and app, and bit 2 then overwrites that with an empty key
    // list.
    for (const auto pattern : split(patterns, '\t')) {
        Json definition{{"regex", std::string(pattern)}, {"ignore_case", (flags & 1u) != 0}};
        if (flags & 2u) definition["select_keys"] = Json::array({"title", "app"});
        if (flags & 4u) definition["select_keys"] = Json::array();
        try {
            ov_transform::Rule rule(definition);
            // Replacement runs only when the rule has a regex, with "" under bit 3 and "x"
            // otherwise.
            if (rule.regex()) {
                const std::string replaced =
                    rule.regex()->replace_all(rest, (flags & 8u) ? "" : "x");
                (void)replaced;
            }
            categories.push_back({{"C" + std::to_string(n), "Sub"}, rule});
            // Bit 4 adds a second, one-level category sharing the same rule and first name as the
            // two-level one.
            if (flags & 16u) categories.push_back({{"C" + std::to_string(n)}, rule});
            tags.push_back({"t" + std::to_string(n), rule});
        } catch (const ov_transform::RegexError&) {
        }
        // The counter advances even for a refused pattern, so names keep their pattern's position:
        // with patterns "a", "(" and "b", the rules are C0 and C2.
        ++n;
    }

    ov_transform::EventList events;
    for (const auto line : split(rest, '\n')) {
        const std::string text(line);
        events.push_back(
            std::make_shared<Event>(std::int64_t{1}, "2026-03-02T08:00:00Z", 60,
                                    Json{{"title", text}, {"app", text}, {"url", text}}));
    }
    // The splitting works on the list in place; afterwards each event must carry a string
    // "$domain" with none of '/', '?' or '#'.
    ov_transform::split_url_events(events);
    for (const auto& e : events) {
        const auto& d = e->data();
        const auto it = d.find("$domain");
        check(it != d.end() && it->is_string(), "every URL has a domain part");
        const auto& domain = it->get_ref<const std::string&>();
        check(domain.find_first_of("/?#") == std::string::npos, "a domain holds no delimiter");
    }
    // Even with no rules at all, each event must come back with a non-empty "$category" array.
    const auto categorized = ov_transform::categorize(events, categories);
    check(categorized.size() == events.size(), "categorize keeps every event");
    for (const auto& e : categorized) {
        const auto c = e->data().find("$category");
        check(c != e->data().end() && c->is_array() && !c->empty(), "every event has a category");
    }
    const auto tagged = ov_transform::tag(events, tags);
    check(tagged.size() == events.size(), "tag keeps every event");
    // Tags may be empty, but the "$tags" array must be present.
    for (const auto& e : tagged) {
        const auto t = e->data().find("$tags");
        check(t != e->data().end() && t->is_array(), "every event has its tags");
    }
    return 0;
}
