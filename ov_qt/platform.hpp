#pragma once
// Which platform family this build is for, so shared code can branch with `if constexpr`
// instead of preprocessor blocks.
#include <filesystem>

namespace ov_qt::platform {

#if defined(_WIN32) || defined(__CYGWIN__)
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif
#if defined(__APPLE__)
inline constexpr bool kMacOS = true;
#else
inline constexpr bool kMacOS = false;
#endif

// The running program's executable, absolute, links resolved.
std::filesystem::path executable_path();

// Makes this process the leader of a new process group, where the platform has them; a refusal
// for lack of permission is not an error.
void become_process_group_leader();

}  // namespace ov_qt::platform
