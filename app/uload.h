// The import window: "Select a list" picks an archive (or a one-file list)
// and imports it with TOlmImport, showing the list's captions, the counts
// and a progress bar; the download window hands its archive over the same
// way and receives the messages and counts itself.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>

#include "uloadlogic.h"

namespace olm {

class Tfrmload : public QWidget {
 public:
  explicit Tfrmload(TOlmState& state, QWidget* parent = nullptr);
  ~Tfrmload() override;

  TOlmImport& logic() { return *logic_; }

  // Starts an import: the file dialog unless `path` is given (the download
  // window's hand-off, which passes its own view for messages and counts).
  void startimport(const QString& path = QString(), TOlmImportView* downview = nullptr);

  // Told when an import starts and ends, so that the main window can lock
  // the entries that would start another import or change the sector.
  std::function<void(bool running)> onrunning;
  // Told when an import has ended, however it ended, with the current
  // sector (the one the import wrote into, once it got that far).
  std::function<void(const std::string& sector)> onimported;
  // Points the sector database at a sector's folder (the main window's).
  std::function<void(const std::string& code)> pointsector;

  // The file dialog, the interrupt confirmation and the message box; tests
  // replace them.
  std::function<QString(const QString& filter)> choosefile;
  std::function<bool()> confirminterrupt;
  std::function<void(const QString& message, bool error)> inform;

  QPushButton* selectbutton = nullptr;
  QPushButton* exitbutton = nullptr;
  QFrame* panel = nullptr;
  QPushButton* interruptbutton = nullptr;
  // The value captions: season, list number, list name, valid from, valid to.
  std::array<QLabel*, 5> values{};
  QStatusBar* statusbar = nullptr;
  std::array<QLabel*, 4> panels{};
  QProgressBar* progress = nullptr;

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  class TView;
  void interrupt();

  TOlmState& state_;
  std::unique_ptr<TOlmImport> logic_;
};

}  // namespace olm
