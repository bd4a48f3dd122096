#pragma once
// The fenced blocks of a Markdown text, for tests that run a document's examples.
#include <sstream>
#include <string>
#include <vector>

namespace ov_testing {

struct FencedBlock {
    std::string lang;  // the tag after the opening fence
    std::string text;
    int line;  // of the opening fence
};

inline std::vector<FencedBlock> fenced_blocks(const std::string& doc) {
    std::vector<FencedBlock> out;
    std::istringstream in(doc);
    std::string line;
    int number = 0;
    FencedBlock* open = nullptr;
    while (std::getline(in, line)) {
        ++number;
        if (line.starts_with("```")) {
            if (open) {
                open = nullptr;
            } else {
                out.push_back({line.substr(3), "", number});
                open = &out.back();
            }
        } else if (open) {
            open->text += line + "\n";
        }
    }
    return out;
}

}  // namespace ov_testing
