/*
 * Finds the suite's "ov-*" programs and runs each as a child process under one Manager. Bundled
 * modules are searched recursively in the installation directory. System modules come from the
 * PATH entries, where the first file of each name wins. Both lists pass through `filter_modules`,
 * which drops ignored names and merges equal entries. The Manager keeps bundled modules ahead of
 * system ones, picks a bundled module first by name, and starts one server before the watchers, so
 * it can pass the server's address on as "--host"/"--port". A server that already answers on its
 * port is adopted instead of started, and the status table reports each module's state through the
 * logger.
 */
#include "ov_qt/manager.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "ov_core/executable.hpp"
#include "ov_core/log.hpp"
#include "ov_core/parent.hpp"
#include "ov_qt/platform.hpp"
#include "ov_qt/server_check.hpp"

namespace ov_qt {

namespace fs = std::filesystem;

namespace {

ov_core::log::Logger& manager_log() {
    static ov_core::log::Logger& log = ov_core::log::get_logger("ov_qt.manager");
    return log;
}

// These are compared with module names after ".exe" has been removed, so "ov-qt.exe" is ignored
// too.
constexpr std::array<std::string_view, 5> kIgnoredNames = {"ov-cli", "ov-client", "ov-qt",
                                                           "ov-qt.desktop", "ov-qt.spec"};

bool starts_with_ov(std::string_view name) {
    return name.starts_with("ov-");
}

// The entries of `dir` in the order the directory lists them (the order the user's file
// manager and `ls -f` show, not sorted).
std::vector<fs::directory_entry> list_directory(const fs::path& dir) {
    std::vector<fs::directory_entry> entries;
    for (const auto& entry : fs::directory_iterator(dir)) entries.push_back(entry);
    return entries;
}

bool can_enter(const fs::path& path) {
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable path from throwing. X_OK on a
    // directory means it can be searched.
    return fs::is_directory(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// One directory of the installation: executables named "ov-*" and, recursively, the contents
// of sub-directories named "ov-*".
void search_directory(const fs::path& dir, std::vector<Module>& found) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    for (const auto& entry : list_directory(dir)) {
        const std::string filename = entry.path().filename().string();
        if (!starts_with_ov(filename)) continue;
        const fs::path path = dir / filename;
        // A regular executable is taken before the directory test. An "ov-*" entry that is neither
        // an executable nor an enterable directory is only logged.
        if (is_executable(path, filename)) {
            found.emplace_back(module_name_of(filename), path, "bundled");
        } else if (can_enter(path)) {
            search_directory(path, found);
        } else {
            manager_log().warning("Found matching file but was not executable: " + path.string());
        }
    }
}

void log_found(const std::vector<Module>& modules, std::string_view kind) {
    manager_log().info("Found " + std::to_string(modules.size()) + " " + std::string(kind) +
                       " modules");
    for (const auto& m : modules)
        manager_log().debug(" - " + m.name() + " at " + m.path().string());
}

std::string default_search_path() {
    // `confstr` counts the terminating NUL, and 0 means there is no value. For "/bin:/usr/bin" it
    // returns 14; the string is filled, then cut to 13 characters.
    const size_t size = ::confstr(_CS_PATH, nullptr, 0);
    if (size == 0) return "/bin:/usr/bin";
    std::string value(size, '\0');
    ::confstr(_CS_PATH, value.data(), size);
    value.resize(size - 1);
    return value;
}

std::string pad(const std::string& text, size_t width) {
    // Longer text is not cut, so a long name pushes the later columns to the right.
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

}  // namespace

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        // "a,,b" gives {"a", "", "b"}, "" gives {""}, and "a," gives {"a", ""}. On the last piece,
        // `at` is npos, so the wrapped length makes substr run to the end.
        const size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

Module::Module(std::string name, fs::path path, std::string type)
    : name_(std::move(name)), path_(std::move(path)), type_(std::move(type)) {
    if (type_ != "bundled" && type_ != "system") {
        throw std::invalid_argument("Module type must be 'bundled' or 'system', not '" + type_ +
                                    "'");
    }
}

void Module::start(bool testing, const std::vector<std::string>& args,
                   std::optional<ServerAddress> reports_to) {
    // This checks the live process, not `started_`, so a module whose process ended can be started
    // again.
    if (is_alive()) {
        manager_log().warning("Module " + name_ + " is already running; not starting it again");
        return;
    }
    manager_log().info("Starting module " + name_);
    std::vector<std::string> argv{path_.string()};
    if (testing) argv.emplace_back("--testing");
    argv.insert(argv.end(), args.begin(), args.end());
    platform::before_module_start();
    // Its environment names our process id, so that it can tell it was started by ov-qt (not
    // on Windows, where modules outlive ov-qt anyway).
    ov_process::Environment additions;
    if constexpr (!platform::kWindows) {
        additions[ov_core::kManagerPidVariable] = std::to_string(::getpid());
    }
    process_ = ov_process::ChildProcess::spawn(argv, additions);
    // These fields are set only after `spawn` returned, so a throwing spawn leaves them untouched.
    started_ = true;
    reports_to_ = std::move(reports_to);
}

void Module::stop() {
    if (!started_) {
        manager_log().warning("Tried to stop module " + name_ + ", but it hasn't been started");
        return;
    }
    // A started module whose process ended is still reset here, which clears `started_` so
    // `get_unexpected_stops` no longer lists it.
    if (!is_alive()) {
        manager_log().warning("Tried to stop module " + name_ + ", but it wasn't running");
    } else {
        manager_log().debug("Stopping module " + name_);
        process_->terminate();
        manager_log().debug("Waiting for module " + name_ + " to shut down");
        process_->wait();
        manager_log().info("Stopped module " + name_);
    }
    process_.reset();
    started_ = false;
}

void Module::toggle(bool testing) {
    // This decides by `started_`, so a module that ended by itself is cleared on the first toggle
    // and started on the next.
    if (started_) {
        stop();
    } else {
        start(testing);
    }
}

bool Module::is_alive() {
    return process_ && process_->running();
}

std::string Module::read_log(bool testing) const {
    const auto file = ov_core::log::get_latest_log_file(name_, testing);
    if (!file) return "No log file found";
    std::ifstream in(*file, std::ios::binary);
    std::stringstream text;
    // The file is read whole and in binary mode, so line endings come back as stored.
    text << in.rdbuf();
    return text.str();
}

bool is_executable(const fs::path& path, std::string_view filename) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    // On Windows only the ".exe" suffix decides; the X_OK and ".desktop" tests below are not
    // reached.
    if constexpr (platform::kWindows) return filename.ends_with(".exe");
    if (::access(path.c_str(), X_OK) != 0) return false;
    return !filename.ends_with(".desktop");
}

std::string module_name_of(std::string_view filename) {
    std::string name;
    size_t start = 0;
    // Every ".exe" is cut out: "ov-a.exe" gives "ov-a", "ov-a.exe.exe" gives "ov-a", and
    // "ov-a.exe-b" gives "ov-a-b".
    for (size_t at; (at = filename.find(".exe", start)) != std::string_view::npos; start = at + 4) {
        name.append(filename.substr(start, at - start));
    }
    name.append(filename.substr(start));
    return name;
}

std::vector<Module> filter_modules(std::vector<Module> modules) {
    std::vector<Module> kept;
    for (auto& m : modules) {
        if (std::find(kIgnoredNames.begin(), kIgnoredNames.end(), m.name()) !=
            kIgnoredNames.end()) {
            continue;
        }
        // Equality is name plus path, so two files of one name in different folders are both kept.
        if (std::find(kept.begin(), kept.end(), m) != kept.end()) continue;
        kept.push_back(std::move(m));
    }
    return kept;
}

fs::path installation_directory() {
    return ov_core::executable_path().parent_path();
}

std::vector<Module> discover_bundled_modules(const fs::path& install_dir) {
    std::vector<Module> found;
    // The "ov_qt" sub-folder comes first, so its module of a name is listed ahead of one directly
    // in `install_dir`. `start` picks the earlier one.
    search_directory(install_dir / "ov_qt", found);
    search_directory(install_dir, found);
    if constexpr (platform::kMacOS) {
        // On macOS, when `install_dir` is already the MacOS folder, the normalized path equals it
        // and the same files are found twice; `filter_modules` merges them.
        search_directory((install_dir / ".." / "MacOS").lexically_normal(), found);
    }
    auto modules = filter_modules(std::move(found));
    log_found(modules, "bundled");
    return modules;
}

std::vector<Module> discover_system_modules(const fs::path& install_dir,
                                            const std::optional<std::string>& search_path) {
    auto entries = split(search_path.value_or(default_search_path()), ':');
    // Only an entry textually equal to `install_dir` is removed, and only its first occurrence; a
    // spelling with a trailing slash stays.
    if (auto it = std::find(entries.begin(), entries.end(), install_dir.string());
        it != entries.end()) {
        entries.erase(it);
    }
    std::vector<Module> found;
    for (const auto& entry : entries) {
        std::error_code ec;
        // Empty PATH entries and ones that are not directories are skipped. System folders are not
        // searched recursively.
        if (entry.empty() || !fs::is_directory(entry, ec)) continue;
        const fs::path dir(entry);
        std::vector<fs::directory_entry> listing;
        try {
            listing = list_directory(dir);
        } catch (const fs::filesystem_error& e) {
            // Only a permission error skips the folder; any other listing error reaches the
            // caller, which means the Manager constructor.
            if (e.code() != std::errc::permission_denied) throw;
            manager_log().warning("PermissionError while listing " + dir.string() + ", skipping");
            continue;
        }
        for (const auto& item : listing) {
            const std::string filename = item.path().filename().string();
            if (!starts_with_ov(filename)) continue;
            const fs::path path = dir / filename;
            if (!is_executable(path, filename)) continue;
            std::string name = module_name_of(filename);
            const bool known = std::any_of(found.begin(), found.end(),
                                           [&](const Module& m) { return m.name() == name; });
            // As in a shell lookup, the earliest PATH folder with the name wins, and later files
            // of that name are dropped.
            if (!known) found.emplace_back(std::move(name), path, "system");
        }
    }
    auto modules = filter_modules(std::move(found));
    log_found(modules, "system");
    return modules;
}

std::vector<Module> discover_system_modules(const fs::path& install_dir) {
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to the system's default search path from `confstr`.
    return discover_system_modules(install_dir,
                                   path ? std::optional<std::string>(path) : std::nullopt);
}

bool is_server_module(std::string_view name) {
    return name == "ov-server" || name == "ov-server-ng";
}

bool is_watcher_module(std::string_view name) {
    return name.starts_with("ov-watcher-");
}

// ---- Manager

Manager::Manager(bool testing, std::optional<fs::path> install_dir, ServerCheck server_check)
    : testing_(testing),
      install_dir_(install_dir ? *install_dir : installation_directory()),
      server_check_(std::move(server_check)) {
    // An empty checker is replaced by an HTTP probe of the suite's server.
    if (!server_check_) {
        server_check_ = [](const ServerAddress& address) { return suite_server_answers(address); };
    }
    discover_modules();
}

void Manager::discover_modules() {
    auto found = discover_bundled_modules(install_dir_);
    for (auto& m : discover_system_modules(install_dir_)) found.push_back(std::move(m));
    // This can be called again. A module already held (same name and path) keeps its object and
    // process, and new ones are appended, so the `Module*` values handed out stay valid.
    for (auto& m : filter_modules(std::move(found))) {
        const bool known = std::any_of(modules_.begin(), modules_.end(),
                                       [&](const auto& have) { return *have == m; });
        if (!known) modules_.push_back(std::make_unique<Module>(std::move(m)));
    }
}

std::vector<Module*> Manager::of_type(std::string_view type) const {
    std::vector<Module*> out;
    for (const auto& m : modules_) {
        if (m->type() == type) out.push_back(m.get());
    }
    return out;
}

std::vector<Module*> Manager::get_unexpected_stops() {
    std::vector<Module*> out;
    for (const auto& m : modules_) {
        // `is_alive` collects the exit status, and the module keeps `started()` true until it is
        // stopped.
        if (m->started() && !m->is_alive()) out.push_back(m.get());
    }
    return out;
}

Module* Manager::startable(const std::string& module_name) const {
    // A bundled module of the name is preferred over a system one whatever their positions in the
    // list.
    for (const char* type : {"bundled", "system"}) {
        for (const auto& m : modules_) {
            if (m->type() == type && m->name() == module_name) return m.get();
        }
    }
    return nullptr;
}

bool Manager::server_answers() const {
    return server_check_(reachable(server_address(testing_)));
}

void Manager::start(const std::string& module_name) {
    if (Module* m = startable(module_name)) {
        start(*m);
    } else {
        manager_log().error("Manager tried to start nonexistent module " + module_name);
    }
}

void Manager::start(Module& m) {
    if (is_server_module(m.name())) {
        start_server(m);
    } else if (is_watcher_module(m.name()) && server_) {
        m.start(testing_, {"--host", server_->host, "--port", std::to_string(server_->port)},
                server_);
    } else if (is_watcher_module(m.name())) {
        m.start(testing_, {}, client_server_address(testing_));
    } else {
        m.start(testing_);
    }
}

void Manager::start_server(Module& server) {
    const ServerAddress address = reachable(server_address(testing_));
    // Something else answering while our own process is not alive is adopted. A second adoption
    // only warns. In all other cases the flag is cleared and `Module::start` runs, which itself
    // declines when our process still runs.
    if (!server.is_alive() && server_check_(address)) {
        // A second server would find the port taken and end at once (an orphan of an earlier
        // session, or one the user runs as a service, holds it): use the one that answers.
        if (server.running_elsewhere()) {
            manager_log().warning(
                server.name() + " is already running (not started by ov-qt); not starting another");
        } else {
            server.set_running_elsewhere(true);
            manager_log().info(server.name() + " is already running (not started by ov-qt)");
        }
    } else {
        server.set_running_elsewhere(false);
        server.start(testing_);
    }
    // This is reached in both branches, so later watchers get the address. If `start` throws, the
    // address is not set.
    server_ = address;
}

void Manager::stop(const std::string& module_name) {
    for (const auto& m : modules_) {
        if (m->name() == module_name) {
            m->stop();
            return;
        }
    }
    manager_log().error("Manager tried to stop nonexistent module " + module_name);
}

void Manager::autostart(const std::vector<std::string>& autostart_modules) {
    for (const auto& name : autostart_modules) {
        const bool known = std::any_of(modules_.begin(), modules_.end(),
                                       [&](const auto& m) { return m->name() == name; });
        if (!known) manager_log().error("Module " + name + " not found");
    }
    // Duplicates go; the remaining order is the order of first mention.
    std::vector<std::string> names;
    for (const auto& name : autostart_modules) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    const auto has = [&](std::string_view name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    // Only one server is started, with "ov-server-ng" preferred. {"ov-watcher-afk", "ov-server",
    // "ov-server-ng"} starts ov-server-ng, then ov-watcher-afk with its "--host"/"--port";
    // ov-server is dropped.
    const char* server = has("ov-server-ng") ? "ov-server-ng"
                         : has("ov-server")  ? "ov-server"
                                             : nullptr;
    if (server) start(server);
    std::erase_if(names, [](const std::string& n) { return is_server_module(n); });
    // Unknown names still go to `start`, which logs a second error for them.
    for (const auto& name : names) start(name);
}

void Manager::stop_all() {
    for (const auto& m : modules_) {
        // Started modules whose process already ended are skipped, so they keep `started()` true.
        if (m->is_alive()) m->stop();
    }
}

std::string Manager::state_of(Module& m) const {
    if (m.is_alive()) {
        const auto& to = m.reports_to();
        // The reported server is probed on each status call, so printing the table makes one check
        // per running module that reports somewhere.
        if (to && !server_check_(*to))
            return "running, cannot reach ov-server at " + to_string(*to);
        return "running";
    }
    // An adopted server shows as running only while it still answers; otherwise it reads
    // "stopped".
    if (m.running_elsewhere() && server_answers()) return "running (adopted)";
    return "stopped";
}

void Manager::print_status(const std::string& module_name) {
    const auto row = [this](Module& m) {
        // The widths of 18 and 10, each plus the two-space gap, match the header: "name" and 16
        // spaces is 20 characters, "status" and 6 spaces is 12.
        return pad(m.name(), 18) + "  " + pad(state_of(m), 10) + "  " + m.type();
    };
    const std::string header = "name                status      type";
    if (!module_name.empty()) {
        for (const auto& m : modules_) {
            if (m->name() == module_name) {
                manager_log().info(header);
                manager_log().info(row(*m));
                return;
            }
        }
        // An unknown name logs an error and prints no header.
        manager_log().error("Module " + module_name + " not found");
        return;
    }
    manager_log().info(header);
    for (const auto& m : modules_) manager_log().info(row(*m));
}

}  // namespace ov_qt
