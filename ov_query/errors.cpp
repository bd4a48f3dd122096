/*
 * Builds a QueryError's message from its place, its function and the bare text.
 */
#include "ov_query/errors.hpp"

namespace ov_query {

namespace {

std::string full_message(int line, int column, const std::string& function,
                         const std::string& what) {
    std::string out;
    if (line > 0) out += "Line " + std::to_string(line) + ", column " + std::to_string(column);
    if (!function.empty()) out += (out.empty() ? "" : ", ") + std::string("in ") + function;
    if (!out.empty()) out += ": ";
    return out + what;
}

}  // namespace

// what() carries the full message, while detail() keeps the bare text.
QueryError::QueryError(ErrorKind kind, int line, int column, std::string function, std::string what)
    : std::runtime_error(full_message(line, column, function, what)),
      kind_(kind),
      line_(line),
      column_(column),
      function_(std::move(function)),
      detail_(std::move(what)) {}

}  // namespace ov_query
