#pragma once
// Modules: the suite's "ov-*" executables that ov-qt finds beside itself ("bundled") or on the
// search path ("system"), each able to run as one child process; and the Manager that owns
// them and acts on them by name. Everything here runs on the program's main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov_process/process.hpp"
#include "ov_qt/server_check.hpp"

namespace ov_qt {

// The pieces of `text` between the separators, empty ones included.
std::vector<std::string> split(const std::string& text, char sep);

class Module {
  public:
    // `type` is "bundled" or "system"; anything else throws std::invalid_argument.
    Module(std::string name, std::filesystem::path path, std::string type);

    const std::string& name() const { return name_; }
    const std::filesystem::path& path() const { return path_; }
    const std::string& type() const { return type_; }
    // True from a successful start until the next stop, also when the process ended by itself.
    bool started() const { return started_; }
    // Set when the program was found running already, started by someone else (a server of the
    // suite answering on its port); such a module is not started a second time.
    bool running_elsewhere() const { return running_elsewhere_; }
    void set_running_elsewhere(bool value) { running_elsewhere_ = value; }

    // Launches the program (with "--testing" in testing mode, then `args`); errors reach the
    // caller and leave the module as it was. A module whose process still runs is not started
    // again (a warning is logged): its process would be lost track of. `reports_to` is the
    // server the program sends its data to, when it is a client of one.
    void start(bool testing, const std::vector<std::string>& args = {},
               std::optional<ServerAddress> reports_to = std::nullopt);
    // Terminates the process and waits for it, however long it takes.
    void stop();
    void toggle(bool testing);
    // Never blocks; collects the exit status of an ended process.
    bool is_alive();
    // The server the running program sends its data to, as far as ov-qt knows.
    const std::optional<ServerAddress>& reports_to() const { return reports_to_; }
    // The module's newest log file for the mode, or "No log file found".
    std::string read_log(bool testing) const;

    // Equal modules have the same name and path; type and state take no part.
    friend bool operator==(const Module& a, const Module& b) {
        return a.name_ == b.name_ && a.path_ == b.path_;
    }

  private:
    std::string name_;
    std::filesystem::path path_;
    std::string type_;
    bool started_ = false;
    bool running_elsewhere_ = false;
    std::optional<ServerAddress> reports_to_;
    std::optional<ov_process::ChildProcess> process_;
};

// Whether the entry at `path` (named `filename`) counts as a module executable.
bool is_executable(const std::filesystem::path& path, std::string_view filename);
// The module name of a file name: every ".exe" removed, wherever it stands.
std::string module_name_of(std::string_view filename);
// The modules without ignored names (ov-qt itself and its companions), equal ones merged; the
// first of equal modules is kept.
std::vector<Module> filter_modules(std::vector<Module> modules);

// The directory of the running ov-qt executable, absolute, links resolved.
std::filesystem::path installation_directory();

// "bundled" modules in install_dir/ov_qt and install_dir (and the macOS bundle's MacOS folder).
std::vector<Module> discover_bundled_modules(const std::filesystem::path& install_dir);
// "system" modules on the search path `search_path` (colon-separated, as PATH; the system's
// default search path when absent); the first occurrence of `install_dir` is skipped.
std::vector<Module> discover_system_modules(const std::filesystem::path& install_dir,
                                            const std::optional<std::string>& search_path);
// The same with the process's PATH.
std::vector<Module> discover_system_modules(const std::filesystem::path& install_dir);

// Whether a tracking server of the suite answers at an address.
using ServerCheck = std::function<bool(const ServerAddress&)>;

// The tracking servers among the modules, and the suite's watchers, which take the server's
// address as "--host" and "--port".
bool is_server_module(std::string_view name);
bool is_watcher_module(std::string_view name);

class Manager {
  public:
    // Discovers the modules of `install_dir` (the running program's directory by default) and of
    // PATH. `server_check` defaults to asking the address over HTTP.
    explicit Manager(bool testing = false, std::optional<std::filesystem::path> install_dir = {},
                     ServerCheck server_check = {});

    bool testing() const { return testing_; }
    const std::vector<std::unique_ptr<Module>>& modules() const { return modules_; }
    std::vector<Module*> modules_bundled() const { return of_type("bundled"); }
    std::vector<Module*> modules_system() const { return of_type("system"); }

    void discover_modules();
    // Started modules whose process ended without a stop, in list order.
    std::vector<Module*> get_unexpected_stops();
    // Starts the first "bundled" module of the name, else the first "system" one. A server that
    // already answers where ov-server listens is not started a second time but adopted (marked
    // as running elsewhere). Once ov-qt has started or adopted a server, the watchers it starts
    // are told its address, so they report to it whatever ov-client.toml says.
    void start(const std::string& module_name);
    // The same for one of the modules.
    void start(Module& module);
    // Stops the first module of the name, whatever its type.
    void stop(const std::string& module_name);
    // Starts the listed modules, one server first; a server that already answers is not
    // started again but marked as running elsewhere.
    void autostart(const std::vector<std::string>& autostart_modules);
    // Whether a server of the suite answers now where ov-server listens.
    bool server_answers() const;
    // The server ov-qt started or adopted, as its clients reach it.
    const std::optional<ServerAddress>& server() const { return server_; }
    // Stops every module whose process runs, in list order.
    void stop_all();
    // The status table, through the logger.
    void print_status(const std::string& module_name = {});

  private:
    std::vector<Module*> of_type(std::string_view type) const;
    // The module `start` picks for the name, or null.
    Module* startable(const std::string& module_name) const;
    void start_server(Module& server);
    // The state column of the status table.
    std::string state_of(Module& module) const;

    bool testing_;
    std::filesystem::path install_dir_;
    std::vector<std::unique_ptr<Module>> modules_;
    ServerCheck server_check_;
    std::optional<ServerAddress> server_;
};

}  // namespace ov_qt
