// The labels that name the current list in the points-list and statistics
// windows: season, list number or "Base", list name.
#pragma once

#include <QLabel>
#include <QStatusBar>
#include <QWidget>
#include <array>

namespace olm {

// Labels naming the current list: season, list number or "Base", list name.
struct TOlmListLabels {
  QLabel* pseason = nullptr;
  QLabel* pno = nullptr;
  QLabel* pnom = nullptr;
};

// Makes the three labels as children of `w`; the caller places them.
void makelistlabels(QWidget* w, TOlmListLabels& l);
// Makes them and lays them out in a column as `w`'s layout.
void addlistlabels(QWidget* w, TOlmListLabels& l);

// Fills `bar` with the four panels of an import's progress: activity,
// total lines and processed lines (right-aligned), and a spare one.
void makestatuspanels(QStatusBar* bar, std::array<QLabel*, 4>& panels);

// Asks "Update process will be interrupted, did you agree ?" (No or OK);
// true for OK.
bool olmConfirmInterrupt(QWidget* parent);

}  // namespace olm
