#pragma once
// A number that remembers whether it is whole or floating, as settings files and command lines
// give it: a whole pulse time is written 185, a floating one 185.0.
#include <cstdint>
#include <string>
#include <variant>

#include "ov_core/json.hpp"

namespace ov_core {

class Number {
  public:
    constexpr Number(std::int64_t whole) : value_(whole) {}       // NOLINT: implicit on purpose
    constexpr Number(int whole) : value_(std::int64_t{whole}) {}  // NOLINT
    constexpr Number(double floating) : value_(floating) {}       // NOLINT

    constexpr bool is_whole() const { return std::holds_alternative<std::int64_t>(value_); }
    constexpr double as_double() const {
        return is_whole() ? static_cast<double>(std::get<std::int64_t>(value_))
                          : std::get<double>(value_);
    }
    constexpr std::int64_t whole() const { return std::get<std::int64_t>(value_); }

    // "185" for a whole number, the shortest round-trip text with ".0" for a floating one.
    std::string text() const {
        return is_whole() ? std::to_string(whole()) : format_float(std::get<double>(value_));
    }

    // Whole plus whole stays whole; anything else is floating.
    friend constexpr Number operator+(const Number& a, const Number& b) {
        if (a.is_whole() && b.is_whole()) return Number(a.whole() + b.whole());
        return Number(a.as_double() + b.as_double());
    }
    friend constexpr bool operator==(const Number& a, const Number& b) {
        return a.is_whole() == b.is_whole() && a.as_double() == b.as_double();
    }

  private:
    std::variant<std::int64_t, double> value_;
};

}  // namespace ov_core
