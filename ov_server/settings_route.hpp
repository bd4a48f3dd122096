#pragma once
// /api/0/settings and /api/0/settings/<key>: the user's settings as JSON values (see
// settings_store.hpp). GET answers all (an object) or one; POST on the collection merges an
// object, on a key stores its body; DELETE forgets a key. A key never set answers 404, and the
// client falls back to its default.
#include <cstddef>

#include "ov_server/api.hpp"
#include "ov_server/settings_store.hpp"

namespace ov_server {

// Settings are small; a larger body is refused before it is parsed.
inline constexpr std::size_t kMaxSettingsBody = 1024 * 1024;

// `request.path` starts with "settings".
ApiResponse settings_request(SettingsStore& store, const ApiRequest& request);

}  // namespace ov_server
