// The download window: the season and the list number chosen, "Select"
// downloads the sector's list archive from the federation's server into
// the download folder without blocking the window, then hands it to the
// import window, whose messages and counts appear in this window's log and
// status bar.
#pragma once

#include <QComboBox>
#include <QDate>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "udownlogic.h"

namespace olm {

class Tfrmload;

class TFrmdown : public QDialog {
 public:
  explicit TFrmdown(QWidget* parent = nullptr);
  ~TFrmdown() override;

  // The import window the downloaded archive is handed to.
  Tfrmload* frmload = nullptr;

  // Today's date, which gives the seasons offered; tests fix it.
  std::function<QDate()> today;
  // Asked before a running import is interrupted; tests replace it.
  std::function<bool()> confirminterrupt;
  // The largest archive accepted; tests lower it.
  long long maxbytes = kOlmMaxListBytes;

  // Downloads the chosen list, then imports it ("Select").
  void startdownload();
  bool downloading() const { return worker_.joinable(); }
  bool importing() const { return importing_; }

  QLabel* dsec = nullptr;  // heading panel: the sector choice's text
  QComboBox* season = nullptr;
  QComboBox* listno = nullptr;
  QPushButton* selectbutton = nullptr;
  QPlainTextEdit* memo = nullptr;
  QLabel* progresslabel = nullptr;
  QProgressBar* progress = nullptr;
  QStatusBar* statusbar = nullptr;
  // Activity, total, done, file name.
  std::array<QLabel*, 4> panels{};
  QPushButton* closebutton = nullptr;

  // Fills the season choice from today's date, keeping the season chosen
  // when it is still offered.
  void fillseasons();

 protected:
  void showEvent(QShowEvent* e) override;
  // The close button, the window's close box and Escape all come here.
  void reject() override;

 private:
  class TView;
  void log(const QString& line);
  void showprogress(const QString& activity, long long total, long long done, const QString& unit);
  void received(int run, long long bytes, long long total);
  void finished(int run);
  void import();
  // Cancels a running transfer and waits for its thread.
  void cancel();

  std::unique_ptr<TOlmDownload> download_;
  std::thread worker_;
  TOlmDownloadResult result_;  // written by the worker, read once it has ended
  int run_ = 0;                // the transfer the worker's messages belong to
  std::string filename_, target_;
  bool importing_ = false;
  bool closeafterimport_ = false;
};

}  // namespace olm
