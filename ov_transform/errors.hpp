#pragma once
// Errors of the transforms, beside ov_core::TypeError for values of the wrong kind.
#include <stdexcept>
#include <string>

namespace ov_transform {

// An event's data lacks a key the operation needs. The message names the key.
class KeyError : public std::out_of_range {
  public:
    explicit KeyError(const std::string& key) : std::out_of_range("Missing data key: " + key) {}
};

// A pattern the regular-expression engine refused; the message is the engine's own.
class RegexError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

}  // namespace ov_transform
