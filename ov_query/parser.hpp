#pragma once
// The query text as a tree. The grammar is in docs/query.md.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov_core/json.hpp"

namespace ov_query {

struct Position {
    int line = 1;
    int column = 1;
};

struct Node {
    enum class Kind { Literal, Name, Call, List, Object };
    Kind kind = Kind::Literal;
    Position pos;
    ov_core::Json literal;          // Literal
    std::string name;               // Name, Call
    std::vector<Node> children;     // Call arguments, List items, Object values
    std::vector<std::string> keys;  // Object keys, beside children
    // Name: no later read of this name sees the value it reads here (set by Query).
    bool last_use = false;
};

// `target = expr`, or the result `return expr` (no target).
struct Statement {
    std::optional<std::string> target;
    Node expr;
    Position pos;
};

// The statements in order; the last one is the only `return`.
struct Program {
    std::vector<Statement> statements;
};

// Throws QueryError (Syntax, or Limit when brackets nest deeper than `max_depth`).
Program parse(std::string_view text, int max_depth = 64);

}  // namespace ov_query
