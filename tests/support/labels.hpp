#pragma once
// Under CTest each test knows its labels (OV_TEST_LABELS, set from the patterns given to
// ov_tests() in CMake). What starts an ov-server or a desktop session asks for its label first,
// so a test that needs one but is labelled a unit test fails at once, naming the fix, instead of
// slowing down the quick run (`ctest -L unit`) unnoticed. Run by hand, without the variable,
// nothing is checked.
#include <string_view>

namespace ov_testing {

// Throws std::logic_error when the test's labels are known and `label` is not among them;
// `what` names what the test was about to start.
void require_test_label(std::string_view label, std::string_view what);

}  // namespace ov_testing
