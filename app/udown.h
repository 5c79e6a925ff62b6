#pragma once

#include <QDialog>
#include <QLabel>

namespace olm {

class TFrmdown : public QDialog {
 public:
  explicit TFrmdown(QWidget* parent = nullptr);
  QLabel* dsec = nullptr;  // heading panel: the sector choice's text
};

}  // namespace olm
