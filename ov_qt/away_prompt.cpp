/*
 * Builds the prompt about time away and the watch that decides when to show it. AwayWatch polls
 * the server on a timer; check reads the last finished away span and decides once per span start
 * whether to ask. show_prompt builds an AwayPrompt from the server's recent labels and categories,
 * places it with prompt_position beside the tray anchor and shows it. Label buttons, the text
 * field and Add all lead to answer, which stores a manual entry through add_manual_entry and
 * closes, or else shows the server's refusal. The prompt deletes itself on close, and the watch
 * holds it only through a QPointer.
 */
#include "ov_qt/away_prompt.hpp"

#include <QDateTime>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "ov_core/log.hpp"
#include "ov_qt/category_box.hpp"

namespace ov_qt {

namespace {

ov_core::log::Logger& away_prompt_log() {
    // The logger is looked up once and then kept in the static reference.
    static ov_core::log::Logger& log = ov_core::log::get_logger("ov_qt.away_prompt");
    return log;
}

// Label buttons fill the grid row by row: with 6 labels, label index 5 lands in row 1, column 1.
constexpr int kLabelsPerRow = 4;
constexpr int kLabelWidth = 160;  // pixels of a label button's text at most
constexpr int kMargin = 12;       // from the screen's edge and from the tray icon

QString local_clock(ov_core::TimePoint t) {
    // Floored to whole milliseconds; the time is shown in local time on a 24-hour clock.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
    return QDateTime::fromMSecsSinceEpoch(ms).toString("HH:mm");
}

}  // namespace

std::string away_question(const AwaySpan& span, const std::string& duration_text) {
    return "Away " + local_clock(span.start).toStdString() + "–" +
           local_clock(span.end).toStdString() + " (" + duration_text + "). What was it?";
}

// A top-level tool window with no parent that stays on top. Each button's lambda captures its own
// copy of the label, so the caller's vector need not outlive the prompt.
AwayPrompt::AwayPrompt(ServerAddress server, AwaySpan span, const std::string& duration_text,
                       const std::vector<RecentLabel>& labels,
                       const std::vector<CategoryChoice>& categories,
                       std::chrono::milliseconds lifetime)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint),
      server_(std::move(server)),
      span_(span) {
    setWindowTitle("Orvalis — time away");
    setObjectName("away-prompt");
    // Shown beside whatever the user is typing in, never in its place: the user clicks into
    // the prompt to answer it.
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Every close, whether by answer, Ignore or the timer, deletes the widget and so nulls
    // AwayWatch's QPointer.
    setAttribute(Qt::WA_DeleteOnClose);

    auto* layout = new QVBoxLayout(this);
    question_ = new QLabel(QString::fromStdString(away_question(span, duration_text)), this);
    QFont bold = question_->font();
    bold.setBold(true);
    question_->setFont(bold);
    layout->addWidget(question_);

    category_ = new CategoryBox(categories, this);
    category_->setToolTip(
        "The category of the entry; for a recent label left at \"No "
        "category\", the one it had last time");
    if (!labels.empty()) {
        const QFontMetrics button_metrics(font());
        auto* grid = new QGridLayout;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            const QString text = QString::fromStdString(labels[i].label);
            // A long label (up to 200 bytes) must not stretch the window across the screen.
            auto* button =
                new QPushButton(button_metrics.elidedText(text, Qt::ElideRight, kLabelWidth), this);
            button->setToolTip(text);
            // Clicking a label leaves keyboard focus where it was.
            button->setFocusPolicy(Qt::NoFocus);
            grid->addWidget(button, static_cast<int>(i) / kLabelsPerRow,
                            static_cast<int>(i) % kLabelsPerRow);
            label_buttons_.push_back(button);
            connect(button, &QPushButton::clicked, this, [this, label = labels[i]] {
                // A category chosen here wins over the one the label had last time.
                const ov_core::Json chosen = category_->chosen();
                // Both the chosen category and the label's own may be null, which stores the entry
                // with no category.
                answer(label.label, chosen.is_null() ? label.category : chosen);
            });
        }
        layout->addLayout(grid);
    }

    auto* add_row = new QHBoxLayout;
    text_ = new QLineEdit(this);
    text_->setPlaceholderText("Something else…");
    add_ = new QPushButton("Add", this);
    // Add stays off until the text is not blank. The add lambda checks again because returnPressed
    // fires even while Add is disabled.
    add_->setEnabled(false);
    add_row->addWidget(text_, 1);
    add_row->addWidget(add_);
    layout->addLayout(add_row);
    connect(text_, &QLineEdit::textChanged, this,
            [this](const QString& text) { add_->setEnabled(!text.trimmed().isEmpty()); });
    const auto add = [this] {
        const QString text = text_->text().trimmed();
        if (!text.isEmpty()) answer(text.toStdString(), category_->chosen());
    };
    connect(add_, &QPushButton::clicked, this, add);
    connect(text_, &QLineEdit::returnPressed, this, add);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(category_, 1);
    ignore_ = new QPushButton("Ignore", this);
    ignore_->setFocusPolicy(Qt::NoFocus);
    bottom->addWidget(ignore_);
    layout->addLayout(bottom);
    // Nothing is stored. The watch has already marked the span as judged, so it is not asked about
    // again.
    connect(ignore_, &QPushButton::clicked, this, [this] {
        away_prompt_log().info("Away span left unnamed");
        close();
    });

    error_ = new QLabel(this);
    error_->setWordWrap(true);
    error_->setStyleSheet("color: #b00020;");
    error_->hide();
    layout->addWidget(error_);

    // Unanswered, the span stays unnamed.
    QTimer::singleShot(lifetime, this, [this] { close(); });
}

QString AwayPrompt::question() const {
    return question_->text();
}

QString AwayPrompt::error_text() const {
    return error_->text();
}

// answered_ blocks a second store after a successful one, for example a second click before the
// close. On a refusal the fields are left untouched so the user can retry, and adjustSize grows
// the window to fit the error text.
void AwayPrompt::answer(const std::string& label, const ov_core::Json& category) {
    if (answered_) return;
    if (const Refusal refusal = add_manual_entry(server_, label, category, span_)) {
        away_prompt_log().warning("The away span was not stored: " + *refusal);
        error_->setText(QString::fromStdString(*refusal));
        error_->show();
        adjustSize();
        return;
    }
    answered_ = true;
    away_prompt_log().info("Away span named \"" + label + "\"");
    close();
}

AwayWatch::AwayWatch(ServerAddress server, AwayWatchOptions options, QObject* parent)
    : QObject(parent), server_(std::move(server)), options_(options) {
    // The timer is owned by the watch. The first check comes one poll interval after construction,
    // not at once.
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { check(); });
    timer->start(options_.poll);
}

AwayWatch::~AwayWatch() {
    // The prompt has no parent, so it would outlive the watch without this; deleting through a
    // null QPointer does nothing.
    delete prompt_.data();
}

// The hostname is cached once it is read; until then every round returns early. The too-old test
// runs before any settings are read. With lifetime 5 min, a span that ended at 10:00 checked at
// 10:06 gives 10:05 < 10:06, so it is judged without a prompt.
void AwayWatch::check() {
    if (!hostname_) hostname_ = read_hostname(server_);
    if (!hostname_) return;
    const auto span = read_finished_away_span(server_, *hostname_);
    if (!span || judged_.contains(span->start)) return;
    // A span that ended before the prompt's own lifetime is too old to ask about (ov-qt
    // started long after the return, say).
    const auto now = std::chrono::system_clock::now();
    if (span->end + options_.lifetime < now) {
        judged_.insert(span->start);
        return;
    }
    std::chrono::seconds minimum{0};
    if (options_.minimum_away) {
        minimum = *options_.minimum_away;
    } else {
        const auto minutes = read_away_prompt_minutes(server_);
        // A failed read returns before judged_ is touched, so the same span is tried again next
        // round.
        if (!minutes) return;  // asked again at the next round
        minimum = std::chrono::minutes(*minutes);
    }
    const auto timer = read_timer(server_);
    if (!timer) return;
    // The span is marked before the decision. A span that was too short, or that ended while a
    // timer ran, is never asked about, even after the timer stops.
    judged_.insert(span->start);
    // 0 turns the prompt off; a running timer would refuse the entry.
    if (minimum.count() == 0 || span->end - span->start < minimum || timer->running) return;
    show_prompt(*span);
}

void AwayWatch::show_prompt(const AwaySpan& span) {
    // If the server gives no duration text, 2700 s falls back to "45 min".
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(span.end - span.start).count();
    const std::string duration =
        read_duration_text(server_, seconds).value_or(std::to_string(seconds / 60) + " min");
    // close() deletes the old prompt, since it was built with WA_DeleteOnClose.
    if (prompt_) prompt_->close();  // a newer span replaces an unanswered one
    prompt_ = new AwayPrompt(server_, span, duration, read_recent_labels(server_),
                             read_categories(server_), options_.lifetime);
    prompt_->adjustSize();
    const QRect anchor = anchor_ ? anchor_() : QRect();
    // The screen under the anchor's centre is used, else the primary one. With no screen at all
    // the area is an empty rectangle.
    const QScreen* screen = anchor.isValid() ? QGuiApplication::screenAt(anchor.center()) : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    // The frame size, which includes the window decorations, is measured after adjustSize so the
    // layout has settled.
    prompt_->move(prompt_position(prompt_->frameGeometry().size(), anchor, area));
    prompt_->show();
    away_prompt_log().info("Asking what the time away was: " + prompt_->question().toStdString());
}

// QRect's right() is left + width - 1, hence the +1 terms. With a screen of 1920x1080 and a window
// of 300x200 and no anchor, the window goes to (1608, 868). The max makes the left or top margin
// win when the window is bigger than the screen.
QPoint prompt_position(QSize size, QRect anchor, QRect screen) {
    const auto clamp = [&](QPoint p) {
        return QPoint(std::clamp(p.x(), screen.left() + kMargin,
                                 std::max(screen.left() + kMargin,
                                          screen.right() + 1 - kMargin - size.width())),
                      std::clamp(p.y(), screen.top() + kMargin,
                                 std::max(screen.top() + kMargin,
                                          screen.bottom() + 1 - kMargin - size.height())));
    };
    if (!anchor.isValid()) {
        return clamp({screen.right() + 1 - kMargin - size.width(),
                      screen.bottom() + 1 - kMargin - size.height()});
    }
    // Right-aligned with the anchor. For an anchor at (1800, 0) of size 24x24, x = 1823 + 1 - 300
    // = 1524. Its centre y is 11, which is less than 539, so y = 23 + 1 + 12 = 36.
    const int x = anchor.right() + 1 - size.width();
    const bool upper = anchor.center().y() < screen.center().y();
    const int y = upper ? anchor.bottom() + 1 + kMargin : anchor.top() - kMargin - size.height();
    return clamp({x, y});
}

}  // namespace ov_qt
