#include "olmlabels.h"

#include <QVBoxLayout>

namespace olm {

void addlistlabels(QWidget* w, TOlmListLabels& l) {
  auto* layout = new QVBoxLayout(w);
  l.pseason = new QLabel(w);
  l.pseason->setObjectName("pseason");
  l.pno = new QLabel(w);
  l.pno->setObjectName("pno");
  l.pnom = new QLabel(w);
  l.pnom->setObjectName("pnom");
  layout->addWidget(l.pseason);
  layout->addWidget(l.pno);
  layout->addWidget(l.pnom);
  layout->addStretch();
}

}  // namespace olm
