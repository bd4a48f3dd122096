/*
 * Process-wide logging. Loggers filter by one shared level, turn each call into a Record with the
 * caller's source location, and pass it to every installed handler. Handlers sit in an immutable
 * vector that is swapped whole under a mutex, so dispatch takes a snapshot and writes without that
 * lock. With no handler, warnings and worse fall back to bare stderr text. setup_logging resets
 * the level and handlers, applies LOG_LEVEL, adds the stderr and file handlers asked for and
 * installs a terminate hook; unhandled errors reach the log through that hook or through run_main.
 */
#include "ov_core/log.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "ov_core/decorators.hpp"
#include "ov_core/dirs.hpp"

namespace ov_core::log {

namespace {

using Clock = std::chrono::system_clock;

// Process-wide state. Allocated once and never freed, so that logging from static
// destructors or a terminate handler at exit still finds it.
struct State {
    // One level shared by every logger, not only root; it is kept as an int in an atomic so any
    // thread can read or change it.
    std::atomic<int> level{static_cast<int>(Level::WARNING)};

    std::mutex handlers_mutex;
    // Replaced as a whole on change; writers log through a snapshot without holding the lock.
    std::shared_ptr<const std::vector<std::shared_ptr<Handler>>> handlers =
        std::make_shared<const std::vector<std::shared_ptr<Handler>>>();

    std::mutex loggers_mutex;
    // std::less<> allows lookup with a string_view; entries are never erased, so a returned
    // Logger& stays valid.
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;

    std::mutex file_mutex;
    // The path create_log_file last chose, which the deprecated accessor reads back.
    std::optional<std::filesystem::path> current_log_file;
    // Empty unless set_log_file_clock set it; otherwise the system clock dates new log file names.
    std::function<Clock::time_point()> file_clock;

    std::mutex last_resort_mutex;
    // Whether setup_logging installed a stderr handler: then an unhandled error is not
    // printed a second time.
    std::atomic<bool> stderr_handler{false};
    // The terminate handler replaced by on_terminate, called only when no stderr handler exists.
    std::atomic<std::terminate_handler> previous_terminate{nullptr};
    // Until setup_logging installs the hook, an unhandled error gets the default handling.
    std::atomic<bool> hook_installed{false};
};

State& state() {
    static State* const s = new State;
    return *s;
}

// Drops sub-second precision and fills a local tm with localtime_r, which is reentrant across
// threads.
std::tm local_tm(Clock::time_point time) {
    const std::time_t seconds =
        std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
    std::tm tm{};
    localtime_r(&seconds, &tm);
    return tm;
}

std::string format_local(Clock::time_point time, const char* pattern) {
    const std::tm tm = local_tm(time);
    char buffer[64];
    // strftime returns 0 when the result does not fit in 64 bytes, which gives an empty string;
    // the patterns used here are far shorter.
    const std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &tm);
    return std::string(buffer, n);
}

std::string demangle(const char* mangled) {
    int status = 0;
    // __cxa_demangle allocates with malloc, hence free; on any failure the mangled name is
    // returned unchanged.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// std::throw_with_nested throws a library type derived from the caller's; show the latter.
std::string exception_type_name(const std::type_info& type) {
    std::string name = demangle(type.name());
    constexpr std::string_view kNested = "std::_Nested_exception<";
    if (name.starts_with(kNested) && name.ends_with('>')) {
        name = name.substr(kNested.size(), name.size() - kNested.size() - 1);
    }
    return name;
}

// Rethrows to recover the dynamic type and message, then follows std::nested_exception links
// recursively. Each cause is appended on a new line after "Caused by ", so an error wrapping one
// cause yields two lines.
void describe_into(const std::exception_ptr& error, std::string& out, bool cause) {
    if (cause) out += "\nCaused by ";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        out += exception_type_name(typeid(e));
        out += ": ";
        out += e.what();
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            describe_into(std::current_exception(), out, true);
        }
    } catch (...) {
        // A thrown value outside std::exception has no message, so only its type name, or "unknown
        // error", is written.
        const std::type_info* type = abi::__cxa_current_exception_type();
        out += type ? exception_type_name(*type) : std::string("unknown error");
    }
}

// The bare function name, as a reader would search for it: "TestBody" rather than
// "virtual void {anonymous}::Suite_Test::TestBody()".
std::string bare_function_name(std::string_view signature) {
    // Walks left from the first '(' over identifier characters: "void ns::Foo::bar(int)" gives
    // "bar", and a destructor keeps its '~'. With no '(' or no identifier before it, the whole
    // signature is returned.
    const std::size_t paren = signature.find('(');
    if (paren == std::string_view::npos) return std::string(signature);
    std::size_t begin = paren;
    while (begin > 0) {
        const char c = signature[begin - 1];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '~')) break;
        --begin;
    }
    if (begin == paren) return std::string(signature);
    return std::string(signature.substr(begin, paren - begin));
}

std::string json_string(std::string_view text) {
    // ensure_ascii with the replace handler: invalid UTF-8 becomes U+FFFD rather than making dump
    // throw.
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

void write_all(std::FILE* stream, const std::string& text) {
    // Flushed after each entry, so nothing waits in the buffer if the process aborts.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

class StreamHandler : public Handler {
  public:
    StreamHandler(std::FILE* stream, Formatter formatter)
        : stream_(stream), formatter_(std::move(formatter)) {}

    void handle(const Record& record) override {
        // Format outside the lock; the lock only keeps whole entries together.
        std::string text = formatter_(record);
        text += '\n';
        std::lock_guard lock(mutex_);
        write_all(stream_, text);
    }

  protected:
    std::FILE* stream_;

  private:
    Formatter formatter_;
    std::mutex mutex_;
};

// Owns the FILE and closes it when the last shared_ptr, including any dispatch snapshot, lets go;
// copies are deleted so it is closed only once.
class FileHandler : public StreamHandler {
  public:
    FileHandler(std::FILE* file, Formatter formatter) : StreamHandler(file, std::move(formatter)) {}
    ~FileHandler() override { std::fclose(stream_); }
    FileHandler(const FileHandler&) = delete;
    FileHandler& operator=(const FileHandler&) = delete;
};

// Copies the shared pointer under the lock; the snapshot stays usable after the list is replaced.
std::shared_ptr<const std::vector<std::shared_ptr<Handler>>> handler_snapshot() {
    State& s = state();
    std::lock_guard lock(s.handlers_mutex);
    return s.handlers;
}

// With no handler at all, warnings and worse still reach the user as bare text on stderr,
// which is how a bad LOG_LEVEL is reported before the handlers exist.
void last_resort(const Record& record) {
    // Without handlers, DEBUG and INFO records are dropped silently.
    if (record.level < Level::WARNING) return;
    std::string text = record.message;
    if (record.error) text += "\n" + *record.error;
    text += '\n';
    State& s = state();
    std::lock_guard lock(s.last_resort_mutex);
    write_all(stderr, text);
}

// Runs the handlers in order. If one throws, the rest are skipped for this record, and the error
// is printed to stderr instead of reaching the caller.
void dispatch(const Record& record) noexcept {
    try {
        const auto handlers = handler_snapshot();
        if (handlers->empty()) {
            last_resort(record);
            return;
        }
        for (const auto& handler : *handlers) handler->handle(record);
    } catch (...) {
        // A failing output must not take the caller down; say so where someone may see it.
        try {
            // The inner catch drops even a failure to write this notice.
            write_all(stderr, "--- Logging error ---\n" + describe_error(std::current_exception()) +
                                  "\nMessage: " + record.message + "\n");
        } catch (...) {
        }
    }
}

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

Clock::time_point file_clock_now() {
    State& s = state();
    std::lock_guard lock(s.file_mutex);
    return s.file_clock ? s.file_clock() : Clock::now();
}

std::filesystem::path create_log_file(std::string_view name, bool testing, bool json) {
    const auto dir = dirs::get_log_dir(name);
    std::string file_name(name);
    file_name += '_';
    if (testing) file_name += "testing_";
    // The time uses hyphens for colons: name "app", testing and JSON give
    // "app_testing_YYYY-MM-DDTHH-MM-SS.log.json".
    file_name += format_local(file_clock_now(), "%Y-%m-%dT%H-%M-%S");
    file_name += json ? ".log.json" : ".log";
    auto path = dir / file_name;
    State& s = state();
    std::lock_guard lock(s.file_mutex);
    s.current_log_file = path;
    return path;
}

void report_unhandled(const std::exception_ptr& error) {
    // Before setup_logging the error goes straight to stderr. Afterwards it is logged at ERROR
    // through root, and also printed to stderr only when no stderr handler already did so.
    if (!state().hook_installed.load()) {
        write_all(stderr, describe_error(error) + "\n");
        return;
    }
    root().log(Level::ERROR, "Unhandled exception", error);
    if (!state().stderr_handler.load()) {
        write_all(stderr, describe_error(error) + "\n");
    }
}

[[noreturn]] void on_terminate() {
    State& s = state();
    // Terminate may run with no active exception, in which case nothing is logged.
    if (const auto error = std::current_exception()) {
        root().log(Level::ERROR, "Unhandled exception", error);
    }
    // Without a stderr handler the default handling still shows the error.
    if (!s.stderr_handler.load()) {
        if (const auto previous = s.previous_terminate.load()) previous();
    }
    std::abort();
}

void install_unhandled_error_hook() {
    State& s = state();
    const auto previous = std::set_terminate(on_terminate);
    // Skips storing on_terminate itself when setup_logging runs again, which would make it call
    // itself.
    if (previous != on_terminate) s.previous_terminate.store(previous);
    s.hook_installed.store(true);
}

std::optional<std::filesystem::path> current_log_file_path() {
    State& s = state();
    std::lock_guard lock(s.file_mutex);
    return s.current_log_file;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::NOTSET:
            return "NOTSET";
        case Level::DEBUG:
            return "DEBUG";
        case Level::INFO:
            return "INFO";
        case Level::WARNING:
            return "WARNING";
        case Level::ERROR:
            return "ERROR";
        case Level::CRITICAL:
            return "CRITICAL";
    }
    return "UNKNOWN";
}

std::optional<Level> level_from_name(std::string_view upper_name) {
    // Expects an upper-cased name. FATAL and WARN are aliases, so "WARN" and "WARNING" both give
    // WARNING; unknown names give nullopt.
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"CRITICAL", Level::CRITICAL}, {"FATAL", Level::CRITICAL}, {"ERROR", Level::ERROR},
        {"WARNING", Level::WARNING},   {"WARN", Level::WARNING},   {"INFO", Level::INFO},
        {"DEBUG", Level::DEBUG},       {"NOTSET", Level::NOTSET},
    };
    for (const auto& [name, level] : kNames) {
        if (name == upper_name) return level;
    }
    return std::nullopt;
}

std::string describe_error(const std::exception_ptr& error) {
    std::string out;
    if (error) describe_into(error, out, false);
    return out;
}

std::string format_human(const Record& record) {
    std::string level(level_name(record.level));
    // Pads names shorter than five characters, so "INFO" becomes "INFO " and the brackets line up;
    // longer names are kept whole.
    if (level.size() < 5) level.resize(5, ' ');
    std::string line = format_local(record.time, "%Y-%m-%d %H:%M:%S");
    // Line shape: "<local time> [LEVEL]: message  (logger:line)", with the error on the following
    // lines.
    line += " [" + level + "]: " + record.message + "  (" + record.logger + ":" +
            std::to_string(record.line) + ")";
    if (record.error) line += "\n" + *record.error;
    return line;
}

std::string format_json(const Record& record) {
    const std::filesystem::path path(record.pathname);
    // Milliseconds within the second. % keeps the sign for times before 1970, so a negative
    // remainder is moved up by 1000 below.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch())
            .count() %
        1000;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ",%03d",
                  static_cast<int>(millis < 0 ? millis + 1000 : millis));
    // Fixed member order. The values are already JSON text, so lineno goes in as a bare number
    // while the rest are quoted.
    const std::pair<std::string_view, std::string> members[] = {
        {"asctime", json_string(format_local(record.time, "%Y-%m-%d %H:%M:%S") + fraction)},
        {"filename", json_string(path.filename().string())},
        {"funcName", json_string(record.function)},
        {"levelname", json_string(level_name(record.level))},
        {"lineno", std::to_string(record.line)},
        {"module", json_string(path.stem().string())},
        {"message", json_string(record.message)},
        {"name", json_string(record.logger)},
        {"pathname", json_string(record.pathname)},
    };
    std::string out = "{";
    for (const auto& [key, value] : members) {
        if (out.size() > 1) out += ", ";
        out += json_string(key) + ": " + value;
    }
    // exc_info appears only for records carrying an error.
    if (record.error) out += ", " + json_string("exc_info") + ": " + json_string(*record.error);
    out += "}";
    return out;
}

std::shared_ptr<Handler> make_stream_handler(std::FILE* stream, Formatter formatter) {
    return std::make_shared<StreamHandler>(stream, std::move(formatter));
}

std::shared_ptr<Handler> make_file_handler(const std::filesystem::path& path, Formatter formatter) {
    // "e": close-on-exec, so child processes do not inherit the log file.
    std::FILE* file = std::fopen(path.c_str(), "we");
    if (file == nullptr) {
        throw std::filesystem::filesystem_error("cannot open log file", path,
                                                std::error_code(errno, std::generic_category()));
    }
    return std::make_shared<FileHandler>(file, std::move(formatter));
}

void Logger::log(Level level, std::string_view message, std::source_location where) const {
    log(level, message, std::exception_ptr(), where);
}

void Logger::log(Level level, std::string_view message, const std::exception_ptr& error,
                 std::source_location where) const {
    // Checked first, so a disabled call never builds a Record or describes the error.
    if (!enabled_for(level)) return;
    Record record{
        .time = Clock::now(),
        .level = level,
        .message = std::string(message),
        .logger = name_,
        .pathname = where.file_name(),
        .function = bare_function_name(where.function_name()),
        .line = where.line(),
        .error = std::nullopt,
    };
    if (error) record.error = describe_error(error);
    dispatch(record);
}

bool Logger::enabled_for(Level level) const {
    return static_cast<int>(level) >= state().level.load(std::memory_order_relaxed);
}

Logger& root() {
    // Never freed, and kept apart from the map: get_logger returns it for "" and "root".
    static Logger* const logger = new Logger("root");
    return *logger;
}

Logger& get_logger(std::string_view name) {
    if (name.empty() || name == "root") return root();
    State& s = state();
    std::lock_guard lock(s.loggers_mutex);
    // The heterogeneous find avoids a string copy; each name is stored once, so repeated calls
    // return the same Logger.
    auto it = s.loggers.find(name);
    if (it == s.loggers.end()) {
        it =
            s.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
    }
    return *it->second;
}

void set_root_level(Level level) {
    state().level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level root_level() {
    return static_cast<Level>(state().level.load(std::memory_order_relaxed));
}

void add_handler(std::shared_ptr<Handler> handler) {
    State& s = state();
    std::lock_guard lock(s.handlers_mutex);
    // Copy-on-write: a new vector with the handler added replaces the old one, while snapshots
    // taken earlier keep the old list.
    auto next = std::make_shared<std::vector<std::shared_ptr<Handler>>>(*s.handlers);
    next->push_back(std::move(handler));
    s.handlers = std::move(next);
}

void clear_handlers() {
    State& s = state();
    std::lock_guard lock(s.handlers_mutex);
    s.handlers = std::make_shared<const std::vector<std::shared_ptr<Handler>>>();
}

std::vector<std::shared_ptr<Handler>> handlers() {
    return *handler_snapshot();
}

void set_log_file_clock(std::function<Clock::time_point()> now) {
    State& s = state();
    std::lock_guard lock(s.file_mutex);
    s.file_clock = std::move(now);
}

void setup_logging(std::string_view name, bool testing, bool verbose, bool log_stderr,
                   bool log_file, bool log_file_json) {
    State& s = state();
    // The default comes first so that LOG_LEVEL, read next, can override it.
    set_root_level(verbose ? Level::DEBUG : Level::INFO);
    // Clearing first makes a repeated call replace the handlers rather than add to them.
    clear_handlers();
    s.stderr_handler.store(false);

    if (const char* value = std::getenv("LOG_LEVEL"); value != nullptr && *value != '\0') {
        if (const auto level = level_from_name(upper(value))) {
            set_root_level(*level);
        } else {
            root().warning(std::string("No logging level called ") + value +
                           " (as specified in env var)");
        }
    }

    if (log_stderr) {
        add_handler(make_stream_handler(stderr, format_human));
        // Set only after the handler is added, letting report_unhandled and on_terminate skip
        // their second stderr copy.
        s.stderr_handler.store(true);
    }
    if (log_file) {
        const auto path = create_log_file(name, testing, log_file_json);
        add_handler(make_file_handler(
            path, log_file_json ? Formatter(format_json) : Formatter(format_human)));
    }
    // Installed last; until then report_unhandled writes errors straight to stderr.
    install_unhandled_error_hook();
}

std::optional<std::filesystem::path> get_latest_log_file(std::string_view name, bool testing) {
    const auto dir = dirs::get_log_dir(name);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string file_name = entry.path().filename().string();
        // Substring tests: any name containing the program name counts, and "testing" anywhere in
        // a name marks a test file.
        if (file_name.find(name) == std::string::npos) continue;
        if ((file_name.find("testing") != std::string::npos) != testing) continue;
        names.push_back(std::move(file_name));
    }
    if (names.empty()) return std::nullopt;
    // Names are the program name and a fixed-width time, so the greatest is the newest.
    return dir / *std::max_element(names.begin(), names.end());
}

std::optional<std::filesystem::path> get_log_file_path(std::source_location where) {
    static const auto accessor =
        decorators::deprecated("get_log_file_path", &current_log_file_path);
    return accessor(where);
}

// Any exception escaping main_function, std or not, is reported and turned into exit status 1.
int run_main(const std::function<int()>& main_function) {
    try {
        return main_function();
    } catch (...) {
        report_unhandled(std::current_exception());
        return 1;
    }
}

}  // namespace ov_core::log
