/*
 * Builds the tray's "Start timer" dialog: an editable label box filled with recent labels, a
 * category box, and a Start button that stays disabled until the label has non-blank text.
 * Choosing a recent label also selects the category it was last used with. Start asks the server
 * to run the timer. A refusal is logged and shown in red, and the dialog stays open for another
 * try. Success runs the `started` callback and then accepts. The dialog deletes itself whenever it
 * closes.
 */
#include "ov_qt/timer_dialog.hpp"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ov_core/log.hpp"
#include "ov_qt/category_box.hpp"

namespace ov_qt {

namespace {

// The logger is looked up once, on the first call, and kept in a function-local static.
ov_core::log::Logger& timer_dialog_log() {
    static ov_core::log::Logger& log = ov_core::log::get_logger("ov_qt.timer_dialog");
    return log;
}

}  // namespace

TimerDialog::TimerDialog(ServerAddress server, const std::vector<RecentLabel>& labels,
                         const std::vector<CategoryChoice>& categories,
                         std::function<void()> started, QWidget* parent)
    : QDialog(parent), server_(std::move(server)), started_(std::move(started)) {
    setWindowTitle("Orvalis — start timer");
    // The dialog frees itself on close, whether the user accepts or cancels, so each opening
    // builds a new one.
    setAttribute(Qt::WA_DeleteOnClose);

    label_ = new QComboBox(this);
    label_->setEditable(true);
    // NoInsert keeps typed text out of the list, so item i stays labels[i] for the activated
    // handler below.
    label_->setInsertPolicy(QComboBox::NoInsert);
    for (const auto& l : labels) label_->addItem(QString::fromStdString(l.label));
    // Starts with no selection and empty text, which matches the disabled Start button.
    label_->setCurrentIndex(-1);
    label_->lineEdit()->setPlaceholderText("What are you doing?");
    category_ = new CategoryBox(categories, this);
    // A recent label comes with the category it had last time.
    connect(label_, &QComboBox::activated, this, [this, labels](int index) {
        // The lambda holds its own copy of `labels`, so the lookup still works after the caller's
        // vector is gone.
        if (index >= 0 && index < static_cast<int>(labels.size()))
            category_->choose(labels[index].category);
    });

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    start_ = buttons->addButton("Start", QDialogButtonBox::AcceptRole);
    start_->setDefault(true);
    start_->setEnabled(false);
    connect(label_, &QComboBox::editTextChanged, this,
            [this](const QString& text) { start_->setEnabled(!text.trimmed().isEmpty()); });
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { start(); });
    connect(buttons, &QDialogButtonBox::rejected, this, [this] { reject(); });

    error_ = new QLabel(this);
    error_->setWordWrap(true);
    error_->setStyleSheet("color: #b00020;");
    error_->hide();

    auto* form = new QFormLayout;
    form->addRow("Label", label_);
    form->addRow("Category", category_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(error_);
    layout->addWidget(buttons);
}

QString TimerDialog::error_text() const {
    return error_->text();
}

void TimerDialog::start() {
    // The label is trimmed, so "  coding " is sent as "coding"; text that is only spaces is
    // ignored.
    const QString label = label_->currentText().trimmed();
    if (label.isEmpty()) return;
    // A set Refusal holds the server's message; an empty one means the timer is running.
    if (const Refusal refusal = start_timer(server_, label.toStdString(), category_->chosen())) {
        timer_dialog_log().warning("The timer was not started: " + *refusal);
        error_->setText(QString::fromStdString(*refusal));
        error_->show();
        return;
    }
    timer_dialog_log().info("Timer started from the tray: " + label.toStdString());
    // The callback runs before accept(), and accept() closes and so deletes the dialog.
    if (started_) started_();
    accept();
}

}  // namespace ov_qt
