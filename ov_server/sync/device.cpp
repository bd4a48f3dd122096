/*
 * Makes and keeps this computer's device id: a random version-4 UUID built from /dev/urandom bytes
 * and written as lowercase hex in 8-4-4-4-12 groups. load_device_id reuses the first line of the
 * id file when it has exactly that form. Otherwise it writes a new id through a temporary file and
 * a rename.
 */
#include "ov_server/sync/device.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ov_core/log.hpp"

namespace ov_server {

namespace {

// Reads until size bytes have arrived, retrying reads cut short by a signal. End of file or an
// error throws, and the descriptor is closed on every path.
void read_random(std::uint8_t* out, std::size_t size) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(std::string("Cannot open /dev/urandom: ") + std::strerror(errno));
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("Cannot read /dev/urandom");
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

std::string make_uuid4() {
    std::array<std::uint8_t, 16> b{};
    read_random(b.data(), b.size());
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, giving 32 hex digits plus 4 dashes, which is 36
        // characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return out;
}

// Accepts only lowercase hex in the 8-4-4-4-12 layout and does not check the version digit. An
// uppercase id therefore fails, and the file is replaced.
bool is_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string load_device_id(const std::filesystem::path& file) {
    {
        std::ifstream in(file);
        std::string text;
        // getline drops the newline but keeps anything else, so a trailing space or carriage
        // return fails the check.
        if (in && std::getline(in, text) && is_uuid(text)) return text;
        // Warns only when the file opened but held no valid id. A missing file gets a new id
        // without a warning.
        if (in.is_open()) {
            ov_core::log::get_logger("ov_server.device")
                .warning("Device id file " + file.string() + " holds no id; making a new one");
        }
    }
    const std::string id = make_uuid4();
    // Written beside and renamed into place, so a crash never leaves half an id.
    const auto temp = file.string() + ".new";
    // O_TRUNC clears any leftover .new file from an earlier failed attempt, and mode 0600 keeps
    // the file readable by its owner only.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("Cannot write " + temp + ": " + std::strerror(errno));
    const std::string line = id + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    // A short write or a failed rename throws, and the id in the file stays as it was.
    if (!written || std::rename(temp.c_str(), file.c_str()) != 0) {
        throw std::runtime_error("Cannot write the device id to " + file.string());
    }
    return id;
}

}  // namespace ov_server
