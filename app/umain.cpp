#include "umain.h"

#include <QDesktopServices>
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
#include "udown.h"
#include "uload.h"
#include "upoints.h"

namespace olm {

namespace {

// The program's web page, opened by the link text.
constexpr const char* kOlmWebPage = "https://www.fis-ski.com";

// The caption of the link text, shown exactly as written (double spaces too).
constexpr const char* kLinkCaption =
    "Give a look  to the webpage and ensure you  have the latest version (just click here)";

// A plain-text label that looks and acts like a link. Rich text would
// collapse the caption's double spaces.
class TOlmLinkLabel : public QLabel {
 public:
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
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onclick) onclick();
    QLabel::mouseReleaseEvent(e);
  }
  void keyPressEvent(QKeyEvent* e) override {
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) && onclick)
      onclick();
    else
      QLabel::keyPressEvent(e);
  }
};

}  // namespace

Tfrmmain::Tfrmmain(QWidget* parent) : QMainWindow(parent) {
  setObjectName("frmmain");
  setWindowTitle(kOlmTitle);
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

  auto* weblink = new TOlmLinkLabel(kLinkCaption, central);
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
  QAction* down = update->addAction("Download and update from ftp", this, [this] { download(); });
  down->setStatusTip("download a list from ftp and update your local database");
  down->setToolTip("download a list from ftp and update your local database");
  update->addAction("Load from local file", this, [this] { localimport(); });
  menuBar()->addMenu("About");

  connect(selsec, &QComboBox::currentIndexChanged, this, [this](int) { sectorchanged(); });
  openurl = [](const QUrl& url) { QDesktopServices::openUrl(url); };

  // Choosing a list and the comparison need the rows of the list query,
  // which the grid does not show yet.
  connect(vsbase, &QPushButton::clicked, this, [this] { notavailable("The points / rank comparison"); });
  Listegrid->viewport()->installEventFilter(this);
}

Tfrmmain::~Tfrmmain() = default;

bool Tfrmmain::eventFilter(QObject* watched, QEvent* e) {
  if (watched == Listegrid->viewport() && e->type() == QEvent::MouseButtonDblClick) {
    notavailable("Choosing a list");
    return true;
  }
  return QMainWindow::eventFilter(watched, e);
}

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

void Tfrmmain::notavailable(const QString& what) {
  QMessageBox::information(this, kOlmTitle, what + " is not available yet.");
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
