#pragma once

#include <QWidget>

#include "olmlabels.h"

namespace olm {

class Tfrmpoints : public QWidget {
 public:
  explicit Tfrmpoints(QWidget* parent = nullptr);
  TOlmListLabels labels;
};

}  // namespace olm
