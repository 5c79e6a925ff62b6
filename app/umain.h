// The main window: sector choice, the list of lists, and the hand-off to
// every other window. Its logic lives in TOlmMainLogic.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QUrl>
#include <functional>

#include "DbComponent.h"
#include "olmgrid.h"
#include "umainlogic.h"

namespace olm {

class Tfrmpoints;
class Tfrmstat;
class Tfrmvsbase;
class TFrmdown;
class Tfrmload;
class TFrmdetcompet;

class Tfrmmain : public QMainWindow {
 public:
  explicit Tfrmmain(TOlmState& state, QWidget* parent = nullptr);
  ~Tfrmmain() override;

  // The windows the main window hands off to, created after it.
  Tfrmpoints* frmpoints = nullptr;
  Tfrmstat* frmstat = nullptr;
  Tfrmvsbase* frmvsbase = nullptr;
  TFrmdown* Frmdown = nullptr;
  Tfrmload* frmload = nullptr;
  TFrmdetcompet* Frmdetcompet = nullptr;

  TOlmMainLogic& logic() { return logic_; }
  QComboBox* selsec = nullptr;
  TOlmDbGrid* Listegrid = nullptr;
  QPushButton* vsbase = nullptr;
  QLabel* link = nullptr;
  QLabel* version = nullptr;
  // The entries that start an import.
  QAction* downaction = nullptr;
  QAction* loadaction = nullptr;

  // Runs after start-up has finished or stopped (the flag says which).
  std::function<void(bool ok)> onstartupdone;
  // Opens a web address in the default browser; tests replace it.
  std::function<void(const QUrl& url)> openurl;

 protected:
  void showEvent(QShowEvent* e) override;
  // Refused while an import runs: it would end the program mid-import.
  void closeEvent(QCloseEvent* e) override;

 private:
  void startup();
  void sectorchanged();
  void download();
  void localimport();
  // The list under the cursor becomes the current list (double-click).
  void chooselist();
  void comparison();
  // The comparison window's list: id, number and season.
  void givecomparison(const TOlmListChoice& c);
  void about();
  // Captions, widths and alignment of the list grid's columns.
  void setupcolumns();
  // The windows that show one sector's rows go when the sector changes.
  void hidesectorwindows();
  // Gives the import window the main window's sector database and refresh.
  void wireload();
  // While an import runs, no other import and no sector change can start.
  void importrunning(bool running);
  // After an import: the sector choice shows the sector it wrote into and
  // the list of lists is read again.
  void imported(const std::string& sector);

  nmb::components::TComponent components_;  // owner of the database components
  TOlmMainLogic logic_;
  nmb::components::TDataSource listesource_;
  bool started_ = false;
  bool importing_ = false;
};

}  // namespace olm
