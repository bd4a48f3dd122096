/*
 * Checks that a number of seconds is finite and greater than zero. It also reads such a number
 * from a settings section, keeping whether it was written whole or floating. A settings file and a
 * command line share one problem text, so both report a bad value alike.
 */
#include "ov_core/seconds.hpp"

#include <cmath>

namespace ov_core {

namespace {

std::string shown(const Number& number) {
    const double value = number.as_double();
    // NaN and the infinities are spelled out here rather than left to Number::text.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return number.text();
}

}  // namespace

std::optional<std::string> seconds_problem(const Number& seconds) {
    const double value = seconds.as_double();
    // NaN fails this check because every comparison with NaN is false, so it falls through to the
    // problem text.
    if (std::isfinite(value) && value > 0) return std::nullopt;
    return "must be a finite number greater than 0, not " + shown(seconds);
}

Number seconds_setting(const config::Document& section, std::string_view appname,
                       std::string_view section_name, std::string_view key) {
    const auto fail = [&](const std::string& problem) {
        return config::ConfigError(config::config_file_path(appname).string() + ": setting '" +
                                   std::string(key) + "' of [" + std::string(section_name) + "] " +
                                   problem);
    };
    const config::Document* value = config::find_value(section, key);
    if (value == nullptr) throw fail("is missing");
    std::optional<Number> number;
    // Integer and float values stay apart, so 10 stays whole and 10.0 floating. A string, boolean
    // or table leaves `number` empty.
    if (value->is_integer()) number = Number(static_cast<std::int64_t>(value->as_integer()));
    if (value->is_floating()) number = Number(value->as_floating());
    if (!number) throw fail("must be a number, not " + config::kind_name(value->type()));
    if (const auto problem = seconds_problem(*number)) throw fail(*problem);
    return *number;
}

}  // namespace ov_core
