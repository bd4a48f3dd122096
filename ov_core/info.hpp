#pragma once
// The core library's identity. The version is also the one the deprecated settings functions
// name.
#include <string_view>

namespace ov_core::info {

inline constexpr std::string_view title = "ov-core";
inline constexpr std::string_view summary = "Core library for Orvalis";
inline constexpr std::string_view version = "0.4.2";

}  // namespace ov_core::info
