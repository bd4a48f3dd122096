#pragma once
// Shared by the fuzz targets: a private scratch folder, and the check that turns a broken
// property into a crash the fuzzer reports.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace ov_fuzz {

// The input as text.
inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Aborts with `what` unless `ok`: libFuzzer keeps the input, the corpus run fails.
void check(bool ok, std::string_view what);

// A folder of this process, removed at exit: in memory (/dev/shm) where there is one, so the
// databases' syncs cost little. HOME and the XDG variables point into it, so no target can
// touch the user's real files.
const std::filesystem::path& scratch();

// Logs only errors, to stderr: warnings per input would drown the fuzzer's own output.
void quiet_logging();

}  // namespace ov_fuzz
