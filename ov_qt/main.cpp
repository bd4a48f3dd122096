/*
 * Parses the command line and runs ov-qt in one of three ways. The `--autostart on|off` option is
 * handled before logging exists and ends the program. Otherwise the rest runs inside `run_main` in
 * a fixed order: logging, the settings, the Manager (which discovers the modules), the exit hook,
 * the autostart list, then the console, a wait for an interrupt, or the tray icon. The modules are
 * stopped on the way out, either by the normal return or by the exit-time hook when Qt calls
 * exit() itself.
 */
#include "ov_qt/main.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <utility>

#include "ov_core/log.hpp"
#include "ov_core/version.hpp"
#include "ov_process/interrupt.hpp"
#include "ov_process/process.hpp"
#include "ov_qt/autostart.hpp"
#include "ov_qt/config.hpp"
#include "ov_qt/manager.hpp"
#include "ov_qt/platform.hpp"
#include "ov_qt/trayicon.hpp"

namespace ov_qt {

namespace {

ov_core::log::Logger& main_log() {
    static ov_core::log::Logger& log = ov_core::log::get_logger("ov_qt.main");
    return log;
}

// The cast to unsigned char keeps bytes above 127 out of `std::tolower`, which is undefined for
// negative values other than EOF.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An empty or all-blank text gives an empty string. For example, "  a b " has its first non-blank
// at 2 and its last at 4, which gives substr(2, 3) = "a b".
std::string trim(const std::string& text) {
    const char* blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A module that cannot be launched (a file removed since discovery, say) must not take the
// console or the whole program down with it.
template <class Action>
void reporting_launch_errors(Action action) {
    try {
        action();
    } catch (const std::exception& e) {
        main_log().exception(std::string("Could not start module: ") + e.what());
    }
}

// Qt ends the process with exit(1) when its display connection breaks (the X server ended, as
// at logout), so no return path of ours runs then, nor after any other exit() while the
// manager lives; this exit-time hook stops the modules in every such case. It is registered
// after the loggers exist, so it runs before they are torn down.
Manager* manager_at_exit = nullptr;

void stop_modules_at_exit() {
    // The pointer is cleared before stopping, so a second run of the hook finds null and does
    // nothing.
    if (Manager* manager = std::exchange(manager_at_exit, nullptr)) {
        main_log().warning("ov-qt is ending; stopping the modules it started");
        manager->stop_all();
    }
}

class StopModulesAtExit {
  public:
    explicit StopModulesAtExit(Manager& manager) {
        // The static makes the atexit registration happen once per process, however many guards
        // are built. Each guard only swaps the pointer.
        static const bool registered = std::atexit(stop_modules_at_exit) == 0;
        if (!registered) main_log().warning("Cannot stop the modules at exit");
        manager_at_exit = &manager;
    }
    // Declared after the Manager in `main`, the guard is destroyed first, so the hook never sees a
    // destroyed Manager.
    ~StopModulesAtExit() { manager_at_exit = nullptr; }
    StopModulesAtExit(const StopModulesAtExit&) = delete;
    StopModulesAtExit& operator=(const StopModulesAtExit&) = delete;
};

void macos_syslog(const char* message) {
    if constexpr (platform::kMacOS) {
        const std::string command = std::string("syslog -s '") + message + "'";
        [[maybe_unused]] const int ignored = std::system(command.c_str());
    }
}

}  // namespace

std::optional<std::vector<std::string>> parse_autostart_modules(const std::string& value) {
    // An empty value gives no list, so the settings apply. "none" gives an empty list, so nothing
    // autostarts. "ov-server,None,,ov-watcher-afk" gives {"ov-server", "ov-watcher-afk"}.
    if (value.empty()) return std::nullopt;
    std::vector<std::string> modules;
    for (const auto& piece : split(value, ',')) {
        if (piece.empty() || lower(piece) == "none") continue;
        modules.push_back(trim(piece));
    }
    return modules;
}

constexpr const char* kConsoleHelp =
    "Commands:\n"
    "  start <module>    start a module\n"
    "  stop <module>     stop a module\n"
    "  status [module]   the modules and their state (also: s)\n"
    "  help              this list\n"
    "  q                 stop the modules and quit\n";

void run_console(Manager& manager, std::istream& in, std::ostream& out) {
    std::string line;
    while (true) {
        out << "> " << std::flush;
        if (!std::getline(in, line)) {
            out << "\n" << std::flush;  // end of input: leave as "q" does
            return;
        }
        // Only the exact line "q" quits; " q" or "q " reaches the command checks instead.
        if (line == "q") return;
        // `split` always returns at least one piece, so `words[0]` exists. Runs of spaces give
        // empty pieces: "start  ov-server" becomes {"start", "", "ov-server"}, three words, so it
        // prints the usage line.
        const auto words = split(line, ' ');
        const std::string& t = words[0];
        // An empty line, or one starting with a blank, leaves the first word blank and is skipped
        // without a message.
        if (t.find_first_not_of(" \t\n\r\f\v") == std::string::npos) continue;
        if (t == "start") {
            if (words.size() == 2) {
                reporting_launch_errors([&] { manager.start(words[1]); });
            } else {
                out << "Usage: start <module>\n";
            }
        } else if (t == "stop") {
            if (words.size() == 2) {
                manager.stop(words[1]);
            } else {
                out << "Usage: stop <module>\n";
            }
        } else if (t == "s" || t == "status") {
            if (words.size() == 1) {
                manager.print_status();
            } else if (words.size() == 2) {
                manager.print_status(words[1]);
            }
        } else if (t == "help" || t == "h" || t == "?") {
            out << kConsoleHelp;
        } else {
            out << "Unknown command: " << t << "\n";
        }
        out << std::flush;
    }
}

int main(int argc, char** argv) {
    CLI::App app("A trayicon and service manager for Orvalis", "ov-qt");
    bool testing = false, verbose = false, no_gui = false, interactive = false;
    std::string autostart;
    app.add_flag("--testing", testing, "Run the trayicon and services in testing mode");
    app.add_flag("-v,--verbose", verbose, "Run with debug logging");
    app.add_option("--autostart-modules", autostart,
                   "A comma-separated list of modules to autostart, or just `none` to not "
                   "autostart anything.");
    app.add_flag("--no-gui", no_gui,
                 "Start ov-qt without a graphical user interface (terminal output only)");
    app.add_flag("-i,--interactive", interactive,
                 "Start ov-qt in interactive cli mode (forces --no-gui)");
    app.set_version_flag("--version", ov_core::version_line("ov-qt"));
    std::string start_at_login;
    app.add_option("--autostart", start_at_login,
                   "Start ov-qt at login (on) or not (off), through the desktop's autostart "
                   "folder, then exit")
        ->check(CLI::IsMember({"on", "off"}));
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // For help and version, CLI11's `exit` prints the text and returns its own status.
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;  // a usage error, as the suite's other programs report it
    }

    if (!start_at_login.empty()) {
        // This runs before logging is set up and before any module exists, and its status is the
        // program's.
        return autostart::command(start_at_login == "on", std::cout, std::cerr);
    }

    return ov_core::log::run_main([&] {
        macos_syslog("ov-qt started");
        ov_core::log::setup_logging("ov-qt", testing, verbose, true, true);
        main_log().info("Started ov-qt...");
        macos_syslog("ov-qt successfully started logging");
        // Children spawned later inherit this process group.
        if constexpr (!platform::kWindows) ov_process::become_process_group_leader();
        // The display connection can break while Qt writes to it; Qt must see that error and
        // exit, so the hook that stops the modules runs.
        ov_process::ignore_broken_pipes();

        const OvQtSettings settings(testing);
        // A list given on the command line replaces the settings' list entirely, even when it is
        // empty.
        const auto modules =
            parse_autostart_modules(autostart).value_or(settings.autostart_modules);

        Manager manager(testing);
        // The guard is created before autostart, so the hook covers every module that autostart
        // launches.
        const StopModulesAtExit stop_at_exit(manager);
        reporting_launch_errors([&] { manager.autostart(modules); });

        // Only the tray icon sets a status; the console and headless modes return 0.
        int status = 0;
        if (interactive) {
            run_console(manager, std::cin, std::cout);
        } else if (no_gui) {
            ov_process::wait_for_interrupt();
        } else {
            status = TrayIcon::run(manager, testing, argc, argv);
        }
        // This is the normal path's stop. The guard's destructor then clears the pointer, so the
        // hook does not stop the modules a second time.
        manager.stop_all();
        return status;
    });
}

}  // namespace ov_qt
