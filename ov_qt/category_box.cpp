/*
 * A combo box whose rows run parallel to paths_: row 0 is "No category" with a null path, then
 * each category's text with its path. chosen and choose translate between a row index and a path.
 */
#include "ov_qt/category_box.hpp"

#include <algorithm>

namespace ov_qt {

CategoryBox::CategoryBox(const std::vector<CategoryChoice>& categories, QWidget* parent)
    : QComboBox(parent) {
    addItem("No category");
    paths_.emplace_back(nullptr);
    for (const auto& c : categories) {
        addItem(QString::fromStdString(c.text));
        paths_.push_back(c.path);
    }
}

ov_core::Json CategoryBox::chosen() const {
    const int at = currentIndex();
    // Index -1 (no row) and index 0 both give null.
    return at > 0 && at < static_cast<int>(paths_.size()) ? paths_[at] : ov_core::Json(nullptr);
}

void CategoryBox::choose(const ov_core::Json& path) {
    const auto at = std::find(paths_.begin(), paths_.end(), path);
    // A path that appears twice selects its first row; a null path finds row 0.
    setCurrentIndex(at == paths_.end() ? 0 : static_cast<int>(at - paths_.begin()));
}

}  // namespace ov_qt
