#pragma once
// The choice of a category for a manual entry: "No category" first, then the user's
// categories in the server's order.
#include <QComboBox>
#include <vector>

#include "ov_qt/manual.hpp"

namespace ov_qt {

class CategoryBox : public QComboBox {
  public:
    explicit CategoryBox(const std::vector<CategoryChoice>& categories, QWidget* parent = nullptr);

    // The chosen path, or null for "No category".
    ov_core::Json chosen() const;
    // Shows `path` as chosen; "No category" for null or a path not in the list.
    void choose(const ov_core::Json& path);

  private:
    std::vector<ov_core::Json> paths_;  // by entry; null first
};

}  // namespace ov_qt
