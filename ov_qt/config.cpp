/*
 * Loads ov-qt's TOML settings over the built-in defaults and picks the section by the testing
 * flag. It then checks that autostart_modules is an array of strings. Otherwise it throws
 * ConfigError naming the kind found, and a single bad item rejects the whole list.
 */
#include "ov_qt/config.hpp"

#include "ov_core/config.hpp"

namespace ov_qt {

OvQtSettings::OvQtSettings(bool testing) {
    namespace config = ov_core::config;
    const auto doc = config::load_config_toml("ov-qt", kDefaultConfig);
    const auto& list =
        config::get_value(doc, testing ? "ov-qt-testing" : "ov-qt", "autostart_modules");
    if (!list.is_array()) {
        throw config::ConfigError("autostart_modules must be an array of module names, not " +
                                  config::kind_name(config::kind_of(list)));
    }
    for (const auto& item : list.as_array()) {
        if (!item.is_string()) {
            throw config::ConfigError("autostart_modules must hold module names, not " +
                                      config::kind_name(config::kind_of(item)));
        }
        autostart_modules.push_back(item.as_string().str);
    }
}

}  // namespace ov_qt
