#include "uload.h"

namespace olm {

Tfrmload::Tfrmload(QWidget* parent) : QWidget(parent) {
  setObjectName("frmload");
  setWindowTitle("Load a FIS List");
}

}  // namespace olm
