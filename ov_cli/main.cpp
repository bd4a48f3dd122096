/*
 * Process entry point: passes argv to run_main and returns its exit status.
 */
#include "ov_cli/cli.hpp"

int main(int argc, char** argv) {
    return ov_cli::run_main(argc, argv);
}
