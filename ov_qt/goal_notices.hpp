#pragma once
// Goal notifications: about once a minute ov-qt asks the server how the user's goals stand and
// tells the user once when a limit is passed or an at-least goal is met. The server defines
// the figures and their texts; ov-qt only remembers whom it told, in a file, so that a restart
// does not tell again.
#include <QObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ov_core/json.hpp"
#include "ov_qt/server_check.hpp"

class QTimer;

namespace ov_qt {

struct GoalNotice {
    std::string id;  // the goal and the period it is about: told once
    std::string summary;
    std::string body;
};

// The notices already given, kept in a file across restarts; only those of recent periods are
// kept, so it stays small.
class GoalNoticeLog {
  public:
    explicit GoalNoticeLog(std::filesystem::path file);
    bool contains(const std::string& id) const;
    // Records `id` and writes the file in one step; false (and logged) when it cannot be
    // written: the notice is then still given only once in this run.
    bool add(const std::string& id);

  private:
    std::filesystem::path file_;
    std::vector<std::string> ids_;  // oldest first
};

// The notices the server's progress answer (GET /api/0/goals/progress) calls for that the log
// has not seen: a limit passed ("over") or a goal met ("met"), for goals that apply that day.
std::vector<GoalNotice> due_notices(const ov_core::Json& progress, const GoalNoticeLog& log);

// Where the log lives by default: the data folder of ov-qt.
std::filesystem::path default_notice_log();

class GoalChecker : public QObject {
  public:
    using Notify = std::function<void(const GoalNotice&)>;
    // Today's day comes from the server unless `date` gives one (tests name their day).
    using Date = std::function<std::optional<std::string>()>;

    GoalChecker(ServerAddress server, std::filesystem::path log_file, Notify notify,
                QObject* parent = nullptr,
                std::chrono::milliseconds every = std::chrono::minutes(1), Date date = {});

    // One round: asks the server, notifies what is due, records it. Nothing while the
    // `goal_notifications` setting is false or the server does not answer.
    void check();

  private:
    ServerAddress server_;
    GoalNoticeLog log_;
    Notify notify_;
    Date date_;
    QTimer* timer_;
};

}  // namespace ov_qt
