#pragma once

#include <QWidget>

namespace olm {

class Tfrmvsbase : public QWidget {
 public:
  explicit Tfrmvsbase(QWidget* parent = nullptr);
  int listid = 0;
  int listno = 0;
  int season = 0;
};

}  // namespace olm
