#pragma once
// /api/0/settings and /api/0/settings/<key>: the user's settings as JSON values (see
// settings_store.hpp). GET answers all (an object) or one; POST on the collection merges an
// object, on a key stores its body; DELETE forgets a key. A described key (definitions.hpp)
// answers its default while it is not set, and takes only a valid value (400 naming the key
// and the problem); another key never set answers 404.
#include <cstddef>
#include <string>

#include "ov_server/api/api.hpp"
#include "ov_server/store/settings_store.hpp"

namespace ov_server {

// The user's settings as clients are given them: every described key (its default while it is
// not set, see definitions.hpp) and the others as stored. Without a store, the defaults.
ov_core::Json client_settings(SettingsStore* store);

// Settings are small; a larger body is refused before it is parsed.
inline constexpr std::size_t kMaxSettingsBody = 1024 * 1024;

ApiResponse get_settings(SettingsStore& store);
ApiResponse post_settings(SettingsStore& store, const std::string& body);
ApiResponse get_setting(SettingsStore& store, const std::string& key);
ApiResponse post_setting(SettingsStore& store, const std::string& key, const std::string& body);
ApiResponse delete_setting(SettingsStore& store, const std::string& key);

}  // namespace ov_server
