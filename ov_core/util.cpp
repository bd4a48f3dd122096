/*
 * Implements the non-template parts of util.hpp. It logs the two-line restart notice, reads the
 * kernel release through `uname` into three numbers, and compares a required version against a
 * running one, formatting both as dotted texts for the error message.
 */
#include "ov_core/util.hpp"

#include <sys/utsname.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "ov_core/log.hpp"

namespace ov_core {

namespace {

// Joins the numbers with points: {3, 10} gives "3.10".
std::string version_text(const Version& version) {
    std::string out;
    for (std::size_t i = 0; i < version.size(); ++i) {
        if (i > 0) out += '.';
        out += std::to_string(version[i]);
    }
    return out;
}

}  // namespace

namespace detail {
// Writes two separate ERROR records, announcement first; tests rely on this order.
void log_restart(std::string_view name, std::string_view message) {
    const auto& root = log::root();
    root.error(std::string(name) + " crashed due to exception, restarting.");
    root.error(message);
}
}  // namespace detail

Version runtime_version() {
    utsname names{};
    if (uname(&names) != 0) {
        throw std::system_error(errno, std::generic_category(), "uname failed");
    }
    // Leading numbers separated by points; the first other character ends the version.
    const std::string_view release = names.release;
    Version version;
    const char* p = release.data();
    const char* end = release.data() + release.size();
    // "6.1.0-18-amd64" stops after 6, 1 and 0 because three numbers are read. "5.15" ends after 15
    // and is padded to 5, 15, 0. A release with no leading digit gives 0, 0, 0.
    while (version.size() < 3) {
        long number = 0;
        auto [next, ec] = std::from_chars(p, end, number);
        if (ec != std::errc{}) break;
        version.push_back(number);
        if (next == end || *next != '.') break;
        p = next + 1;
    }
    version.resize(3, 0);
    return version;
}

void assert_version(const Version& required, const Version& running) {
    if (required.empty()) throw std::invalid_argument("A required version needs a number");
    // Lexicographic order: the first differing number decides, a proper prefix is lower.
    if (running < required) {
        throw VersionException("Linux kernel " + version_text(running) +
                               " is not supported; upgrade the kernel to at least version " +
                               version_text(required));
    }
    // Logged only when the check passes.
    log::get_logger("ov_core.util").debug("Running on Linux kernel " + version_text(running));
}

void assert_version(const Version& required) {
    assert_version(required, runtime_version());
}

}  // namespace ov_core
