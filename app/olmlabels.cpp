#include "olmlabels.h"

#include <QVBoxLayout>

namespace olm {

void makelistlabels(QWidget* w, TOlmListLabels& l) {
  l.pseason = new QLabel(w);
  l.pseason->setObjectName("pseason");
  l.pno = new QLabel(w);
  l.pno->setObjectName("pno");
  l.pnom = new QLabel(w);
  l.pnom->setObjectName("pnom");
  for (QLabel* label : {l.pseason, l.pno, l.pnom}) label->setTextFormat(Qt::PlainText);
}

void addlistlabels(QWidget* w, TOlmListLabels& l) {
  auto* layout = new QVBoxLayout(w);
  makelistlabels(w, l);
  layout->addWidget(l.pseason);
  layout->addWidget(l.pno);
  layout->addWidget(l.pnom);
  layout->addStretch();
}

}  // namespace olm
