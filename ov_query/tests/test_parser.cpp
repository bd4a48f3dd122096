// The grammar's forms and the place every syntax and name error points at.
#include <gtest/gtest.h>

#include <string>

#include "ov_query/errors.hpp"
#include "ov_query/parser.hpp"
#include "ov_query/query.hpp"

namespace test_parser {

using ov_core::Json;
using ov_query::ErrorKind;
using ov_query::Node;
using ov_query::parse;
using ov_query::QueryError;

TEST(QueryParser, StatementsCommentsAndSeparators) {
    const auto program = parse(
        "# a comment line\n"
        "a = 1  # trailing comment\n"
        "b = 'x'; c = \"y\"\n"
        "\n"
        "return [a, b, c]\n");
    ASSERT_EQ(program.statements.size(), 4u);
    EXPECT_EQ(program.statements[0].target, "a");
    EXPECT_EQ(program.statements[2].target, "c");
    EXPECT_EQ(program.statements[2].pos.line, 3);
    EXPECT_EQ(program.statements[2].pos.column, 10);
    // A return statement carries no target, and its list keeps names as Name nodes rather than
    // resolving them.
    EXPECT_FALSE(program.statements[3].target);
    EXPECT_EQ(program.statements[3].expr.kind, Node::Kind::List);
    EXPECT_EQ(program.statements[3].expr.children[1].kind, Node::Kind::Name);
}

// Each text is parsed as the value after "return " and compared with the JSON it should give. The
// cases cover escapes, a surrogate pair joined into one character, raw r-strings that keep their
// backslashes, bare and quoted object keys, and trailing commas.
TEST(QueryParser, Literals) {
    struct Case {
        const char* text;
        Json value;
    };
    const Case cases[] = {
        {"null", Json()},
        {"true", true},
        {"false", false},
        {"42", 42},
        {"-7", -7},
        {"2.5", 2.5},
        {"1e3", 1000.0},
        {"-0.25E-2", -0.0025},
        {R"("tab\there \"q\" \\ \u00e9 \ud83d\ude00")",
         "tab\there \"q\" \\ \xC3\xA9 \xF0\x9F\x98\x80"},
        {R"('single \'quoted\'')", "single 'quoted'"},
        {R"(r"\d+\.\w")", "\\d+\\.\\w"},
        {"\"unicode as is: \xC3\xA9\"", "unicode as is: \xC3\xA9"},
        {"[1, [2, 3], {}]", Json::parse("[1, [2, 3], {}]")},
        {R"({"a": 1, b: [true,], 'c': null,})", Json::parse(R"({"a": 1, "b": [true], "c": null})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto program = parse(std::string("return ") + c.text);
        const Node& n = program.statements.at(0).expr;
        // Lists and objects are nodes whose leaves are literals: rebuild them for comparison.
        const std::function<Json(const Node&)> value = [&](const Node& node) -> Json {
            if (node.kind == Node::Kind::Literal) return node.literal;
            Json out = node.kind == Node::Kind::List ? Json::array() : Json::object();
            for (std::size_t i = 0; i < node.children.size(); ++i) {
                if (node.kind == Node::Kind::List) {
                    out.push_back(value(node.children[i]));
                } else {
                    out[node.keys[i]] = value(node.children[i]);
                }
            }
            return out;
        };
        EXPECT_EQ(value(n), c.value);
        // JSON equality treats 1000 and 1000.0 alike, so only this type check shows that 1e3 stays
        // a float and 42 stays an integer.
        if (n.kind == Node::Kind::Literal) {
            EXPECT_EQ(n.literal.type(), c.value.type());
        }
    }
}

TEST(QueryParser, ExpressionsRunOverLinesInsideBrackets) {
    const auto program = parse(
        "x = f(\n"
        "  a,   # first\n"
        "  [1,\n"
        "   2],\n"
        "  {\"k\":\n"
        "     3})\n"
        "return x");
    ASSERT_EQ(program.statements.size(), 2u);
    const Node& call = program.statements[0].expr;
    EXPECT_EQ(call.kind, Node::Kind::Call);
    EXPECT_EQ(call.name, "f");
    ASSERT_EQ(call.children.size(), 3u);
    EXPECT_EQ(call.children[1].pos.line, 3);
    EXPECT_EQ(call.children[1].pos.column, 3);
    EXPECT_EQ(call.children[2].children[0].pos.line, 6);
}

TEST(QueryParser, ErrorsNameLineAndColumn) {
    struct Case {
        std::string text;
        ErrorKind kind;
        int line;
        int column;
        const char* message_part;
    };
    const Case cases[] = {
        {"return 1 2", ErrorKind::Syntax, 1, 10, "expected the end of the statement"},
        {"x = \nreturn x", ErrorKind::Syntax, 1, 5, "expected a value, found the end of the line"},
        {"a = 1\nb = 2", ErrorKind::Syntax, 2, 6, "the query has no result"},
        {"", ErrorKind::Syntax, 1, 1, "the query has no result"},
        {"return f(1,\n  2", ErrorKind::Syntax, 2, 4, "expected ')' after the arguments of f"},
        {"return [1, 2", ErrorKind::Syntax, 1, 13, "expected ']' to close the list"},
        {"return \"abc", ErrorKind::Syntax, 1, 8, "unterminated text"},
        {"return 'a\nb'", ErrorKind::Syntax, 1, 8, "unterminated text"},
        {"return 'a\\qb'", ErrorKind::Syntax, 1, 10, "unknown escape '\\q'"},
        {"return '\\u12'", ErrorKind::Syntax, 1, 9, "four hex digits"},
        {"return 1\nx = 2", ErrorKind::Syntax, 2, 1, "nothing may follow the 'return'"},
        {"return @", ErrorKind::Syntax, 1, 8, "unexpected character '@'"},
        {"true = 1\nreturn true", ErrorKind::Syntax, 1, 1, "'true' cannot be assigned"},
        {"x 1\nreturn x", ErrorKind::Syntax, 1, 3, "expected '=' after the name being assigned"},
        {"return {1: 2}", ErrorKind::Syntax, 1, 9, "an object key must be a text or a name"},
        {"return {\"a\" 2}", ErrorKind::Syntax, 1, 13, "expected ':' after an object key"},
        {"return 12abc", ErrorKind::Syntax, 1, 8, "a number runs into a name"},
        {"return 1.", ErrorKind::Syntax, 1, 8, "a digit must follow the decimal point"},
        {"return 1e999", ErrorKind::Syntax, 1, 8, "number out of range"},
        {"x = return 1", ErrorKind::Syntax, 1, 5, "'return' must start a statement"},
        {"1 = x", ErrorKind::Syntax, 1, 1, "a statement starts with a name"},
        // Columns count characters: the two-byte é is one column.
        {"x = '\xC3\xA9' ?", ErrorKind::Syntax, 1, 9, "unexpected character '?'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse(c.text);
            // Reached only if parse accepted the text.
            ADD_FAILURE() << "parsed";
        } catch (const QueryError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.line(), c.line);
            EXPECT_EQ(e.column(), c.column);
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
            EXPECT_TRUE(std::string(e.what()).starts_with("Line " + std::to_string(c.line) +
                                                          ", column " + std::to_string(c.column)))
                << e.what();
        }
    }
}

// The second argument to parse caps the nesting depth: ten levels pass and eleven fail with a
// Limit error. "return " is seven characters, so the first '[' sits at column 8 and the eleventh,
// which crosses the limit, at column 18.
TEST(QueryParser, NestingDepthIsLimited) {
    const auto nested = [](int depth) {
        return "return " + std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_NO_THROW(parse(nested(10), 10));
    try {
        parse(nested(11), 10);
        ADD_FAILURE() << "parsed";
    } catch (const QueryError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Limit);
        EXPECT_EQ(e.column(), 8 + 10);
    }
    // Calls nest as deeply as lists do.
    std::string calls = "return ";
    // Eleven nested "f(" calls exceed the same limit of ten.
    for (int i = 0; i < 11; ++i) calls += "f(";
    calls += std::string(11, ')');
    EXPECT_THROW(parse(calls, 10), QueryError);
}

TEST(QueryCheck, NamesFunctionsAndArgumentCountsBeforeAnyRead) {
    struct Case {
        const char* text;
        ErrorKind kind;
        int line;
        int column;
        const char* message;
    };
    const Case cases[] = {
        {"return x", ErrorKind::Name, 1, 8, "Line 1, column 8: unknown name 'x'"},
        {"x = y\ny = 1\nreturn x", ErrorKind::Name, 1, 5, "unknown name 'y'"},
        {"return nosuch(1)", ErrorKind::Name, 1, 8, "unknown function 'nosuch'"},
        {"return flood", ErrorKind::Name, 1, 8, "'flood' is a function: call it with ()"},
        {"e = []\nreturn sort_by_duration(e, 1)", ErrorKind::Argument, 2, 8,
         "Line 2, column 8, in sort_by_duration: takes 1 argument, got 2"},
        {"return flood()", ErrorKind::Argument, 1, 8, "flood: takes 1 to 2 arguments, got 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            ov_query::Query query(c.text, {});
            ADD_FAILURE() << "accepted";
        } catch (const QueryError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.line(), c.line);
            EXPECT_EQ(e.column(), c.column);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// max_text_bytes counts every byte of the text, comments included. "return 1 # padding." is 19
// bytes and passes, while one more dot makes 20 and fails. This error has no position, so its
// message has no "Line" prefix.
TEST(QueryCheck, TextSizeIsLimited) {
    ov_query::Limits limits;
    limits.max_text_bytes = 19;
    EXPECT_NO_THROW(ov_query::Query("return 1 # padding.", limits));
    try {
        ov_query::Query("return 1 # padding..", limits);
        ADD_FAILURE() << "accepted";
    } catch (const QueryError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Limit);
        EXPECT_STREQ(e.what(), "The query text is 20 bytes long, more than the limit of 19");
    }
}

}  // namespace test_parser
