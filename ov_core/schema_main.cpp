// Prints a schema shipped with the core library: "event" unless another name is given.
#include <iostream>

#include "ov_core/schema.hpp"

int main(int argc, char** argv) {
    try {
        std::cout << ov_core::get_json_schema(argc > 1 ? argv[1] : "event").dump(4) << '\n';
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
}
