#pragma once
// "Start timer…" from the tray: a label (the recent ones offered) and a category; the server
// runs the timer, so ov-cli and the dashboard see it and can stop it.
#include <QDialog>
#include <functional>
#include <vector>

#include "ov_qt/manual.hpp"
#include "ov_qt/server_check.hpp"

class QComboBox;
class QLabel;
class QPushButton;

namespace ov_qt {

class CategoryBox;

class TimerDialog : public QDialog {
  public:
    // `started` runs once the server has started the timer, before the dialog closes.
    TimerDialog(ServerAddress server, const std::vector<RecentLabel>& labels,
                const std::vector<CategoryChoice>& categories, std::function<void()> started,
                QWidget* parent = nullptr);

    QComboBox* label_box() const { return label_; }
    CategoryBox* category_box() const { return category_; }
    QPushButton* start_button() const { return start_; }
    // The server's refusal of the last start; empty while there is none.
    QString error_text() const;

  private:
    void start();

    ServerAddress server_;
    std::function<void()> started_;
    QComboBox* label_ = nullptr;
    CategoryBox* category_ = nullptr;
    QPushButton* start_ = nullptr;
    QLabel* error_ = nullptr;
};

}  // namespace ov_qt
