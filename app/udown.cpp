#include "udown.h"

#include <QVBoxLayout>

namespace olm {

TFrmdown::TFrmdown(QWidget* parent) : QDialog(parent) {
  setObjectName("Frmdown");
  setWindowTitle("Download a pistora file");
  auto* layout = new QVBoxLayout(this);
  dsec = new QLabel(this);
  dsec->setObjectName("dsec");
  layout->addWidget(dsec);
  layout->addStretch();
}

}  // namespace olm
