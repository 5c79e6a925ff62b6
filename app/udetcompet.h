#pragma once

#include <QWidget>

namespace olm {

class TFrmdetcompet : public QWidget {
 public:
  explicit TFrmdetcompet(QWidget* parent = nullptr);
};

}  // namespace olm
