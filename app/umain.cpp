#include "umain.h"

#include <QDesktopServices>
#include <QHeaderView>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "olmerror.h"
#include "olmfolders.h"
#include "udown.h"
#include "uload.h"
#include "upoints.h"

namespace olm {

namespace {

// The program's web page, opened by the link text.
constexpr const char* kOlmWebPage = "https://www.fis-ski.com";

}  // namespace

Tfrmmain::Tfrmmain(QWidget* parent) : QMainWindow(parent) {
  setObjectName("frmmain");
  setWindowTitle("OLM - PISTORA");
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);

  selsec = new QComboBox(central);
  selsec->setObjectName("selsec");
  for (const char* item : kSectorItems) selsec->addItem(item);
  selsec->setCurrentIndex(-1);  // nothing chosen at start
  layout->addWidget(selsec);

  listmodel_ = new QStandardItemModel(0, 5, this);
  listmodel_->setHorizontalHeaderLabels({"Season", "Nr", "Name", "From", "To"});
  Listegrid = new QTableView(central);
  Listegrid->setObjectName("Listegrid");
  Listegrid->setModel(listmodel_);
  Listegrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Listegrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  Listegrid->verticalHeader()->hide();
  layout->addWidget(Listegrid, 1);

  vsbase = new QPushButton("Points / rank improvment", central);
  vsbase->setObjectName("vsbase");
  layout->addWidget(vsbase);

  link = new QLabel(
      "<a href=\"#\">Give a look  to the webpage and ensure you  have the latest version (just click "
      "here)</a>",
      central);
  link->setObjectName("link");
  link->setTextFormat(Qt::RichText);
  layout->addWidget(link);
  setCentralWidget(central);

  version = new QLabel(this);
  statusBar()->addWidget(version, 1);

  QMenu* view = menuBar()->addMenu("View");
  view->addAction("FIS Points List", this, [this] {
    if (frmpoints) frmpoints->show();
  });
  QMenu* update = menuBar()->addMenu("Update FIS Points");
  QAction* down = update->addAction("Download and update from ftp", this, [this] { download(); });
  down->setStatusTip("download a list from ftp and update your local database");
  down->setToolTip("download a list from ftp and update your local database");
  update->addAction("Load from local file", this, [this] { localimport(); });
  menuBar()->addMenu("About");

  connect(selsec, &QComboBox::currentIndexChanged, this, [this](int) { sectorchanged(); });
  connect(link, &QLabel::linkActivated, this, [](const QString&) { QDesktopServices::openUrl(QUrl(kOlmWebPage)); });
}

Tfrmmain::~Tfrmmain() = default;

void Tfrmmain::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  if (started_) return;
  started_ = true;
  // Start-up runs once the window is on screen, inside the event loop, so
  // that its errors reach the error display.
  QTimer::singleShot(0, this, [this] { startup(); });
}

void Tfrmmain::startup() {
  version->setText(kVersionText);
  vsbase->hide();
  bool ok = false;
  try {
    logic_.startup(basedirect());
    ok = true;
  } catch (const EOlmProfile& e) {
    // Without a data folder the program cannot work at all.
    olmShowError(QString::fromUtf8(e.what()));
    if (onstartupdone) onstartupdone(false);
    QCoreApplication::exit(1);
    return;
  } catch (...) {
    if (onstartupdone) onstartupdone(false);
    throw;  // the error display shows it; the start-up step stops here
  }
  vsbase->setVisible(logic_.comparisonvisible());
  if (onstartupdone) onstartupdone(ok);
}

void Tfrmmain::sectorchanged() {
  logic_.changesector(selsec->currentIndex() < 0 ? std::string() : selsec->currentText().toStdString());
  vsbase->setVisible(logic_.comparisonvisible());
}

void Tfrmmain::download() {
  logic_.reconnectsector();
  if (Frmdown) {
    Frmdown->dsec->setText(selsec->currentIndex() < 0 ? QString() : selsec->currentText());
    Frmdown->exec();
  }
}

void Tfrmmain::localimport() {
  logic_.reconnectsector();
  if (frmload) frmload->show();
}

}  // namespace olm
