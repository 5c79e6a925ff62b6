#include "ustat.h"

namespace olm {

Tfrmstat::Tfrmstat(QWidget* parent) : QWidget(parent) {
  setObjectName("frmstat");
  setWindowTitle("Number of competitor per nation");
  addlistlabels(this, labels);
}

}  // namespace olm
