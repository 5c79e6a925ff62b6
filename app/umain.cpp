/*
 * Builds the main window (a sector choice, a grid of the sector's lists, a comparison button, a
 * link label and the menus) and routes every user action into TOlmMainLogic, which repoints the
 * sector database and reads the lists again. The window then hides, labels or opens the windows it
 * hands off to: points, statistics, comparison, download and load. Start-up waits for the first
 * show and runs once. The load window is wired lazily with callbacks that lock the sector choice,
 * the import entries and closing while an import runs, and that select the imported sector
 * afterwards.
 */
#include "umain.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "olmerror.h"
#include "olmfolders.h"
#include "udetcompet.h"
#include "udown.h"
#include "uload.h"
#include "upoints.h"
#include "ustat.h"
#include "uvsbase.h"

namespace olm {

namespace {

// The caption of the link text, shown exactly as written (double spaces too).
constexpr const char* kLinkCaption =
    "Give a look  to the webpage and ensure you  have the latest version (just click here)";

// A plain-text label that looks and acts like a link. Rich text would
// collapse the caption's double spaces.
class TOlmLinkLabel : public QLabel {
 public:
  // The text takes the palette's link colour and an underline, and Tab can focus the label so the
  // keyboard can activate it.
  TOlmLinkLabel(const QString& caption, QWidget* parent) : QLabel(caption, parent) {
    setTextFormat(Qt::PlainText);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, p.color(QPalette::Link));
    setPalette(p);
  }

  std::function<void()> onclick;

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    // A click counts only when the left button is released inside the label, so dragging out
    // cancels it; the base handler runs in every case.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onclick) onclick();
    QLabel::mouseReleaseEvent(e);
  }
  // Return, Enter and Space activate the focused link; every other key goes on to QLabel.
  void keyPressEvent(QKeyEvent* e) override {
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) && onclick)
      onclick();
    else
      QLabel::keyPressEvent(e);
  }
};

}  // namespace

Tfrmmain::Tfrmmain(TOlmState& state, QWidget* parent) : QMainWindow(parent), logic_(state, &components_) {
  setObjectName("frmmain");
  setWindowTitle(kOlmTitle);
  resize(720, 480);
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);

  auto* top = new QHBoxLayout;
  selsec = new QComboBox(central);
  selsec->setObjectName("selsec");
  for (const char* item : kSectorItems) selsec->addItem(item);
  // This runs before the index signal is connected, so no sector change fires here; sectorchanged
  // later maps index -1 to an empty text.
  selsec->setCurrentIndex(-1);  // nothing chosen at start
  selsec->setMinimumContentsLength(20);
  top->addWidget(selsec);
  top->addStretch(1);
  layout->addLayout(top);

  listesource_.SetDataSet(&logic_.liste());
  Listegrid = new TOlmDbGrid(central);
  Listegrid->setObjectName("Listegrid");
  Listegrid->setDataSource(&listesource_);
  layout->addWidget(Listegrid, 1);
  // The columns are set up again on every open of the list query, so each reselect after a sector
  // change or an import gets the captions and widths back.
  logic_.liste().AfterOpen = [this](nmb::components::TDataSet&) { setupcolumns(); };

  auto* bottom = new QHBoxLayout;
  vsbase = new QPushButton("Points / rank improvment", central);
  vsbase->setObjectName("vsbase");
  bottom->addWidget(vsbase);
  bottom->addStretch(1);
  layout->addLayout(bottom);

  auto* weblink = new TOlmLinkLabel(kLinkCaption, central);
  // openurl is read at click time, so a replacement assigned after construction takes effect.
  weblink->onclick = [this] {
    if (openurl) openurl(QUrl(kOlmWebPage));
  };
  link = weblink;
  link->setObjectName("link");
  layout->addWidget(link);
  setCentralWidget(central);

  version = new QLabel(this);
  statusBar()->addWidget(version, 1);

  QMenu* view = menuBar()->addMenu("View");
  view->addAction("FIS Points List", this, [this] {
    if (frmpoints) frmpoints->show();
  });
  QMenu* update = menuBar()->addMenu("Update FIS Points");
  downaction = update->addAction("Download and update from ftp", this, [this] { download(); });
  downaction->setStatusTip("download a list from ftp and update your local database");
  downaction->setToolTip("download a list from ftp and update your local database");
  loadaction = update->addAction("Load from local file", this, [this] { localimport(); });
  // The menu bar's "About" opens the box at once: it has no entries.
  QAction* aboutAction = menuBar()->addAction("About");
  connect(aboutAction, &QAction::triggered, this, [this] { about(); });

  connect(selsec, &QComboBox::currentIndexChanged, this, [this](int) { sectorchanged(); });
  openurl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  connect(vsbase, &QPushButton::clicked, this, [this] { comparison(); });
  connect(Listegrid, &QTableView::doubleClicked, this, [this](const QModelIndex&) { chooselist(); });
  // Runs inside repoint while the sector database is disconnected, so the windows showing the old
  // sector's rows are hidden before the new one connects.
  logic_.onrepointed = [this] { hidesectorwindows(); };
}

Tfrmmain::~Tfrmmain() {
  // The grid lets go of the data source before the query closes.
  Listegrid->setDataSource(nullptr);
  listesource_.SetDataSet(nullptr);
}

void Tfrmmain::setupcolumns() {
  using nmb::components::taCenter;
  using nmb::components::taRightJustify;
  nmb::components::TNmbQuery& q = logic_.liste();
  // Every field is hidden first and only the five listed below are shown again; a listed field the
  // query lacks is skipped because FindField gives null.
  for (int i = 0; i < q.FieldCount(); ++i) q.Fields(i).Visible = false;
  const struct {
    const char* field;
    const char* caption;
    int width;
    nmb::components::TAlignment align;
  } columns[] = {
      {"Seasoncode", "Season", 7, taRightJustify},
      {"Listnumber", "Nr", 4, taRightJustify},
      {"Listname", "Name", 40, nmb::components::taLeftJustify},
      {"Validfrom", "From", 11, taCenter},
      {"Validto", "To", 11, taCenter},
  };
  for (const auto& c : columns) {
    if (nmb::components::TField* f = q.FindField(c.field)) {
      f->Visible = true;
      f->DisplayLabel = c.caption;
      f->DisplayWidth = c.width;
      f->Alignment = c.align;
    }
  }
}

void Tfrmmain::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  // Later shows, after a hide or a minimise, must not repeat start-up.
  if (started_) return;
  started_ = true;
  // Start-up runs once the window is on screen, inside the event loop, so
  // that its errors reach the error display.
  QTimer::singleShot(0, this, [this] { startup(); });
}

void Tfrmmain::closeEvent(QCloseEvent* e) {
  if (importing_)
    e->ignore();
  else
    QMainWindow::closeEvent(e);
}

void Tfrmmain::startup() {
  version->setText(kVersionText);
  // The button stays hidden until start-up has decided whether the comparison applies.
  vsbase->hide();
  bool ok = false;
  try {
    logic_.startup(basedirect());
    ok = true;
  } catch (const EOlmProfile& e) {
    // Without a data folder the program cannot work at all.
    olmShowError(QString::fromUtf8(e.what()));
    // The callback hears of the failure before the event loop is told to end with code 1; the
    // return skips the button and the second callback.
    if (onstartupdone) onstartupdone(false);
    QCoreApplication::exit(1);
    return;
  } catch (const std::exception& e) {
    // Every sector that could not be set up says why; the others work.
    QStringList messages;
    // Failures are recorded per sector only; when the main database or the sector query failed, no
    // sector is recorded and the exception's own text is shown.
    for (const auto& [code, message] : logic_.failures()) messages << QString::fromUtf8(message.c_str());
    if (messages.isEmpty()) messages << QString::fromUtf8(e.what());
    olmShowError(messages.join("\n\n"));
  }
  // After a partial failure the window keeps working, but the callback below receives false.
  vsbase->setVisible(logic_.comparisonvisible());
  if (onstartupdone) onstartupdone(ok);
}

void Tfrmmain::sectorchanged() {
  const std::string item = selsec->currentIndex() < 0 ? std::string() : selsec->currentText().toStdString();
  // The button follows the chosen sector even when its database fails.
  vsbase->setVisible(item.empty() || item.compare(0, 2, "AL") == 0);
  // When changesector throws, the next line is skipped and the button keeps the visibility guessed
  // from the text: shown for an empty text or one starting with "AL", hidden otherwise.
  logic_.changesector(item);
  vsbase->setVisible(logic_.comparisonvisible());
}

void Tfrmmain::hidesectorwindows() {
  // Windows not yet created are null and are skipped.
  for (QWidget* w : std::initializer_list<QWidget*>{frmpoints, Frmdetcompet, frmstat, frmvsbase})
    if (w) w->hide();
}

void Tfrmmain::chooselist() {
  // A double-click on a closed or empty grid leaves the current list unchanged.
  if (!logic_.liste().Active() || logic_.liste().IsEmpty()) return;
  // Passing true also stores the list's id and number as the state's current list.
  const TOlmListChoice c = logic_.currentlist(true);
  for (TOlmListLabels* l : {frmpoints ? &frmpoints->labels : nullptr, frmstat ? &frmstat->labels : nullptr}) {
    if (!l) continue;
    l->pseason->setText(QString::fromStdString(c.pseason));
    l->pno->setText(QString::fromStdString(c.pno));
    l->pnom->setText(QString::fromUtf8(c.pnom.c_str()));
  }
  givecomparison(c);
  // The statistics on screen count for the list chosen now.
  if (frmstat && frmstat->isVisible()) frmstat->compute();
  if (frmpoints) frmpoints->show();
}

void Tfrmmain::givecomparison(const TOlmListChoice& c) {
  if (!frmvsbase) return;
  frmvsbase->listid = c.fisid;
  frmvsbase->listno = c.listnumber;
  frmvsbase->season = c.seasoncode;
}

void Tfrmmain::comparison() {
  // With false, the row under the cursor goes to the comparison window without becoming the
  // state's current list.
  givecomparison(logic_.currentlist(false));
  if (frmvsbase) frmvsbase->show();
}

void Tfrmmain::about() {
  const QString text = QString("Pistora %1\nFIS points lists offline.\n\nDatabase engine NimbraDB %2\nData folder: %3")
                           .arg(QString(kVersionText).mid(8))
                           .arg(QString::fromStdString(nmb::components::NmbEngineVersionText()))
                           .arg(QString::fromStdString(logic_.state().repdata));
  QMessageBox::about(this, "About " + QString(kOlmTitle), text);
}

void Tfrmmain::download() {
  // Repointing closes the list query and reconnects the database before the modal download;
  // reselect reopens the lists afterwards and makes the row under the cursor current.
  logic_.reconnectsector();
  wireload();
  if (Frmdown) {
    // A download window that already has a load window keeps it.
    if (!Frmdown->frmload) Frmdown->frmload = frmload;  // the downloaded archive's import
    Frmdown->dsec->setText(selsec->currentIndex() < 0 ? QString() : selsec->currentText());
    Frmdown->exec();
  }
  logic_.reselect();
}

void Tfrmmain::localimport() {
  logic_.reconnectsector();
  wireload();
  if (frmload) {
    frmload->show();
    frmload->raise();
    frmload->activateWindow();
  }
  // show() does not wait, so this runs before any import; the refresh after an import comes from
  // the onimported callback.
  logic_.reselect();
}

void Tfrmmain::wireload() {
  // A set pointsector marks the load window as wired, so later calls change nothing.
  if (!frmload || frmload->pointsector) return;
  // The import points the database at the archive's sector through changesector, which also
  // records the code in the state and reads that sector's lists.
  frmload->pointsector = [this](const std::string& code) { logic_.changesector(code); };
  frmload->onrunning = [this](bool running) { importrunning(running); };
  frmload->onimported = [this](const std::string& sector) { imported(sector); };
}

void Tfrmmain::importrunning(bool running) {
  // closeEvent checks this flag to refuse closing mid-import.
  importing_ = running;
  selsec->setEnabled(!running);
  downaction->setEnabled(!running);
  loadaction->setEnabled(!running);
}

void Tfrmmain::imported(const std::string& sector) {
  int index = -1;
  for (int i = 0; i < selsec->count(); ++i)
    if (selsec->itemText(i).startsWith(QString::fromStdString(sector) + " ")) index = i;
  try {
    // Changing the index emits the signal that runs sectorchanged, which reads the lists; for the
    // same or an unknown sector, the lists are read here directly.
    if (index >= 0 && index != selsec->currentIndex())
      selsec->setCurrentIndex(index);  // the sector change reads the lists
    else
      logic_.reselect();
  } catch (const std::exception& e) {
    olmShowError(QString::fromUtf8(e.what()));
  }
}

}  // namespace olm
