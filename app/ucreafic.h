#pragma once

#include <QWidget>

namespace olm {

// Table creator, never shown.
class TFrmcreafic : public QWidget {
 public:
  explicit TFrmcreafic(QWidget* parent = nullptr);
};

}  // namespace olm
