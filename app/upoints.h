// The points-list window: one list of the current sector, filtered by
// nation, gender, birth years and better-than-base points, sorted by a
// click on a column title, searched by name or FIS code, printed and
// exported. Its query text comes from upointslogic.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>
#include <functional>
#include <memory>

#include "DbDataSet.h"
#include "NmbDataSet.h"
#include "olmgrid.h"
#include "olmlabels.h"
#include "olmstate.h"
#include "upointslogic.h"

namespace olm {

class Tfrmpoints : public QWidget {
 public:
  explicit Tfrmpoints(TOlmState& state, QWidget* parent = nullptr);
  ~Tfrmpoints() override;

  TOlmListLabels labels;
  // The list query (database "Pistorae").
  nmb::components::TNmbQuery& competitor() { return *competitor_; }
  // The filters and order as the fields show them now.
  TOlmPointsFilter filter() const;
  const std::string& cletri() const { return cletri_; }

  // The history and statistics windows it opens.
  QWidget* Frmdetcompet = nullptr;
  QWidget* frmstat = nullptr;
  // Told before the history window is shown again for the current row.
  std::function<void()> onhistory;
  // Shows the print preview; tests replace it.
  std::function<void()> print;
  // Asks for the export file (CSV or PDF by its extension); tests replace it.
  std::function<QString()> chooseexport;

  QLineEdit* filname = nullptr;
  QLineEdit* filnat = nullptr;
  QRadioButton* genall = nullptr;
  QRadioButton* genladies = nullptr;
  QRadioButton* genmen = nullptr;
  QLineEdit* minan = nullptr;
  QLineEdit* maxan = nullptr;
  QWidget* mieux = nullptr;
  QCheckBox* mieux_quebase = nullptr;
  QCheckBox* sans_top_30 = nullptr;
  TOlmDbGrid* pt = nullptr;
  QLabel* count = nullptr;
  QPushButton* statbutton = nullptr;
  QPushButton* printbutton = nullptr;
  QPushButton* exportbutton = nullptr;
  QPushButton* exitbutton = nullptr;

  // Rebuilds the query from the filters and opens it (every filter change).
  void reselect();
  // Sorts by the field of a column (a click on its title).
  void sortby(const std::string& fieldname);
  // Runs the search for the search field's text.
  void search();
  // Writes the rows as shown to `path`: PDF when it ends in ".pdf", else CSV.
  void exportto(const QString& path);
  // Fills the printed list's report and renders it (PDF or preview).
  void writepdf(const QString& path);

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setup();
  void setupcolumns();
  void showhistory();
  void doexport();
  void previewreport();

  TOlmState& state_;
  std::unique_ptr<nmb::components::TNmbQuery> competitor_;
  nmb::components::TDataSource source_;
  std::string cletri_ = "Lastname,Firstname";
};

}  // namespace olm
