// The statistics window: for the current list, per nation and gender, the
// number of competitors ranked (or having points) between X and Y in each
// discipline slot of the sector; printed and exported. The counting lives
// in ustatlogic.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>
#include <functional>
#include <memory>

#include "DbDataSet.h"
#include "NmbDataSet.h"
#include "NmbDatabase.h"
#include "olmgrid.h"
#include "olmlabels.h"
#include "olmstate.h"
#include "ustatreport.h"

namespace olm {

class Tfrmstat : public QWidget {
 public:
  explicit Tfrmstat(TOlmState& state, QWidget* parent = nullptr);
  ~Tfrmstat() override;

  TOlmListLabels labels;
  // The sector database the counts are computed in.
  nmb::components::TNmbDatabase* Pistorae = nullptr;
  // The display query (database "Pistorae").
  nmb::components::TNmbQuery& resu() { return *resu_; }

  QLineEdit* nombre = nullptr;   // X
  QLineEdit* rangmax = nullptr;  // Y
  QComboBox* quoi = nullptr;
  QRadioButton* genall = nullptr;
  QRadioButton* genladies = nullptr;
  QRadioButton* genmen = nullptr;
  TOlmDbGrid* pt = nullptr;
  QLabel* hint = nullptr;  // "Enter X and Y" while a bound is missing
  QPushButton* printbutton = nullptr;
  QPushButton* exportbutton = nullptr;
  QPushButton* exitbutton = nullptr;

  // Shows the print preview; tests replace it.
  std::function<void()> print;
  // Asks for the export file (CSV or PDF by its extension); tests replace it.
  std::function<QString()> chooseexport;

  // What the fields ask for now (X and Y as 0 when invalid).
  TOlmStatParams params() const;
  // Computes the counts into A_stat1 and shows them; with X or Y missing,
  // empties the grid and asks for them instead.
  void compute();
  // Shows A_stat1's rows for the gender chosen.
  void reselect();
  // What the print shows now (totals included).
  TOlmStatPrint printinfo();
  // Writes the rows as shown to `path`: PDF when it ends in ".pdf", else CSV.
  void exportto(const QString& path);

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setupcolumns();
  bool columnsshown() const;
  void previewreport();
  void doexport();

  TOlmState& state_;
  std::unique_ptr<nmb::components::TNmbQuery> resu_;
  nmb::components::TDataSource source_;
};

}  // namespace olm
