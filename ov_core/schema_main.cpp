// Prints a schema shipped with the core library: "event" unless another name is given.
#include <iostream>
#include <string_view>

#include "ov_core/schema.hpp"
#include "ov_core/version.hpp"

int main(int argc, char** argv) {
    // With no argument the event schema is printed. Only the first argument is looked at, so
    // --version and --help are recognised only in that position.
    const std::string_view arg = argc > 1 ? argv[1] : "event";
    if (arg == "--version") {
        std::cout << ov_core::version_line("orvalis-schema") << '\n';
        return 0;
    }
    if (arg == "-h" || arg == "--help") {
        std::cout << "usage: orvalis-schema [NAME]\n"
                     "Prints the JSON schema NAME (default: event) that Orvalis ships.\n";
        return 0;
    }
    try {
        // dump(4) pretty-prints the schema with four-space indentation.
        std::cout << ov_core::get_json_schema(arg).dump(4) << '\n';
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
}
