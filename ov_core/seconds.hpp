#pragma once
// Poll times and timeouts: a number of seconds that must be finite and greater than 0, whether
// it comes from a settings file or a command line. Zero, a negative number, NaN or infinity
// would turn a poll loop into a busy loop or stop it for good.
#include <optional>
#include <string>
#include <string_view>

#include "ov_core/config.hpp"
#include "ov_core/number.hpp"

namespace ov_core {

// What is wrong with `seconds` ("must be a finite number greater than 0, not -2"), or nothing.
std::optional<std::string> seconds_problem(const Number& seconds);

// The number under `key` of the settings section `section_name` of `appname`, in the kind it
// has there (whole or floating). Throws config::ConfigError naming the settings file, the
// section and the key when the value is missing, no number, or has a seconds_problem.
Number seconds_setting(const config::Document& section, std::string_view appname,
                       std::string_view section_name, std::string_view key);

}  // namespace ov_core
