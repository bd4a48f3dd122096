/*
 * Turns query text into a Program. The Lexer cuts the text into names, numbers, texts, punctuation
 * and statement-ending line breaks. The Parser pulls one token at a time from it, always holding
 * the next one in cur_, and builds statements by recursive descent. Expressions have no operators:
 * a value is a literal, a name, a call, a list or an object, and calls, lists and objects nest.
 * Every malformed input ends in a QueryError carrying the line and column at fault; too deep
 * nesting is a Limit error, everything else a Syntax error.
 */
#include "ov_query/parser.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "ov_query/errors.hpp"

namespace ov_query {

namespace {

using ov_core::Json;

// Kinds of token; End is also what a default Token holds, so a token made at the end of the text
// needs nothing more set.
enum class Tok { Name, Number, String, Punct, Newline, End };

struct Token {
    Tok kind = Tok::End;
    std::string text;  // names, punctuation; the decoded value of strings
    // Set only for Number tokens: a whole number as std::int64_t, and anything with a point or
    // exponent, or too large for that, as a double.
    Json number;
    // Where the token starts, used in error messages and copied into the tree's nodes.
    Position pos;
};

[[noreturn]] void syntax_error(Position pos, const std::string& what) {
    throw QueryError(ErrorKind::Syntax, pos.line, pos.column, "", what);
}

// Names are ASCII only: a letter or underscore first, then letters, digits or underscores, so any
// other byte outside a text is an unexpected character.
bool name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool name_char(char c) {
    return name_start(c) || (c >= '0' && c <= '9');
}
bool digit(char c) {
    return c >= '0' && c <= '9';
}

// Encodes a code point in one to four UTF-8 bytes chosen by its range; for example 0xE9 is below
// 0x800 and becomes 0xC3 (0xC0 | 3) then 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Splits the text into tokens. A line break ends a statement only outside brackets, so an
// expression may run over several lines.
class Lexer {
  public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // Returns the next token, or an End token once the text is used up; blanks and comments are
    // skipped first, so pos is taken at the token's first character.
    Token next() {
        skip_blanks();
        Token t;
        t.pos = pos_;
        if (i_ >= text_.size()) return t;
        const char c = text_[i_];
        // Reached only outside brackets, since skip_blanks eats line breaks while depth_ is above
        // zero.
        if (c == '\n') {
            advance();
            t.kind = Tok::Newline;
            return t;
        }
        if (c == '"' || c == '\'') return string_token(t, false);
        // An r right before a quote opens a raw text, in which backslashes are kept as written; an
        // r alone or before any other character starts a name.
        if (c == 'r' && i_ + 1 < text_.size() && (text_[i_ + 1] == '"' || text_[i_ + 1] == '\'')) {
            advance();
            return string_token(t, true);
        }
        if (name_start(c)) {
            t.kind = Tok::Name;
            while (i_ < text_.size() && name_char(text_[i_])) t.text += advance();
            return t;
        }
        // A minus sign belongs to the number only when a digit follows at once: '-5' is one token,
        // while '-' before anything else is an unexpected character.
        if (digit(c) || (c == '-' && i_ + 1 < text_.size() && digit(text_[i_ + 1]))) {
            return number_token(t);
        }
        if (std::string_view("()[]{},:;=").find(c) != std::string_view::npos) {
            t.kind = Tok::Punct;
            t.text = advance();
            // All three kinds of bracket count toward one depth, with no check that they match; a
            // stray closer leaves depth_ at zero and the parser reports it.
            if (c == '(' || c == '[' || c == '{') ++depth_;
            if ((c == ')' || c == ']' || c == '}') && depth_ > 0) --depth_;
            return t;
        }
        syntax_error(pos_, std::string("unexpected character '") + c + "'");
    }

  private:
    // Moves one byte forward and keeps pos_ on the next character: a newline starts a new line at
    // column 1, and UTF-8 continuation bytes (10xxxxxx) leave the column alone.
    char advance() {
        const char c = text_[i_++];
        if (c == '\n') {
            ++pos_.line;
            pos_.column = 1;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++pos_.column;  // columns count characters, not UTF-8 bytes
        }
        return c;
    }

    void skip_blanks() {
        // Skips blanks and '#' comments; a comment stops before its line break, so a comment at
        // the end of a line does not swallow the end of the statement.
        while (i_ < text_.size()) {
            const char c = text_[i_];
            // Inside brackets a line break counts as space, which is what lets an argument list
            // run over several lines.
            if (c == ' ' || c == '\t' || c == '\r' || (c == '\n' && depth_ > 0)) {
                advance();
            } else if (c == '#') {
                while (i_ < text_.size() && text_[i_] != '\n') advance();
            } else {
                break;
            }
        }
    }

    // Reads a text after its opening quote into t.text, decoded; it ends at the same quote that
    // opened it and may not cross a line break. In a raw text every byte, backslash included, is
    // kept, so a raw text cannot hold its own quote.
    Token& string_token(Token& t, bool raw) {
        const char quote = advance();
        t.kind = Tok::String;
        while (true) {
            if (i_ >= text_.size() || text_[i_] == '\n') syntax_error(t.pos, "unterminated text");
            // The position of the character about to be read, so an error in an escape points at
            // its backslash.
            const Position here = pos_;
            const char c = advance();
            if (c == quote) return t;
            if (c != '\\' || raw) {
                t.text += c;
                continue;
            }
            if (i_ >= text_.size()) syntax_error(t.pos, "unterminated text");
            const char e = advance();
            switch (e) {
                case 'n':
                    t.text += '\n';
                    break;
                case 't':
                    t.text += '\t';
                    break;
                case 'r':
                    t.text += '\r';
                    break;
                case 'b':
                    t.text += '\b';
                    break;
                case 'f':
                    t.text += '\f';
                    break;
                case '/':
                    t.text += '/';
                    break;
                case '\\':
                    t.text += '\\';
                    break;
                case '"':
                    t.text += '"';
                    break;
                case '\'':
                    t.text += '\'';
                    break;
                case 'u': {
                    std::uint32_t cp = hex4(here);
                    if (cp >= 0xD800 && cp < 0xDC00 && i_ + 1 < text_.size() && text_[i_] == '\\' &&
                        text_[i_ + 1] == 'u') {
                        advance();
                        advance();
                        const std::uint32_t low = hex4(here);
                        // The second escape must be a low surrogate, 0xDC00 to 0xDFFF, or the pair
                        // is refused.
                        if (low < 0xDC00 || low > 0xDFFF) syntax_error(here, "bad surrogate pair");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                        syntax_error(here, "lone surrogate in \\u escape");
                    }
                    append_utf8(t.text, cp);
                    break;
                }
                default:
                    syntax_error(here, std::string("unknown escape '\\") + e +
                                           "' (write \\\\ for a backslash, or use r\"...\")");
            }
        }
    }

    // Reads exactly four hex digits of either case, most significant first, so '00e9' gives 0xE9;
    // a short or non-hex sequence fails at `at`, the escape's start.
    std::uint32_t hex4(Position at) {
        std::uint32_t value = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= text_.size()) syntax_error(at, "\\u needs four hex digits");
            const char h = advance();
            value <<= 4;
            if (h >= '0' && h <= '9') {
                value |= static_cast<std::uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                value |= static_cast<std::uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                value |= static_cast<std::uint32_t>(h - 'A' + 10);
            } else {
                syntax_error(at, "\\u needs four hex digits");
            }
        }
        return value;
    }

    // Collects an optional minus, digits, an optional fraction and an optional exponent into s,
    // refusing a point or exponent mark with no digit after it ('1.' or '2e+') and a number run
    // into a name ('3rd').
    Token& number_token(Token& t) {
        t.kind = Tok::Number;
        std::string s;
        bool whole = true;
        if (text_[i_] == '-') s += advance();
        while (i_ < text_.size() && digit(text_[i_])) s += advance();
        if (i_ < text_.size() && text_[i_] == '.') {
            whole = false;
            s += advance();
            if (i_ >= text_.size() || !digit(text_[i_]))
                syntax_error(t.pos, "a digit must follow the decimal point");
            while (i_ < text_.size() && digit(text_[i_])) s += advance();
        }
        if (i_ < text_.size() && (text_[i_] == 'e' || text_[i_] == 'E')) {
            whole = false;
            s += advance();
            if (i_ < text_.size() && (text_[i_] == '+' || text_[i_] == '-')) s += advance();
            if (i_ >= text_.size() || !digit(text_[i_]))
                syntax_error(t.pos, "a digit must follow the exponent mark");
            while (i_ < text_.size() && digit(text_[i_])) s += advance();
        }
        if (i_ < text_.size() && name_char(text_[i_]))
            syntax_error(t.pos, "a number runs into a name");
        // Whole numbers become std::int64_t when they fit; one that overflows, such as
        // 9223372036854775808, falls through to strtod and becomes a double.
        if (whole) {
            std::int64_t v = 0;
            const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
            if (ec == std::errc() && end == s.data() + s.size()) {
                t.number = v;
                return t;
            }
        }
        const double d = std::strtod(s.c_str(), nullptr);
        // strtod gives infinity for exponents past the double range, such as 1e999; that is
        // refused rather than stored.
        if (!std::isfinite(d)) syntax_error(t.pos, "number out of range: " + s);
        t.number = d;
        return t;
    }

    std::string_view text_;
    std::size_t i_ = 0;
    Position pos_;
    // Brackets opened and not yet closed; skip_blanks reads it to decide whether a line break is
    // only space.
    int depth_ = 0;
};

class Parser {
  public:
    // Reads the first token at once, so cur_ always holds the token being looked at.
    Parser(std::string_view text, int max_depth) : lexer_(text), max_depth_(max_depth) { shift(); }

    // Statements are split by ';' or line breaks, any number of which may come between or around
    // them. Exactly one return is required and it must come last: the flag records it, and any
    // token after it is refused.
    Program program() {
        Program out;
        bool returned = false;
        while (true) {
            while (is_punct(";") || cur_.kind == Tok::Newline) shift();
            if (cur_.kind == Tok::End) break;
            if (returned) syntax_error(cur_.pos, "nothing may follow the 'return' statement");
            out.statements.push_back(statement());
            // A statement without a target is the return statement.
            returned = !out.statements.back().target;
            // Two statements on one line need a ';' between them: 'a = x b = y' fails here at 'b'.
            if (cur_.kind != Tok::End && cur_.kind != Tok::Newline && !is_punct(";")) {
                syntax_error(cur_.pos, "expected the end of the statement, found " + describe());
            }
        }
        if (!returned) {
            syntax_error(cur_.pos, "the query has no result: end it with 'return <value>'");
        }
        return out;
    }

  private:
    void shift() { cur_ = lexer_.next(); }
    bool is_punct(std::string_view p) const { return cur_.kind == Tok::Punct && cur_.text == p; }

    // Names the current token for error messages; names and punctuation are quoted back, texts and
    // numbers only by their kind.
    std::string describe() const {
        switch (cur_.kind) {
            case Tok::Name:
                return "'" + cur_.text + "'";
            case Tok::Number:
                return "a number";
            case Tok::String:
                return "a text";
            case Tok::Punct:
                return "'" + cur_.text + "'";
            case Tok::Newline:
                return "the end of the line";
            case Tok::End:
                return "the end of the query";
        }
        return "?";
    }

    // Consumes the punctuation p or fails with the context naming where it was wanted, such as
    // "expected ')' after the arguments of f, found the end of the query".
    void expect(std::string_view p, std::string_view context) {
        if (!is_punct(p)) {
            syntax_error(cur_.pos, "expected '" + std::string(p) + "' " + std::string(context) +
                                       ", found " + describe());
        }
        shift();
    }

    // Words that stand for a literal or start the result; they can be read but never assigned.
    static bool reserved(const std::string& name) {
        return name == "return" || name == "null" || name == "true" || name == "false";
    }

    // A statement is either 'return <expression>' or '<name> = <expression>'.
    Statement statement() {
        Statement s;
        s.pos = cur_.pos;
        if (cur_.kind != Tok::Name) {
            syntax_error(cur_.pos, "a statement starts with a name or 'return', not " + describe());
        }
        if (cur_.text == "return") {
            shift();
            s.expr = expression(0);
            return s;
        }
        if (reserved(cur_.text)) syntax_error(cur_.pos, "'" + cur_.text + "' cannot be assigned");
        s.target = cur_.text;
        shift();
        expect("=", "after the name being assigned");
        s.expr = expression(0);
        return s;
    }

    // Lists, objects and calls open a level; more than max_depth_ levels are refused, which
    // also bounds the recursion of the parser and the evaluator.
    void enter(int depth, Position pos) const {
        // depth counts the levels already open around this one, starting at 0, so with a max_depth
        // of 64 the levels at depths 0 to 63 are allowed and a 65th nested bracket is refused.
        // Names and literals open no level and are never refused.
        if (depth >= max_depth_) {
            throw QueryError(ErrorKind::Limit, pos.line, pos.column, "",
                             "brackets nest deeper than " + std::to_string(max_depth_) + " levels");
        }
    }

    // Reads one value at the given nesting depth; with no operators, the first token alone decides
    // the kind of node.
    Node expression(int depth) {
        Node n;
        n.pos = cur_.pos;
        switch (cur_.kind) {
            case Tok::Number:
                n.literal = cur_.number;
                shift();
                return n;
            case Tok::String:
                n.literal = std::move(cur_.text);
                shift();
                return n;
            case Tok::Name: {
                const std::string name = cur_.text;
                shift();
                // null, true and false are literals wherever they appear, never names.
                if (name == "null" || name == "true" || name == "false") {
                    n.literal = name == "null" ? Json() : Json(name == "true");
                    return n;
                }
                if (name == "return") syntax_error(n.pos, "'return' must start a statement");
                n.name = name;
                // A name followed by '(' is a call, otherwise a read of a variable; whether either
                // exists is checked later, not here.
                if (!is_punct("(")) {
                    n.kind = Node::Kind::Name;
                    return n;
                }
                n.kind = Node::Kind::Call;
                enter(depth, n.pos);
                shift();
                items(n, ")", depth, "after the arguments of " + name);
                return n;
            }
            case Tok::Punct:
                if (is_punct("[")) {
                    n.kind = Node::Kind::List;
                    enter(depth, n.pos);
                    shift();
                    items(n, "]", depth, "to close the list");
                    return n;
                }
                if (is_punct("{")) {
                    n.kind = Node::Kind::Object;
                    enter(depth, n.pos);
                    shift();
                    members(n, depth);
                    return n;
                }
                break;
            default:
                break;
        }
        syntax_error(cur_.pos, "expected a value, found " + describe());
    }

    // Comma-separated expressions up to `close`; a trailing comma is allowed.
    void items(Node& n, std::string_view close, int depth, const std::string& context) {
        while (!is_punct(close)) {
            // Children sit one level deeper than the node holding them, which is how the depth
            // limit sees nesting.
            n.children.push_back(expression(depth + 1));
            // Without a comma the closer must come next, so '[1 2]' fails in expect with "found a
            // number".
            if (!is_punct(",")) break;
            shift();
        }
        expect(close, context);
    }

    // Reads 'key: value' pairs up to '}', with a trailing comma allowed. Keys go into keys beside
    // their values in children, index for index; a key may be a text or a bare name, and repeated
    // keys are all kept.
    void members(Node& n, int depth) {
        while (!is_punct("}")) {
            if (cur_.kind != Tok::String && cur_.kind != Tok::Name) {
                syntax_error(cur_.pos, "an object key must be a text or a name, not " + describe());
            }
            n.keys.push_back(cur_.text);
            shift();
            expect(":", "after an object key");
            n.children.push_back(expression(depth + 1));
            if (!is_punct(",")) break;
            shift();
        }
        expect("}", "to close the object");
    }

    Lexer lexer_;
    Token cur_;
    int max_depth_;
};

}  // namespace

// Each call parses with a fresh lexer and parser, so nothing is shared between queries.
Program parse(std::string_view text, int max_depth) {
    return Parser(text, max_depth).program();
}

}  // namespace ov_query
