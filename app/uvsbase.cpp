#include "uvsbase.h"

namespace olm {

Tfrmvsbase::Tfrmvsbase(QWidget* parent) : QWidget(parent) {
  setObjectName("frmvsbase");
  setWindowTitle("Points - rank improvement");
}

}  // namespace olm
