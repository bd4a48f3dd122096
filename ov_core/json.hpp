#pragma once
// The suite's JSON text form and value equality.
//
// The text form is what every request body and queued heartbeat uses: ", " and ": " separators,
// no line breaks, pure ASCII (\u escapes, surrogate pairs beyond U+FFFF), whole numbers as plain
// digits, floating numbers in the shortest text that reads back to the same double (".0" on
// whole values, exponent form below 1e-4 and from 1e16 on). nlohmann's dump() differs in the
// separators and in some float texts, so the writer is ours.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ov_core {

using Json = nlohmann::ordered_json;

// The text form of a JSON value.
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
