/*
 * Builds the widgets the list windows share: the three plain-text labels naming the current list,
 * optionally stacked in a column, the four progress panels of a status bar, and a yes/no question
 * before an update is interrupted.
 */
#include "olmlabels.h"

#include <QMessageBox>
#include <QVBoxLayout>

namespace olm {

void makelistlabels(QWidget* w, TOlmListLabels& l) {
  l.pseason = new QLabel(w);
  l.pseason->setObjectName("pseason");
  l.pno = new QLabel(w);
  l.pno->setObjectName("pno");
  l.pnom = new QLabel(w);
  l.pnom->setObjectName("pnom");
  // Plain text, so a season or list name is shown as written and never read as rich text.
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

void makestatuspanels(QStatusBar* bar, std::array<QLabel*, 4>& panels) {
  bar->setSizeGripEnabled(false);
  for (int i = 0; i < 4; ++i) {
    panels[i] = new QLabel(bar);
    if (i == 1 || i == 2) {
      panels[i]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      panels[i]->setMinimumWidth(70);
    }
    // Stretch factors: the first panel takes two shares of any spare width and the last one share,
    // while the two counters keep their size.
    bar->addWidget(panels[i], i == 0 ? 2 : i == 3 ? 1 : 0);
  }
}

bool olmConfirmInterrupt(QWidget* parent) {
  // No is the default button, so pressing Enter declines.
  return QMessageBox::question(parent, parent->windowTitle(), "Update process will be interrupted, did you agree ?",
                               QMessageBox::No | QMessageBox::Ok, QMessageBox::No) == QMessageBox::Ok;
}

}  // namespace olm
