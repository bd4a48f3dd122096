#pragma once
// The device id: a random UUID (version 4) made on the first start and kept in a file, so the
// data of this installation can be told apart from another machine's after an export.
#include <filesystem>
#include <string>

namespace ov_server {

// Reads the id from `file`, or makes a new one and writes it there (mode 0600) when the file
// is missing or does not hold a UUID.
std::string load_device_id(const std::filesystem::path& file);

// A new random UUID, version 4, in lower-case text form, from /dev/urandom.
std::string make_uuid4();

bool is_uuid(std::string_view text);

}  // namespace ov_server
