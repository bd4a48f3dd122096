/*
 * Checks the test's CTest labels before it starts anything heavy.
 */
#include "tests/support/labels.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace ov_testing {

void require_test_label(std::string_view label, std::string_view what) {
    const char* labels = std::getenv("OV_TEST_LABELS");
    if (labels == nullptr) return;
    std::string_view rest(labels);
    // Walks the comma-separated list matching whole items: for "unit,desktop" and label "desktop",
    // "unit" fails and then the last item matches. An empty variable matches nothing and throws.
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        if (rest.substr(0, comma) == label) return;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    throw std::logic_error("this test starts " + std::string(what) + " but its labels are '" +
                           labels + "', without '" + std::string(label) +
                           "': name it in the ov_tests() patterns of its CMakeLists.txt");
}

}  // namespace ov_testing
