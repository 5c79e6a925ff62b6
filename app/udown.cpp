/*
 * Runs the download dialog. startdownload starts a TOlmDownload on worker_, and the worker's
 * progress reports and its end come back to the GUI thread as queued calls tagged with a run
 * number. received and finished drop any call whose number is no longer run_. finished joins the
 * thread, then either logs the failure or calls import, which runs the import window's startimport
 * to its end while TView routes its messages here. During an import, reject only asks the import
 * to stop, and the dialog closes once the import has returned.
 */
#include "udown.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLocale>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "olmfolders.h"
#include "olmlabels.h"
#include "uload.h"

namespace olm {

// What the handed-over import shows here: its messages in the log, its
// activity and counts on the status bar and the progress bar.
class TFrmdown::TView : public TOlmImportView {
 public:
  explicit TView(TFrmdown& w) : w_(w) {}
  void showheader(const TOlmHeaderCaptions& c) override {
    w_.log(QString::fromUtf8(
        (c.listname + " (season " + c.season + ", valid from " + c.validfrom + " to " + c.validto + ")").c_str()));
  }
  void status(const std::string& activity, int total, int processed) override {
    w_.showprogress(QString::fromUtf8(activity.c_str()), total, processed, "lines");
  }
  void log(const std::string& message) override { w_.log(QString::fromUtf8(message.c_str())); }
  // Handles pending events during the import, so the log and bar repaint and the close button can
  // reach reject, which sets the interruption flag.
  void pump() override { QCoreApplication::processEvents(); }

 private:
  TFrmdown& w_;
};

TFrmdown::TFrmdown(QWidget* parent) : QDialog(parent), download_(std::make_unique<TOlmDownload>()) {
  setObjectName("Frmdown");
  setWindowTitle("Download a pistora file");
  auto* layout = new QVBoxLayout(this);
  dsec = new QLabel(this);
  dsec->setObjectName("dsec");
  dsec->setFrameShape(QFrame::Panel);
  dsec->setFrameShadow(QFrame::Sunken);
  dsec->setAlignment(Qt::AlignCenter);
  QFont bold = dsec->font();
  bold.setBold(true);
  dsec->setFont(bold);
  layout->addWidget(dsec);

  auto* choices = new QHBoxLayout;
  season = new QComboBox(this);
  season->setObjectName("season");
  listno = new QComboBox(this);
  listno->setObjectName("listno");
  for (int n = 0; n <= kOlmLastListNumber; ++n) listno->addItem(QString::fromStdString(olmListItem(n)), n);
  // Items start at list number 0, so index 1 chooses list number 1.
  listno->setCurrentIndex(1);
  selectbutton = new QPushButton("Select", this);
  choices->addWidget(new QLabel("Season", this));
  choices->addWidget(season);
  choices->addWidget(new QLabel("List", this));
  choices->addWidget(listno);
  choices->addStretch(1);
  choices->addWidget(selectbutton);
  layout->addLayout(choices);

  memo = new QPlainTextEdit(this);
  memo->setObjectName("memo");
  memo->setReadOnly(true);
  layout->addWidget(memo, 1);

  progresslabel = new QLabel(this);
  progresslabel->setObjectName("progresslabel");
  layout->addWidget(progresslabel);
  progress = new QProgressBar(this);
  progress->setTextVisible(false);
  progress->setRange(0, 1);
  progress->setValue(0);
  layout->addWidget(progress);

  auto* bottom = new QHBoxLayout;
  statusbar = new QStatusBar(this);
  makestatuspanels(statusbar, panels);
  bottom->addWidget(statusbar, 1);
  closebutton = new QPushButton("Close", this);
  closebutton->setAutoDefault(false);
  // Neither button becomes the default, so Enter in the dialog presses neither.
  selectbutton->setAutoDefault(false);
  bottom->addWidget(closebutton);
  layout->addLayout(bottom);
  resize(560, 420);

  today = [] { return QDate::currentDate(); };
  confirminterrupt = [this] { return olmConfirmInterrupt(this); };
  fillseasons();
  connect(selectbutton, &QPushButton::clicked, this, [this] { startdownload(); });
  connect(closebutton, &QPushButton::clicked, this, [this] { reject(); });
}

TFrmdown::~TFrmdown() { cancel(); }

void TFrmdown::fillseasons() {
  const QDate d = today ? today() : QDate::currentDate();
  // The chosen season is kept across the refill; when it is no longer offered, index 0 takes the
  // newest season, as olmDownloadSeasons lists the current one first.
  const int chosen = season->currentData().toInt();
  season->clear();
  for (int s : olmDownloadSeasons(d.year(), d.month())) season->addItem(QString::number(s), s);
  const int at = season->findData(chosen);
  season->setCurrentIndex(at >= 0 ? at : 0);
}

void TFrmdown::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (!downloading() && !importing_) fillseasons();
}

void TFrmdown::log(const QString& line) { memo->appendPlainText(line); }

void TFrmdown::showprogress(const QString& activity, long long total, long long done, const QString& unit) {
  const QLocale c = QLocale::c();
  panels[0]->setText(activity);
  // A total of 0 or less means the size is unknown: the total panel stays blank and the label has
  // no "of".
  panels[1]->setText(activity.isEmpty() || total <= 0 ? QString() : c.toString(total));
  panels[2]->setText(activity.isEmpty() ? QString() : c.toString(done));
  if (activity.isEmpty()) {
    progresslabel->clear();
    progress->setRange(0, 1);
    progress->setValue(0);
    return;
  }
  progresslabel->setText(total > 0 ? QString("%1: %2 of %3 %4").arg(activity, c.toString(done), c.toString(total), unit)
                                   : QString("%1: %2 %3").arg(activity, c.toString(done), unit));
  // The bar counts in thousandths so that byte counts fit its int range.
  progress->setRange(0, 1000);
  // 512 of 2048 bytes gives 250; std::min keeps a count beyond the total at a full bar.
  progress->setValue(total > 0 ? static_cast<int>(std::min(done, total) * 1000 / total) : 0);
}

void TFrmdown::startdownload() {
  if (downloading() || importing_) return;
  // The sector code is the panel's first two characters; an empty or one-character panel stops
  // here.
  const std::string sector = dsec->text().left(2).toStdString();
  if (sector.size() != 2) {
    log("Choose a sector in the main window first");
    return;
  }
  filename_ = olmListFileName(sector, listno->currentData().toInt(), season->currentData().toInt());
  const std::string url = olmListUrl(olmListServer(), filename_);
  try {
    target_ = olmDownloadFolder(basedirect()) + "/" + filename_;
  } catch (const std::exception& e) {
    log(QString::fromUtf8(e.what()));
    return;
  }
  log(QString::fromStdString("Downloading " + filename_ + " from " + url));
  panels[3]->setText(QString::fromStdString(filename_));
  showprogress("Downloading", 0, 0, "bytes");
  selectbutton->setEnabled(false);

  TOlmDownloadOptions options = olmDownloadOptions(url, target_);
  options.maxbytes = maxbytes;
  // An earlier cancel leaves the flag set; without the reset, the new transfer would stop at its
  // first progress call.
  download_->cancel = false;
  const int run = ++run_;
  // The worker's reports reach the window through its event queue; those of
  // a transfer cancelled meanwhile are dropped by their run number.
  download_->onprogress = [this, run, last = std::chrono::steady_clock::time_point(), shown = -1LL](
                              long long bytes, long long total) mutable {
    // At most ten reports a second, and none that shows nothing new.
    const auto now = std::chrono::steady_clock::now();
    // Reports with an unchanged byte count are dropped, and so are those within 100 ms of the last
    // one unless they reach the total.
    if (bytes == shown || (now - last < std::chrono::milliseconds(100) && bytes != total)) return;
    last = now;
    shown = bytes;
    QMetaObject::invokeMethod(
        this, [this, run, bytes, total] { received(run, bytes, total); }, Qt::QueuedConnection);
  };
  // result_ is written only here and read in finished after the join, so the two threads do not
  // touch it at once.
  worker_ = std::thread([this, run, options] {
    result_ = download_->run(options);
    QMetaObject::invokeMethod(
        this, [this, run] { finished(run); }, Qt::QueuedConnection);
  });
}

void TFrmdown::received(int run, long long bytes, long long total) {
  if (run == run_ && downloading()) showprogress("Downloading", total, bytes, "bytes");
}

void TFrmdown::finished(int run) {
  if (run != run_ || !downloading()) return;
  // The worker posts this call as its last step, so the join waits at most for the thread to
  // return.
  worker_.join();
  showprogress("", 0, 0, "");
  const TOlmDownloadResult r = result_;
  if (!r.ok) {
    log(QString::fromStdString(r.reason));
    // r.text is filled only for a failed response with a textual content type.
    if (!r.text.empty()) log("The server sent:\n" + QString::fromUtf8(r.text.data(), static_cast<int>(r.text.size())));
    selectbutton->setEnabled(true);
    return;
  }
  log(QString::fromStdString(filename_ + " downloaded (" + std::to_string(r.bytes) + " bytes)"));
  import();
}

void TFrmdown::import() {
  if (!frmload) {
    log("The list cannot be imported: no import window");
    selectbutton->setEnabled(true);
    return;
  }
  // import is synchronous: importing_ marks the span of startimport for startdownload, showEvent
  // and reject.
  importing_ = true;
  closeafterimport_ = false;
  TView view(*this);
  frmload->startimport(QString::fromStdString(target_), &view);
  importing_ = false;
  showprogress("", 0, 0, "");
  selectbutton->setEnabled(true);
  // The base reject closes directly, as the close was asked for and confirmed during the import.
  if (closeafterimport_) QDialog::reject();
}

void TFrmdown::cancel() {
  if (!downloading()) return;
  download_->cancel = true;
  worker_.join();  // the transfer notices within about a second
  // Reports and the end call that the worker queued before stopping now carry an old run number
  // and are dropped.
  ++run_;
  showprogress("", 0, 0, "");
  log("Download cancelled");
  selectbutton->setEnabled(true);
}

void TFrmdown::reject() {
  if (importing_) {
    // Closes once the import has stopped, as an interruption does.
    if (!closeafterimport_ && confirminterrupt && confirminterrupt()) {
      frmload->logic().interrompre = true;
      closeafterimport_ = true;
    }
    return;
  }
  // A joinable std::thread ends the program when destroyed, so the transfer is stopped and joined
  // before the dialog goes; the destructor does the same.
  cancel();
  QDialog::reject();
}

}  // namespace olm
