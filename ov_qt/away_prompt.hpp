#pragma once
// The question on return from time away: "Away 10:15–11:00 (45m). What was it?" A small window
// near the tray that does not take the keyboard from the window the user is typing in; an
// answer becomes one manual entry over the away span.
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ov_qt/manual.hpp"
#include "ov_qt/server_check.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace ov_qt {

class CategoryBox;

// "Away 10:15–11:00 (45m). What was it?", the times in the local zone.
std::string away_question(const AwaySpan& span, const std::string& duration_text);

class AwayPrompt : public QWidget {
  public:
    // Unanswered, the prompt closes itself after `lifetime`.
    AwayPrompt(ServerAddress server, AwaySpan span, const std::string& duration_text,
               const std::vector<RecentLabel>& labels,
               const std::vector<CategoryChoice>& categories, std::chrono::milliseconds lifetime);

    const AwaySpan& span() const { return span_; }
    QString question() const;
    // What a test (or an accessibility tool) presses.
    const std::vector<QPushButton*>& label_buttons() const { return label_buttons_; }
    QLineEdit* text_field() const { return text_; }
    QPushButton* add_button() const { return add_; }
    QPushButton* ignore_button() const { return ignore_; }
    CategoryBox* category_box() const { return category_; }
    // The server's refusal of the last answer; empty while there is none.
    QString error_text() const;

  private:
    // Stores the entry and closes; a refusal stays shown, with nothing typed lost.
    void answer(const std::string& label, const ov_core::Json& category);

    ServerAddress server_;
    AwaySpan span_;
    QLabel* question_ = nullptr;
    std::vector<QPushButton*> label_buttons_;
    QLineEdit* text_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* ignore_ = nullptr;
    CategoryBox* category_ = nullptr;
    QLabel* error_ = nullptr;
    bool answered_ = false;
};

struct AwayWatchOptions {
    std::chrono::milliseconds poll{std::chrono::seconds(10)};
    std::chrono::milliseconds lifetime{std::chrono::minutes(5)};
    // In place of the server's "away_prompt_minutes" when given (a test driving the real AFK
    // watcher waits seconds, not minutes).
    std::optional<std::chrono::seconds> minimum_away{};
};

// Asks the server every `poll` whether an away span has just ended, and puts the question
// when it lasted at least the setting, no timer runs (the entry would overlap it) and it was
// not asked about before.
class AwayWatch : public QObject {
  public:
    explicit AwayWatch(ServerAddress server, AwayWatchOptions options = {},
                       QObject* parent = nullptr);
    // An open prompt goes with the watch (ov-qt quitting).
    ~AwayWatch() override;

    // One round of the poll.
    void check();
    // The prompt on screen, if any.
    AwayPrompt* prompt() const { return prompt_.data(); }
    // Where the tray icon is (an empty rectangle when unknown): the prompt opens beside it,
    // otherwise at the lower right of the screen.
    void set_anchor(std::function<QRect()> anchor) { anchor_ = std::move(anchor); }

  private:
    void show_prompt(const AwaySpan& span);

    ServerAddress server_;
    AwayWatchOptions options_;
    std::optional<std::string> hostname_;
    std::set<ov_core::TimePoint> judged_;  // the starts of the spans already decided on
    QPointer<AwayPrompt> prompt_;
    std::function<QRect()> anchor_;
};

// Where a window of `size` goes beside `anchor` (the tray icon) within `screen`: below an
// anchor in the upper half, above one in the lower half; at the lower right of `screen` when
// the anchor is empty.
QPoint prompt_position(QSize size, QRect anchor, QRect screen);

}  // namespace ov_qt
