#pragma once

#include <QWidget>

#include "olmlabels.h"

namespace olm {

class Tfrmstat : public QWidget {
 public:
  explicit Tfrmstat(QWidget* parent = nullptr);
  TOlmListLabels labels;
};

}  // namespace olm
