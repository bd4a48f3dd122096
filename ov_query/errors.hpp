#pragma once
// What goes wrong in a query, with the place in the text it happened at.
#include <stdexcept>
#include <string>

namespace ov_query {

enum class ErrorKind {
    Syntax,    // the text does not follow the grammar
    Name,      // an unknown variable or function
    Argument,  // a wrong number or kind of arguments, or a value a function refused
    Bucket,    // no such bucket, or none matching a search
    Regex,     // a pattern PCRE2 refused
    Period,    // a time period that is not "start/end" with UTC offsets
    Limit,     // text size, nesting depth or events materialised beyond their limit
    Timeout,   // evaluation took longer than allowed
};

// line and column count from 1 and are 0 where the error belongs to no place in the text.
class QueryError : public std::runtime_error {
  public:
    QueryError(ErrorKind kind, int line, int column, std::string function, std::string what);

    ErrorKind kind() const { return kind_; }
    int line() const { return line_; }
    int column() const { return column_; }
    const std::string& function() const { return function_; }
    // The message without the place and function.
    const std::string& detail() const { return detail_; }

  private:
    ErrorKind kind_;
    int line_;
    int column_;
    std::string function_;
    std::string detail_;
};

}  // namespace ov_query
