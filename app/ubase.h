#pragma once

#include <QWidget>

namespace olm {

// Utility window, never shown.
class Tfrmbase : public QWidget {
 public:
  explicit Tfrmbase(QWidget* parent = nullptr);
};

}  // namespace olm
