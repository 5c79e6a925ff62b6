// The main window: sector choice, the list of lists, and the hand-off to
// every other window. Its logic lives in TOlmMainLogic.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QUrl>
#include <functional>

#include "DbComponent.h"
#include "umainlogic.h"

namespace olm {

class Tfrmpoints;
class Tfrmstat;
class Tfrmvsbase;
class TFrmdown;
class Tfrmload;

class Tfrmmain : public QMainWindow {
 public:
  explicit Tfrmmain(QWidget* parent = nullptr);
  ~Tfrmmain() override;

  // The windows the main window hands off to, created after it.
  Tfrmpoints* frmpoints = nullptr;
  Tfrmstat* frmstat = nullptr;
  Tfrmvsbase* frmvsbase = nullptr;
  TFrmdown* Frmdown = nullptr;
  Tfrmload* frmload = nullptr;

  TOlmMainLogic& logic() { return logic_; }
  QComboBox* selsec = nullptr;
  QTableView* Listegrid = nullptr;
  QPushButton* vsbase = nullptr;
  QLabel* link = nullptr;
  QLabel* version = nullptr;

  // Runs after start-up has finished or stopped (the flag says which).
  std::function<void(bool ok)> onstartupdone;
  // Opens a web address in the default browser; tests replace it.
  std::function<void(const QUrl& url)> openurl;

 protected:
  void showEvent(QShowEvent* e) override;
  // Double-clicks in the list grid.
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void startup();
  void sectorchanged();
  void download();
  void localimport();
  // Tells the user that `what` cannot be done yet, in an information box.
  void notavailable(const QString& what);

  nmb::components::TComponent components_;  // owner of the database components
  TOlmMainLogic logic_{&components_};
  QStandardItemModel* listmodel_ = nullptr;
  bool started_ = false;
};

}  // namespace olm
