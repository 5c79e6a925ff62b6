// The comparison window: the competitors of the alpine sector whose points
// or rank in one discipline improved between an older list and the current
// one, largest improvement first. The older list is chosen among the lists
// older than the current one. The SQL comes from uvsbaselogic.
#pragma once

#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>

#include "DbDataSet.h"
#include "NmbDataSet.h"
#include "olmgrid.h"
#include "olmstate.h"
#include "uvsbaselogic.h"

namespace olm {

class Tfrmvsbase : public QWidget {
 public:
  explicit Tfrmvsbase(QWidget* parent = nullptr);
  ~Tfrmvsbase() override;

  // Set by the main window before showing: the current list's Fisid, list
  // number and season. A comparison overwrites `season` with the Fisid of
  // the older list chosen.
  int listid = 0;
  int listno = 0;
  int season = 0;

  // The result query and the list choice query (database "Pistorae").
  nmb::components::TNmbQuery& resu() { return *resu_; }
  nmb::components::TNmbQuery& listebase() { return *listebase_; }

  std::array<QRadioButton*, 4> seldis{};
  QButtonGroup* seldisgroup = nullptr;
  QRadioButton* rfpoints = nullptr;
  QRadioButton* rfrank = nullptr;
  QRadioButton* genall = nullptr;
  QRadioButton* genwomen = nullptr;
  QRadioButton* genmen = nullptr;
  QLineEdit* nat = nullptr;
  QLineEdit* maxpts = nullptr;
  QLabel* curlist = nullptr;  // the current list's name
  TOlmDbGrid* DBGrid2 = nullptr;
  QLabel* oldlist = nullptr;  // the chosen older list's name
  QLabel* ldis = nullptr;
  QLabel* Label1 = nullptr;           // the number of result rows
  QPushButton* showbutton = nullptr;  // "SHOW"
  QPushButton* exportbutton = nullptr;
  TOlmDbGrid* DBGrid1 = nullptr;

  // Tells the user something (tests replace it).
  std::function<void(const QString&)> inform;
  // Asks for the export file; tests replace it.
  std::function<QString()> chooseexport;

  // "SHOW": runs the comparison the choices ask for.
  void compare();
  // Writes the result rows as shown to a CSV file.
  void exportto(const QString& path);

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setup();
  // Keeps the list choice on a list older than the current one.
  void listmoved();
  void showchosen();
  void setupcolumns();
  void doexport();

  std::unique_ptr<nmb::components::TNmbQuery> resu_;
  std::unique_ptr<nmb::components::TNmbQuery> listebase_;
  nmb::components::TDataSource resusource_;
  nmb::components::TDataSource listesource_;
  // The current list's row in the list choice (1-based; 0: not found) and
  // its caption fields.
  int currow_ = 0;
  int curseason_ = 0;
  int curnumber_ = 0;
  bool snapping_ = false;
  std::string curcaption_, oldcaption_;
};

}  // namespace olm
