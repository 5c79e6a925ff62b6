// The labels that name the current list in the points-list and statistics
// windows: season, list number or "Base", list name.
#pragma once

#include <QLabel>
#include <QWidget>

namespace olm {

// Labels naming the current list: season, list number or "Base", list name.
struct TOlmListLabels {
  QLabel* pseason = nullptr;
  QLabel* pno = nullptr;
  QLabel* pnom = nullptr;
};

// Adds the three labels to `w` in a column.
void addlistlabels(QWidget* w, TOlmListLabels& l);

}  // namespace olm
