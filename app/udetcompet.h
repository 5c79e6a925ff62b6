// The history window: one row per list of the sector in which the
// competitor under the points list's cursor has points, with the
// discipline slots' points, ranks and penalties, and below the grid a chart
// of the points (and, on a second tab, the ranks) from list to list.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QWidget>
#include <memory>

#include "DbDataSet.h"
#include "NmbDataSet.h"
#include "olmchart.h"
#include "olmgrid.h"
#include "olmstate.h"

namespace olm {

class TFrmdetcompet : public QWidget {
 public:
  explicit TFrmdetcompet(TOlmState& state, QWidget* parent = nullptr);
  ~TFrmdetcompet() override;

  // The points list's query whose current row the window describes.
  nmb::components::TDataSet* points = nullptr;
  // The history query (database "Pistorae").
  nmb::components::TNmbQuery& competpts() { return *competpts_; }

  QLabel* nom = nullptr;
  QLabel* fiscode = nullptr;
  TOlmDbGrid* pt = nullptr;
  QTabWidget* charts = nullptr;
  TOlmChart* pointschart = nullptr;
  TOlmChart* rankchart = nullptr;
  QPushButton* closebutton = nullptr;

  // Reads the points list's current row and shows its history.
  void refresh();

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void setupcolumns();

  TOlmState& state_;
  std::unique_ptr<nmb::components::TNmbQuery> competpts_;
  nmb::components::TDataSource source_;
};

}  // namespace olm
