#pragma once
// The parts of a request target: its path cut into decoded segments, and its query parameters.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov_server::http {

// The decoded path segments after `prefix` of a request target (query stripped), or none when
// the path does not start with `prefix` or is not valid percent-encoding. A final slash names
// no segment ("buckets/" is "buckets").
std::optional<std::vector<std::string>> path_segments(std::string_view target,
                                                      std::string_view prefix);

// The query parameters of a request target, form-decoded ("+" is a blank), or none when they
// are not valid percent-encoding.
std::optional<std::multimap<std::string, std::string>> query_params(std::string_view target);

}  // namespace ov_server::http
