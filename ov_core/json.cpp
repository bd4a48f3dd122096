#include "ov_core/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace ov_core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    char buf[6] = {'\\',
                   'u',
                   kHex[(unit >> 12) & 0xF],
                   kHex[(unit >> 8) & 0xF],
                   kHex[(unit >> 4) & 0xF],
                   kHex[unit & 0xF]};
    out.append(buf, 6);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i. Malformed input
// (bad lead, truncated, overlong, surrogate, beyond U+10FFFF) yields U+FFFD for one byte.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len;
    char32_t cp;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

// A place in JSON text being read, kept only to name where a number went out of range.
class PathTracker {
  public:
    // The parser callback: follows containers, member names and array positions.
    void follow(Json::parse_event_t event, const Json& parsed) {
        using Event = Json::parse_event_t;
        switch (event) {
            case Event::object_start:
            case Event::array_start:
                begin_element();
                frames_.push_back({event == Event::array_start, {}, 0});
                break;
            case Event::key:
                frames_.back().key = parsed.get<std::string>();
                break;
            case Event::value:
                begin_element();
                break;
            case Event::object_end:
            case Event::array_end:
                frames_.pop_back();
                break;
        }
    }

    // The JSON pointer of the value the parser is reading now.
    std::string pointer() const {
        std::string out;
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            const Frame& f = frames_[i];
            out += '/';
            if (!f.array) {
                for (const char c : f.key) {
                    if (c == '~') {
                        out += "~0";
                    } else if (c == '/') {
                        out += "~1";
                    } else {
                        out += c;
                    }
                }
            } else {
                // Elements are counted as they begin; the innermost one has not begun yet.
                out += std::to_string(i + 1 == frames_.size() ? f.begun : f.begun - 1);
            }
        }
        return out;
    }

  private:
    struct Frame {
        bool array;
        std::string key;
        std::size_t begun;
    };
    void begin_element() {
        if (!frames_.empty() && frames_.back().array) ++frames_.back().begun;
    }
    std::vector<Frame> frames_;
};

// Refuses text whose brackets (outside strings) nest deeper than `max_depth`, in one pass over
// the bytes. nlohmann's callback parser could do it, but it scans the whole parent array after
// every object ends, which makes a body of many events quadratic.
void check_depth(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) {
                throw JsonLimitError("JSON nests deeper than " + std::to_string(max_depth) +
                                     " levels");
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
}

}  // namespace

Json parse_json(std::string_view text, std::size_t max_depth) {
    using Event = Json::parse_event_t;
    // The parser takes a NUL byte for the end of the text and would ignore what follows it;
    // JSON allows none outside an escape, so it is refused like any other stray byte.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        throw Json::parse_error::create(
            101, nul + 1, "syntax error while parsing value - unexpected NUL byte", nullptr);
    }
    check_depth(text, max_depth);
    try {
        return Json::parse(text);
    } catch (const Json::out_of_range&) {
        // Only a number too large for a double ends the parse this way. Read again, this time
        // keeping the path, to say where; the slower pass runs only for refused text.
        PathTracker path;
        try {
            [[maybe_unused]] const Json again =
                Json::parse(text, [&](int, Event event, Json& parsed) {
                    path.follow(event, parsed);
                    return true;
                });
        } catch (const Json::out_of_range& e) {
            const std::string where = path.pointer();
            throw JsonLimitError(std::string(e.what()) +
                                 (where.empty() ? std::string() : " at " + where));
        }
        throw;
    }
}

std::size_t json_depth(const Json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [v, above] = pending.back();
        pending.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, above + 1);
        for (const Json& child : *v) pending.emplace_back(&child, above + 1);
    }
    return deepest;
}

void append_float(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
        return;
    }
    // Shortest round-trip digits, as "d.ddde±XX".
    std::array<char, 32> buf;
    auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    (void)ec;
    const char* p = buf.data();
    if (*p == '-') {
        out += '-';
        ++p;
    }
    const char* e = static_cast<const char*>(std::memchr(p, 'e', end - p));
    char digits[20];
    int n = 0;
    for (const char* q = p; q < e; ++q) {
        if (*q != '.') digits[n++] = *q;
    }
    int exponent = 0;
    std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);

    if (exponent >= -4 && exponent < 16) {
        // Fixed notation.
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits, n);
        } else if (n <= exponent + 1) {
            out.append(digits, n);
            out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
            out += ".0";
        } else {
            out.append(digits, exponent + 1);
            out += '.';
            out.append(digits + exponent + 1, n - exponent - 1);
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits + 1, n - 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
}

std::string format_float(double value) {
    std::string out;
    append_float(out, value);
    return out;
}

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy the run of plain printable ASCII in one go.
        std::size_t run = i;
        while (run < s.size()) {
            const auto c = static_cast<unsigned char>(s[run]);
            if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
            ++run;
        }
        out.append(s.data() + i, run - i);
        i = run;
        if (i == s.size()) break;

        const char32_t cp = decode_utf8(s, i);
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (cp <= 0xFFFF) {
                    append_u_escape(out, cp);
                } else {
                    const char32_t v = cp - 0x10000;
                    append_u_escape(out, 0xD800 + (v >> 10));
                    append_u_escape(out, 0xDC00 + (v & 0x3FF));
                }
        }
    }
    out += '"';
}

void append_json_text(std::string& out, const Json& value) {
    // An explicit stack of open containers: a stored value may nest deeper than the thread's
    // stack would allow recursion to go.
    struct Open {
        const Json* container;
        std::size_t next;
    };
    std::vector<Open> open;
    const Json* current = &value;
    while (current) {
        switch (current->type()) {
            case Json::value_t::null:
                out += "null";
                break;
            case Json::value_t::boolean:
                out += current->get<bool>() ? "true" : "false";
                break;
            case Json::value_t::number_integer:
                out += std::to_string(current->get<Json::number_integer_t>());
                break;
            case Json::value_t::number_unsigned:
                out += std::to_string(current->get<Json::number_unsigned_t>());
                break;
            case Json::value_t::number_float:
                append_float(out, current->get<double>());
                break;
            case Json::value_t::string:
                append_json_string(out, current->get_ref<const std::string&>());
                break;
            case Json::value_t::array:
                out += '[';
                open.push_back({current, 0});
                break;
            case Json::value_t::object:
                out += '{';
                open.push_back({current, 0});
                break;
            case Json::value_t::binary:
            case Json::value_t::discarded:
                throw std::invalid_argument("JSON value of kind " + json_type_name(*current) +
                                            " has no text form");
        }
        // The next value to write, closing the containers that are done.
        current = nullptr;
        while (!open.empty() && !current) {
            Open& top = open.back();
            const Json& c = *top.container;
            if (top.next == c.size()) {
                out += c.is_object() ? '}' : ']';
                open.pop_back();
                continue;
            }
            if (top.next > 0) out += ", ";
            if (c.is_object()) {
                const auto& member = *(c.get_ref<const Json::object_t&>().begin() +
                                       static_cast<std::ptrdiff_t>(top.next));
                append_json_string(out, member.first);
                out += ": ";
                current = &member.second;
            } else {
                current = &c.get_ref<const Json::array_t&>()[top.next];
            }
            ++top.next;
        }
    }
}

std::string to_json_text(const Json& value) {
    std::string out;
    append_json_text(out, value);
    return out;
}

bool json_equal(const Json& a, const Json& b) {
    // Pairs still to compare, kept in a list rather than on the call stack (see the writer).
    std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
    while (!pending.empty()) {
        const auto [x, y] = pending.back();
        pending.pop_back();
        if (x->is_object() && y->is_object()) {
            if (x->size() != y->size()) return false;
            for (auto it = x->begin(); it != x->end(); ++it) {
                const auto other = y->find(it.key());
                if (other == y->end()) return false;
                pending.emplace_back(&*it, &*other);
            }
        } else if (x->is_array() && y->is_array()) {
            if (x->size() != y->size()) return false;
            for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
        } else if (x->is_structured() || y->is_structured() || *x != *y) {
            // A container never equals a value of another kind; scalars compare by value.
            return false;
        }
    }
    return true;
}

std::string json_type_name(const Json& value) {
    return value.type_name();
}

}  // namespace ov_core
