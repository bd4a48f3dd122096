// ov-watcher-afk: reports whether the user is at the keyboard.
#include "ov_core/log.hpp"
#include "ov_process/interrupt.hpp"
#include "ov_process/process.hpp"
#include "ov_watcher_afk/afk.hpp"

int main(int argc, char** argv) {
    using namespace ov_watcher_afk;
    return ov_core::log::run_main([&] {
        // The source is chosen first: an unsupported system stops before the command line.
        LastInputSource source = choose_source(ov_process::system_name(), platform_sources());
        Options options;
        try {
            options = parse_args(argc, argv);
        } catch (const CommandLineExit& exit) {
            return exit.status;
        }
        ov_core::log::setup_logging("ov-watcher-afk", options.testing, options.verbose,
                                    /*log_stderr=*/true, /*log_file=*/true);
        ov_process::install_interrupt_handler();
        AFKWatcher watcher(options, options.testing, Environment::system(std::move(source)));
        watcher.run();
        return 0;
    });
}
