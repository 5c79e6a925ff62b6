#include "upoints.h"

namespace olm {

Tfrmpoints::Tfrmpoints(QWidget* parent) : QWidget(parent) {
  setObjectName("frmpoints");
  setWindowTitle("FIS Points list");
  addlistlabels(this, labels);
}

}  // namespace olm
