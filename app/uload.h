#pragma once

#include <QWidget>

namespace olm {

class Tfrmload : public QWidget {
 public:
  explicit Tfrmload(QWidget* parent = nullptr);
};

}  // namespace olm
