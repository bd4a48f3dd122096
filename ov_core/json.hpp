#pragma once
// The suite's JSON text form and value equality.
//
// The text form is what every request body and queued heartbeat uses: ", " and ": " separators,
// no line breaks, pure ASCII (\u escapes, surrogate pairs beyond U+FFFF), whole numbers as plain
// digits, floating numbers in the shortest text that reads back to the same double (".0" on
// whole values, exponent form below 1e-4 and from 1e16 on). nlohmann's dump() differs in the
// separators and in some float texts, so the writer is ours.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ov_core {

using Json = nlohmann::ordered_json;

// JSON text that parse_json() refuses beyond the syntax: nested too deeply, or a number
// outside the range of a double.
class JsonLimitError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Reads JSON text whose arrays and objects nest at most `max_depth` levels (the outermost one
// is level 1). Deeper text fails with JsonLimitError before it is built, so nothing that walks
// the value afterwards (copies, comparisons) can run out of stack. A number too large for a
// double also fails with JsonLimitError, which names its place as a JSON pointer ("/0/duration").
// Syntax errors fail with Json::parse_error.
Json parse_json(std::string_view text, std::size_t max_depth);

// How deeply arrays and objects nest in `value`: 0 for a scalar, 1 for [1] or {}, 2 for [[]].
std::size_t json_depth(const Json& value);

// The text form of a JSON value. Neither writer nor json_equal() recurses, so a value of any
// depth is safe.
std::string to_json_text(const Json& value);
void append_json_text(std::string& out, const Json& value);

// Shortest round-trip text of a double: 2.5, 10.0, 1e-06, 1.5e-05, 1e+16, -0.0; NaN, Infinity.
std::string format_float(double value);
void append_float(std::string& out, double value);

// A string literal in the text form: quotes, escapes, ASCII only. Invalid UTF-8 bytes become
// U+FFFD, so a stray byte in a window title cannot make a body unwritable.
void append_json_string(std::string& out, std::string_view utf8);

// Deep equality that ignores the order of object members (ordered_json's == does not).
// Numbers compare by value across whole and floating kinds.
bool json_equal(const Json& a, const Json& b);

// The description of a JSON value's kind ("string", "number", "object", ...).
std::string json_type_name(const Json& value);

}  // namespace ov_core
