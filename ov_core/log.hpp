#pragma once
// Process-wide logging: named component loggers whose entries flow to one root logger, which
// holds the level and the output handlers.
//
//   static ov_core::log::Logger& logger = ov_core::log::get_logger("ov_client.client");
//   logger.warning(fmt::format("Bucket {} not found", id));
//
// The source line of the logging statement is captured through std::source_location.
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace ov_core::log {

enum class Level : int {
    NOTSET = 0,
    DEBUG = 10,
    INFO = 20,
    WARNING = 30,
    ERROR = 40,
    CRITICAL = 50
};

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "NOTSET".
std::string_view level_name(Level level);
// Looks up an upper-case level name, including the aliases WARN and FATAL.
std::optional<Level> level_from_name(std::string_view upper_name);

struct Record {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string message;
    std::string logger;    // dotted component name, "root" for the root logger
    std::string pathname;  // full source path
    std::string function;
    unsigned line = 0;
    std::optional<std::string> error;  // description and trace of an attached error
};

// One output. Formats and writes each record it gets as one line (plus error lines); never
// filters by level. Writes are serialised per handler.
class Handler {
  public:
    virtual ~Handler() = default;
    virtual void handle(const Record& record) = 0;
};

// The human line: "YYYY-MM-DD HH:MM:SS [LEVEL]: message  (logger:line)", followed by the
// lines of an attached error. No trailing newline.
std::string format_human(const Record& record);
// One JSON object per line with asctime, filename, funcName, levelname, lineno, module,
// message, name, pathname in that order (and exc_info when an error is attached).
std::string format_json(const Record& record);

using Formatter = std::function<std::string(const Record&)>;

// Handler writing to a stdio stream (such as stderr); the stream stays owned by the caller.
std::shared_ptr<Handler> make_stream_handler(std::FILE* stream, Formatter formatter = format_human);
// Handler writing to a file opened empty now and kept open; throws when it cannot be opened.
std::shared_ptr<Handler> make_file_handler(const std::filesystem::path& path,
                                           Formatter formatter = format_human);

// The description of an error: "type: message" for it and one "Caused by ..." line for each
// nested error. An empty pointer gives an empty text.
std::string describe_error(const std::exception_ptr& error);

class Logger {
  public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    void log(Level level, std::string_view message,
             std::source_location where = std::source_location::current()) const;
    // Attaches the error (its type, message and nested causes) to the entry.
    void log(Level level, std::string_view message, const std::exception_ptr& error,
             std::source_location where = std::source_location::current()) const;

    bool enabled_for(Level level) const;

    void debug(std::string_view m, std::source_location w = std::source_location::current()) const {
        log(Level::DEBUG, m, w);
    }
    void info(std::string_view m, std::source_location w = std::source_location::current()) const {
        log(Level::INFO, m, w);
    }
    void warning(std::string_view m,
                 std::source_location w = std::source_location::current()) const {
        log(Level::WARNING, m, w);
    }
    void error(std::string_view m, std::source_location w = std::source_location::current()) const {
        log(Level::ERROR, m, w);
    }
    void critical(std::string_view m,
                  std::source_location w = std::source_location::current()) const {
        log(Level::CRITICAL, m, w);
    }
    // ERROR entry with the error currently being handled attached.
    void exception(std::string_view m,
                   std::source_location w = std::source_location::current()) const {
        log(Level::ERROR, m, std::current_exception(), w);
    }

  private:
    std::string name_;
};

// The logger of a component; the same object for the same name, valid for the whole process.
// An empty name or "root" gives the root logger.
Logger& get_logger(std::string_view name);
Logger& root();

// Root logger configuration.
void set_root_level(Level level);
Level root_level();
void add_handler(std::shared_ptr<Handler> handler);
void clear_handlers();
// The root logger's handlers in order (lets a caller put a configuration back later).
std::vector<std::shared_ptr<Handler>> handlers();

// The clock that names new log files; an empty function restores the system clock.
void set_log_file_clock(std::function<std::chrono::system_clock::time_point()> now);

void setup_logging(std::string_view name, bool testing = false, bool verbose = false,
                   bool log_stderr = true, bool log_file = false, bool log_file_json = false);

std::optional<std::filesystem::path> get_latest_log_file(std::string_view name,
                                                         bool testing = false);

// Deprecated in favour of get_latest_log_file; warns once per process, naming the caller.
std::optional<std::filesystem::path> get_log_file_path(
    std::source_location where = std::source_location::current());

// The unhandled-error hook: runs a program's main function; an error that escapes it is
// logged as "Unhandled exception" with its trace, and the program gets an error status.
int run_main(const std::function<int()>& main_function);

}  // namespace ov_core::log
