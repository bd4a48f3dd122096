/*
 * Decides which goal notices are due and remembers the ones shown across runs. GoalNoticeLog loads
 * shown ids from a JSON file, and each add rewrites the file. due_notices keeps goals that apply,
 * are over or met, and are not yet in the log. GoalChecker polls on a timer, does nothing when the
 * server's goal_notifications setting is false, fetches progress (for date_ when given), and
 * records each due notice before passing it to notify_.
 */
#include "ov_qt/goal_notices.hpp"

#include <QTimer>
#include <algorithm>
#include <fstream>
#include <sstream>

#include "ov_core/dirs.hpp"
#include "ov_core/log.hpp"

namespace ov_qt {

namespace {

ov_core::log::Logger& goal_notices_log() {
    static ov_core::log::Logger& l = ov_core::log::get_logger("ov_qt.goals");
    return l;
}

// A year of daily goals' notices and more: old ones are of no use, the file stays small.
constexpr std::size_t kKept = 1000;

// Gives an empty string for a missing or non-string member.
std::string text_member(const ov_core::Json& value, const char* key) {
    const auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// A missing file starts an empty log silently. The parse does not throw, so broken JSON fails
// is_object and is logged. Ids that are not strings are skipped.
GoalNoticeLog::GoalNoticeLog(std::filesystem::path file) : file_(std::move(file)) {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    const auto value = ov_core::Json::parse(text.str(), nullptr, false);
    if (!value.is_object() || !value.contains("notified") || !value["notified"].is_array()) {
        goal_notices_log().warning("Ignoring the unreadable list of goal notices in " +
                                   file_.string());
        return;
    }
    for (const auto& id : value["notified"]) {
        if (id.is_string()) ids_.push_back(id.get<std::string>());
    }
}

bool GoalNoticeLog::contains(const std::string& id) const {
    return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

// The oldest ids are dropped to keep at most kKept: a 1001st id erases the first one. The id stays
// in memory even when the write fails, so it is not repeated during this run.
bool GoalNoticeLog::add(const std::string& id) {
    ids_.push_back(id);
    if (ids_.size() > kKept) ids_.erase(ids_.begin(), ids_.end() - kKept);
    try {
        ov_core::dirs::replace_file(file_, ov_core::Json{{"notified", ids_}}.dump(1) + "\n");
        return true;
    } catch (const std::exception& e) {
        goal_notices_log().error(std::string("Cannot record a goal notice: ") + e.what());
        return false;
    }
}

// The id is key@start: a goal with no key and no start gives "@". A goal whose applies is missing
// is skipped.
std::vector<GoalNotice> due_notices(const ov_core::Json& progress, const GoalNoticeLog& log) {
    std::vector<GoalNotice> out;
    if (!progress.is_object() || !progress.contains("goals") || !progress["goals"].is_array())
        return out;
    for (const auto& goal : progress["goals"]) {
        if (!goal.is_object() || goal.value("applies", false) != true) continue;
        const std::string state = text_member(goal, "state");
        if (state != "over" && state != "met") continue;
        // Once per goal and period: a daily goal's day, a weekly goal's week.
        const std::string id = text_member(goal, "key") + "@" + text_member(goal, "start");
        if (log.contains(id)) continue;
        out.push_back(
            {id, state == "over" ? "Limit passed" : "Goal met", text_member(goal, "text")});
    }
    return out;
}

std::filesystem::path default_notice_log() {
    return ov_core::dirs::get_data_dir("ov-qt") / "goal-notices.json";
}

GoalChecker::GoalChecker(ServerAddress server, std::filesystem::path log_file, Notify notify,
                         QObject* parent, std::chrono::milliseconds every, Date date)
    : QObject(parent),
      server_(std::move(server)),
      log_(std::move(log_file)),
      notify_(std::move(notify)),
      date_(std::move(date)),
      timer_(new QTimer(this)) {
    connect(timer_, &QTimer::timeout, this, [this] { check(); });
    timer_->start(every);
}

void GoalChecker::check() {
    // Only an explicit false turns notices off; a failed request or another answer still goes on
    // to check goals.
    const auto setting = exchange(server_, "GET", "/api/0/settings/goal_notifications", nullptr,
                                  kTrayRequestTimeout);
    if (setting.status == 200 &&
        ov_core::Json::parse(setting.body, nullptr, false) == ov_core::Json(false))
        return;
    std::string path = "/api/0/goals/progress";
    if (date_) {
        // When date_ returns nothing, the server's default day is used.
        if (const auto day = date_()) path += "?date=" + *day;
    }
    const auto answer = exchange(server_, "GET", path, nullptr, kTrayRequestTimeout);
    if (answer.status != 200) return;
    for (const auto& notice :
         due_notices(ov_core::Json::parse(answer.body, nullptr, false), log_)) {
        goal_notices_log().info("Goal notice: " + notice.body);
        // The notice is recorded before it is shown.
        log_.add(notice.id);
        notify_(notice);
    }
}

}  // namespace ov_qt
