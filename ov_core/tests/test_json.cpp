/*
 * Tests ov_core's JSON helpers built on nlohmann::json (Json): number text from format_float,
 * layout and ASCII-only string escaping from to_json_text, json_equal's comparison that ignores
 * member order, json_depth, and parse_json with its nesting limit and its errors naming numbers
 * outside the double range. Random tests check that format_float round-trips and uses the fewest
 * digits, measured with strtod and snprintf. Other random tests compare string escaping with
 * Json::dump using ensure_ascii. The deep-value test nests arrays two hundred thousand levels
 * deep, so writing, comparing and measuring depth must not recurse once per level.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "ov_core/json.hpp"

namespace test_json {

using ov_core::format_float;
using ov_core::Json;
using ov_core::json_equal;
using ov_core::to_json_text;

TEST(JsonText, FloatForms) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole values keep a trailing .0 so they read back as floats. Fixed notation covers
    // magnitudes from 1e-4 up to below 1e16, and exponent form is used outside that range. So 1e15
    // stays fixed, 1e16 becomes 1e+16, and 1.5e-05 falls below 1e-4 and uses the exponent.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.5, "1.5"},
        {10.0, "10.0"},
        {-3.0, "-3.0"},
        {2e-06, "2e-06"},
        {1.5e-05, "1.5e-05"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456789.125, "123456789.125"},
        {0.1, "0.1"},
        {1e100, "1e+100"},
        {-2.5e-300, "-2.5e-300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {NAN, "NaN"},
        {INFINITY, "Infinity"},
        {-INFINITY, "-Infinity"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

// Over many random doubles the text must read back to the same double, and no shorter digit
// string may do so (checked by stripping the last significant digit).
TEST(JsonText, FloatTextIsShortestRoundTrip) {
    // A fixed seed makes every run draw the same values, so a failure can be repeated.
    std::mt19937_64 rng(20261216);
    for (int i = 0; i < 100000; ++i) {
        double x;
        const std::uint64_t bits = rng();
        std::memcpy(&x, &bits, sizeof x);
        // Random bit patterns include NaN and infinities, which an equality round trip cannot
        // check, so they are skipped.
        if (!std::isfinite(x)) continue;
        // Every odd iteration replaces the raw bits with a 53-bit integer scaled down by 0 to 79
        // powers of two. This yields whole numbers and short decimals that random bits rarely
        // produce.
        if (i % 2) x = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80));
        const std::string text = format_float(x);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
        // Either fixed with ".", or exponent form with a sign and at least two digits.
        const auto e = text.find('e');
        if (e == std::string::npos) {
            ASSERT_NE(text.find('.'), std::string::npos) << text;
            const double magnitude = std::fabs(x);
            // Fixed form is allowed only for zero or for magnitudes in [1e-4, 1e16).
            ASSERT_TRUE(magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16)) << text;
        } else {
            ASSERT_TRUE(text[e + 1] == '+' || text[e + 1] == '-') << text;
            // text.size() - e - 2 counts the exponent digits after the e and its sign.
            ASSERT_GE(text.size() - e - 2, 2u) << text;
        }
        // The shortest form agrees with the C library's %.17g once shortened.
        char shorter[40];
        int digits = 1;
        // Finds the fewest significant digits whose %e text reads back to x. Seventeen always
        // suffice for a double, so the loop ends at a break.
        for (; digits <= 17; ++digits) {
            std::snprintf(shorter, sizeof shorter, "%.*e", digits - 1, x);
            if (std::strtod(shorter, nullptr) == x) break;
        }
        // With no e, find returns npos and substr keeps the whole text.
        std::string mantissa = text.substr(0, e);
        std::size_t significant = 0;
        bool leading = true;
        // Counts the digits after any leading zeros, so 0.00012345 counts 5 and -1.5 counts 2.
        for (char c : mantissa) {
            if (c < '0' || c > '9') continue;
            if (leading && c == '0') continue;
            leading = false;
            ++significant;
        }
        // Trailing zeros of a whole value ("100.0") are not significant digits.
        if (e == std::string::npos) {
            auto dot = mantissa.find('.');
            std::string whole = mantissa.substr(0, dot), frac = mantissa.substr(dot + 1);
            // For "100.0", four digits are counted; dropping the 0 after the dot and the two
            // trailing zeros of the whole part leaves 1, the same as %.0e needs.
            if (frac == "0") {
                significant -= 1;
                while (!whole.empty() && whole.back() == '0') {
                    whole.pop_back();
                    --significant;
                }
            }
        }
        ASSERT_EQ(significant, static_cast<std::size_t>(digits)) << text;
    }
}

TEST(JsonText, Layout) {
    Json v = Json::parse(R"({"b": [1, 2.0, true, null, "x"], "a": {"c": -7, "d": {}}, "e": []})");
    EXPECT_EQ(to_json_text(v),
              R"({"b": [1, 2.0, true, null, "x"], "a": {"c": -7, "d": {}}, "e": []})");
    // The largest uint64 is written in full as an integer, not through the float path.
    EXPECT_EQ(to_json_text(Json(18446744073709551615ull)), "18446744073709551615");
}

TEST(JsonText, StringEscapes) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x1f\x7f", R"("\u001f\u007f")"},
        {"caf\xc3\xa9", R"("caf\u00e9")"},
        {"\xe2\x80\x94", R"("\u2014")"},
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
        {"bad\xff\xfe"
         "end",
         R"("bad\ufffd\ufffdend")"},
        {"cut\xe2\x80", R"("cut\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is no character
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_text(Json(c.in)), c.out) << c.out;
}

// Our string form must match nlohmann's ensure_ascii escaping on valid UTF-8 of any code point.
TEST(JsonText, StringsMatchEnsureAsciiDump) {
    // A fixed seed keeps the generated strings the same on every run.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        std::u32string cps;
        for (int k = 0; k < 12; ++k) {
            char32_t cp;
            // Each of the four UTF-8 lengths is picked with equal odds, so multibyte characters
            // are common. Surrogate code points, which UTF-8 cannot hold, are replaced with 'x'.
            switch (rng() % 4) {
                case 0:
                    cp = rng() % 0x80;
                    break;
                case 1:
                    cp = 0x80 + rng() % 0x780;
                    break;
                case 2:
                    cp = 0x800 + rng() % 0xF800;
                    break;
                default:
                    cp = 0x10000 + rng() % 0x100000;
            }
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = 'x';
            cps += cp;
        }
        std::string utf8;
        // Encodes each code point by range into one to four bytes; for example, U+00E9 gives 0xC3
        // 0xA9.
        for (char32_t cp : cps) {
            if (cp < 0x80) {
                utf8 += static_cast<char>(cp);
            } else if (cp < 0x800) {
                utf8 += static_cast<char>(0xC0 | (cp >> 6));
                utf8 += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                utf8 += static_cast<char>(0xE0 | (cp >> 12));
                utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                utf8 += static_cast<char>(0xF0 | (cp >> 18));
                utf8 += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (cp & 0x3F));
            }
        }
        // dump(-1, ' ', true) gives compact output with ensure_ascii on, the reference form for
        // the escaping.
        ASSERT_EQ(to_json_text(Json(utf8)), Json(utf8).dump(-1, ' ', true));
    }
}

TEST(JsonEqual, IgnoresMemberOrderAtAnyDepth) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Objects compare as sets of keys with equal values at every depth, while arrays compare by
    // position. An extra member holding null still counts as a difference, 1 equals 1.0, and a
    // string never equals a number.
    const Case cases[] = {
        {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})", true},
        {R"({"x": {"a": [1, {"p": 1, "q": 2}], "b": 2}})",
         R"({"x": {"b": 2, "a": [1, {"q": 2, "p": 1}]}})", true},
        {R"({"a": [1, 2]})", R"({"a": [2, 1]})", false},  // list order matters
        {R"({"a": 1})", R"({"a": 1, "b": null})", false},
        {R"({"a": 1})", R"({"a": 1.0})", true},
        {R"({"a": "1"})", R"({"a": 1})", false},
        {R"({"a": {"b": 1}})", R"({"a": {"b": 2}})", false},
    };
    for (const auto& c : cases) {
        // Each case is checked both ways round, so the comparison must be symmetric.
        EXPECT_EQ(json_equal(Json::parse(c.a), Json::parse(c.b)), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(json_equal(Json::parse(c.b), Json::parse(c.a)), c.equal) << c.b << " vs " << c.a;
    }
}

// Text of `levels` arrays nested in one another around `inner`.
std::string nested(std::size_t levels, const std::string& inner = "") {
    // For example, nested(2, "1") gives "[[1]]".
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

// The writer, the comparison and the depth walk keep their own stacks: a value far deeper than
// the thread's stack allows for recursion is written, compared and measured.
TEST(JsonDeep, WriterComparisonAndDepthDoNotRecurse) {
    constexpr std::size_t kLevels = 200000;
    const Json deep = Json::parse(nested(kLevels, "1"));
    const Json also = Json::parse(nested(kLevels, "1"));
    const Json other = Json::parse(nested(kLevels, "2"));
    // The text must match exactly, with no spaces between adjacent brackets.
    EXPECT_EQ(to_json_text(deep), nested(kLevels, "1"));
    EXPECT_TRUE(json_equal(deep, also));
    EXPECT_FALSE(json_equal(deep, other));
    EXPECT_EQ(ov_core::json_depth(deep), kLevels);

    // Objects and mixed containers keep the text form.
    EXPECT_EQ(to_json_text(Json::parse(R"({"a": [1, {"b": {}, "c": []}, "x"], "d": null})")),
              R"({"a": [1, {"b": {}, "c": []}, "x"], "d": null})");
    struct Depth {
        const char* json;
        std::size_t depth;
    };
    // Depth counts containers: a scalar is 0, an empty array or object is 1, and {"a": [1, [2]]}
    // reaches 3 at the innermost array.
    const Depth depths[] = {{"1", 0}, {"[]", 1}, {"{}", 1}, {R"({"a": [1, [2]], "b": {}})", 3}};
    for (const auto& d : depths) EXPECT_EQ(ov_core::json_depth(Json::parse(d.json)), d.depth);
}

TEST(JsonParse, RefusesDeepNestingAndNamesOutOfRangeNumbers) {
    using ov_core::JsonLimitError;
    using ov_core::parse_json;
    // A limit of 8 accepts exactly 8 levels; the bad cases below show 9 levels are refused.
    EXPECT_EQ(parse_json(nested(8, "1"), 8), Json::parse(nested(8, "1")));
    // Object, object, array makes 3 levels, so limit 3 passes while limit 2 is refused below.
    EXPECT_EQ(parse_json(R"({"a": {"b": [1]}})", 3).size(), 1u);
    // Brackets inside texts are no nesting.
    EXPECT_EQ(parse_json(R"(["[[[[{{{{"])", 1)[0], "[[[[{{{{");
    // An escaped quote does not end the text; an escaped backslash before a quote does.
    EXPECT_EQ(parse_json(R"(["a\"[[", "b\\"])", 1).size(), 2u);
    EXPECT_THROW((void)parse_json(R"(["b\\", [[1]]])", 2), JsonLimitError);
    struct Bad {
        std::string text;
        std::size_t limit;
        std::string message_part;
    };
    // A number out of double range is reported at its JSON Pointer, built from keys and array
    // indices; a / in a key is written as ~1 and a ~ as ~0. A bare 1e400 is named by its own text.
    const Bad bad[] = {
        {nested(9, "1"), 8, "deeper than 8 levels"},
        {R"({"a": {"b": [1]}})", 2, "deeper than 2 levels"},
        // Refused as the parser reaches the limit, long before the text's end.
        {nested(1000000), 64, "deeper than 64 levels"},
        {"1e400", 64, "1e400"},
        {R"([{"duration": 1e400}])", 64, "at /0/duration"},
        {R"({"a": [1, [2], {"b": -1e999}]})", 64, "at /a/2/b"},
        {R"({"x/y~": 1e400})", 64, "at /x~1y~0"},
    };
    for (const auto& b : bad) {
        try {
            (void)parse_json(b.text, b.limit);
            ADD_FAILURE() << "accepted " << b.text.substr(0, 40);
        } catch (const JsonLimitError& e) {
            EXPECT_NE(std::string(e.what()).find(b.message_part), std::string::npos) << e.what();
        }
    }
    // Truncated text is an ordinary parse error, not a limit error.
    EXPECT_THROW((void)parse_json("[1, ", 8), Json::parse_error);
    // Nothing after a NUL byte may go unread, nor a NUL inside a text.
    for (const std::string_view text :
         {std::string_view("{\"a\": 1}\0garbage", 16), std::string_view("[\"a\0b\"]", 7),
          std::string_view("\0", 1)}) {
        // The sizes are given explicitly, so the NUL bytes are part of each view rather than its
        // end; the last case is a lone NUL.
        EXPECT_THROW((void)parse_json(text, 8), Json::parse_error) << text.size();
    }
}

}  // namespace test_json
