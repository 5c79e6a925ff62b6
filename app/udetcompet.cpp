#include "udetcompet.h"

namespace olm {

TFrmdetcompet::TFrmdetcompet(QWidget* parent) : QWidget(parent) {
  setObjectName("Frmdetcompet");
  setWindowTitle("Competitor fispoints");
}

}  // namespace olm
