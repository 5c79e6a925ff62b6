/*
 * Builds the import window and runs one import at a time through TOlmImport on the GUI thread.
 * While it works, the import reports through a view. TView fills this window's panel and status
 * bar. TForward, used for a hand-off from the download window, passes the reports to that window's
 * view and still pumps this window's events. Pumping keeps the interrupt button and repaints live
 * during the run. The import's termine flag tells the window whether a run is going, and closing
 * or starting another waits until it is set again.
 */
#include "uload.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QVBoxLayout>

#include "olmerror.h"
#include "olmlabels.h"

namespace olm {

// What the import shows in this window: captions on the panel, counts on
// the status bar and the progress bar.
class Tfrmload::TView : public TOlmImportView {
 public:
  explicit TView(Tfrmload& w) : w_(w) {}
  void showheader(const TOlmHeaderCaptions& c) override {
    // The captions fill the value labels in the panel's row order, from season to valid-to,
    // matching the labels built in the constructor.
    const std::string* texts[5] = {&c.season, &c.listnumber, &c.listname, &c.validfrom, &c.validto};
    for (int i = 0; i < 5; ++i) w_.values[i]->setText(QString::fromUtf8(texts[i]->c_str()));
    w_.panel->show();
  }
  // An empty activity is the idle state: the counts are blanked and the progress bar is hidden.
  void status(const std::string& activity, int total, int processed) override {
    if (!activity.empty()) w_.panel->show();
    w_.panels[0]->setText(QString::fromUtf8(activity.c_str()));
    w_.panels[1]->setText(activity.empty() ? QString() : QString::number(total));
    w_.panels[2]->setText(activity.empty() ? QString() : QString::number(processed));
    w_.progress->setVisible(!activity.empty());
    // The range's top is at least 1 and the value is clamped to it, so a total of 0 never gives an
    // empty range; e.g. total 0 with processed 3 shows 1 of 1.
    w_.progress->setRange(0, std::max(total, 1));
    w_.progress->setValue(std::min(processed, std::max(total, 1)));
  }
  // Runs queued Qt events while the import works, which is how a click on the interrupt button
  // reaches interrupt() in the middle of a run.
  void pump() override { QCoreApplication::processEvents(); }

 private:
  Tfrmload& w_;
};

namespace {

// Forwards the import's messages and counts to the download window's view
// and keeps this window's pump.
class TForward : public TOlmImportView {
 public:
  explicit TForward(TOlmImportView& to) : to_(to) {}
  void showheader(const TOlmHeaderCaptions& c) override { to_.showheader(c); }
  void status(const std::string& a, int total, int processed) override { to_.status(a, total, processed); }
  void log(const std::string& m) override { to_.log(m); }
  // Both windows are pumped, so the download window updates while this window's interrupt button
  // and repaints stay live.
  void pump() override {
    to_.pump();
    QCoreApplication::processEvents();
  }

 private:
  TOlmImportView& to_;
};

}  // namespace

Tfrmload::Tfrmload(TOlmState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName("frmload");
  setWindowTitle("Load a FIS List");
  // The callback reads pointsector at call time, so a handler assigned after construction is still
  // used; with none set, the call does nothing.
  logic_ = std::make_unique<TOlmImport>(state_, "Pistorae", [this](const std::string& code) {
    if (pointsector) pointsector(code);
  });

  auto* layout = new QVBoxLayout(this);
  auto* buttons = new QHBoxLayout;
  selectbutton = new QPushButton("Select a list", this);
  exitbutton = new QPushButton("Exit", this);
  buttons->addWidget(selectbutton);
  buttons->addStretch(1);
  buttons->addWidget(exitbutton);
  layout->addLayout(buttons);

  panel = new QFrame(this);
  panel->setFrameShape(QFrame::StyledPanel);
  auto* grid = new QGridLayout(panel);
  auto* heading = new QLabel("Your local database will be updated with the following list", panel);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  grid->addWidget(heading, 0, 0, 1, 2);
  const char* const captions[5] = {"Season", "List number", "List name", "Valid from", "Valid to"};
  for (int i = 0; i < 5; ++i) {
    grid->addWidget(new QLabel(captions[i], panel), i + 1, 0);
    values[i] = new QLabel(panel);
    values[i]->setTextFormat(Qt::PlainText);
    grid->addWidget(values[i], i + 1, 1);
  }
  grid->setColumnStretch(1, 1);
  interruptbutton = new QPushButton("to interrupt click here", panel);
  grid->addWidget(interruptbutton, 6, 0, 1, 2, Qt::AlignLeft);
  layout->addWidget(panel);
  layout->addStretch(1);

  statusbar = new QStatusBar(this);
  makestatuspanels(statusbar, panels);
  progress = new QProgressBar(statusbar);
  progress->setTextVisible(false);
  progress->setMaximumWidth(160);
  progress->hide();
  statusbar->addPermanentWidget(progress);
  layout->addWidget(statusbar);
  // The panel stays hidden until the import shows a list header.
  panel->hide();
  resize(520, 300);

  // These are the default dialogs; each std::function is checked before use, so an empty
  // choosefile acts like a cancelled dialog and an empty inform shows nothing.
  choosefile = [this](const QString& filter) {
    return QFileDialog::getOpenFileName(this, "Select a list", QString(), filter);
  };
  confirminterrupt = [this] { return olmConfirmInterrupt(this); };
  inform = [this](const QString& message, bool error) {
    if (error)
      olmShowError(message);
    else
      QMessageBox::information(this, windowTitle(), message);
  };
  connect(selectbutton, &QPushButton::clicked, this, [this] { startimport(); });
  connect(exitbutton, &QPushButton::clicked, this, [this] { close(); });
  connect(interruptbutton, &QPushButton::clicked, this, [this] { interrupt(); });
}

Tfrmload::~Tfrmload() = default;

void Tfrmload::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Showing the window again between imports hides the captions left from an earlier run.
  if (logic_->termine) panel->hide();
}

void Tfrmload::closeEvent(QCloseEvent* e) {
  // While an import runs (termine is false), the close request is ignored.
  if (!logic_->termine)
    e->ignore();
  else
    QWidget::closeEvent(e);
}

void Tfrmload::interrupt() {
  // Only a confirmed interrupt during a run sets interrompre; the write loops stop right after the
  // record they are posting.
  if (!logic_->termine && confirminterrupt && confirminterrupt()) logic_->interrompre = true;
}

void Tfrmload::startimport(const QString& path, TOlmImportView* downview) {
  // termine is false during a run, and pumped events can call this again, for example the download
  // window's hand-off.
  if (!logic_->termine) return;  // one import at a time
  QString file = path;
  if (file.isEmpty()) {
    const QString code = QString::fromStdString(state_.codesec);
    // The sector's archives first and chosen; one-file lists second.
    file = choosefile ? choosefile(code + " (" + code + "*.zip);;Comma-separated list (*.csv)") : QString();
    if (file.isEmpty()) return;  // cancelled
  }
  selectbutton->setEnabled(false);
  exitbutton->setEnabled(false);
  if (onrunning) onrunning(true);
  TView own(*this);
  // With a download view, messages go there through TForward; own is still used below to clear
  // this window's status bar.
  std::unique_ptr<TForward> forward;
  if (downview) forward = std::make_unique<TForward>(*downview);
  TOlmImportView& view = downview ? static_cast<TOlmImportView&>(*forward) : own;
  TOlmImportResult r;
  QString failure;
  try {
    // run resets its state and rethrows, so a std::exception ends here and its text becomes the
    // error message; the buttons are re-enabled in either case.
    r = logic_->run(file.toStdString(), view, downview != nullptr);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  panel->hide();
  own.status("", 0, 0);
  selectbutton->setEnabled(true);
  exitbutton->setEnabled(true);
  if (onrunning) onrunning(false);
  const QString message = failure.isEmpty() ? QString::fromUtf8(r.message.c_str()) : failure;
  // The download window also gets the final message in its log.
  if (downview) downview->log(message.toStdString());
  if (inform) inform(message, !failure.isEmpty());
  // The main window shows the sector the import wrote into (it may have
  // written some rows before an error or an interruption).
  if (onimported) onimported(state_.codesec);
}

}  // namespace olm
