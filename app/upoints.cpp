/*
 * Shows one points list of the current sector in a grid and keeps its query in step with the
 * filter fields. Every change (a filter edit, a radio or check box click, a click on a column
 * title) goes through reselect(), which closes the query, sets the SQL that olmPointsSql builds
 * from filter() and opens it again. Each open runs setupcolumns() through the query's AfterOpen
 * hook, so titles, widths and the count always match the rows. Search, print and export read the
 * same query and the same filter(), so they see exactly the rows shown.
 */
#include "upoints.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "olmerror.h"
#include "upointsreport.h"

namespace olm {

using nmb::components::TField;
using nmb::components::TNmbQuery;

Tfrmpoints::Tfrmpoints(TOlmState& state, QWidget* parent)
    : QWidget(parent), state_(state), competitor_(std::make_unique<TNmbQuery>()) {
  setObjectName("frmpoints");
  setWindowTitle("FIS Points list");
  competitor_->SetName("competitor");
  competitor_->SetDatabaseName("Pistorae");
  competitor_->RequestLive = true;
  competitor_->RequestStable = true;
  // Runs on every Open, including each one reselect() makes, so the columns and the competitor
  // count are redone for each new set of rows.
  competitor_->AfterOpen = [this](nmb::components::TDataSet&) { setupcolumns(); };

  auto* layout = new QVBoxLayout(this);
  auto* filters = new QHBoxLayout;
  filters->addWidget(new QLabel("Search competitor", this));
  filname = new QLineEdit(this);
  filname->setObjectName("filname");
  filname->setMaximumWidth(160);
  filters->addWidget(filname);
  filters->addSpacing(12);
  filters->addWidget(new QLabel("Nation", this));
  filnat = new QLineEdit("ALL", this);
  filnat->setObjectName("filnat");
  filnat->setMaxLength(5);
  filnat->setMaximumWidth(60);
  filters->addWidget(filnat);
  filters->addSpacing(12);
  genall = new QRadioButton("All", this);
  genladies = new QRadioButton("Ladies", this);
  genmen = new QRadioButton("Men", this);
  for (QRadioButton* b : {genall, genladies, genmen}) filters->addWidget(b);
  genall->setChecked(true);
  filters->addSpacing(12);
  filters->addWidget(new QLabel("from year", this));
  minan = new QLineEdit(this);
  minan->setObjectName("minan");
  minan->setMaximumWidth(50);
  filters->addWidget(minan);
  filters->addWidget(new QLabel("to", this));
  maxan = new QLineEdit(this);
  maxan->setObjectName("maxan");
  maxan->setMaximumWidth(50);
  filters->addWidget(maxan);
  filters->addStretch(1);
  layout->addLayout(filters);

  mieux = new QWidget(this);
  auto* boxes = new QHBoxLayout(mieux);
  boxes->setContentsMargins(0, 0, 0, 0);
  mieux_quebase = new QCheckBox("Only competitors with better points than BASELIST", mieux);
  sans_top_30 = new QCheckBox("without top 30", mieux);
  boxes->addWidget(mieux_quebase);
  boxes->addWidget(sans_top_30);
  boxes->addStretch(1);
  layout->addWidget(mieux);

  source_.SetDataSet(competitor_.get());
  pt = new TOlmDbGrid(this);
  pt->setObjectName("pt");
  pt->setDataSource(&source_);
  layout->addWidget(pt, 1);

  auto* bottom = new QHBoxLayout;
  makelistlabels(this, labels);
  for (QLabel* l : {labels.pseason, labels.pno, labels.pnom}) bottom->addWidget(l);
  bottom->addSpacing(16);
  bottom->addWidget(new QLabel("Competitor count", this));
  count = new QLabel(this);
  count->setObjectName("count");
  bottom->addWidget(count);
  bottom->addStretch(1);
  statbutton = new QPushButton("Statistic", this);
  printbutton = new QPushButton("Print", this);
  exportbutton = new QPushButton("Export", this);
  exitbutton = new QPushButton("Exit", this);
  for (QPushButton* b : {statbutton, printbutton, exportbutton, exitbutton}) bottom->addWidget(b);
  layout->addLayout(bottom);
  resize(1180, 640);

  // The four edits share one event filter: gaining focus empties them, and losing focus (or Enter
  // in the nation field) applies them.
  for (QLineEdit* e : {filname, filnat, minan, maxan}) e->installEventFilter(this);
  // Upper-cases the nation as it is typed; putting the cursor back keeps typing in the middle of
  // the text from jumping to the end.
  connect(filnat, &QLineEdit::textEdited, this, [this](const QString& t) {
    const int at = filnat->cursorPosition();
    filnat->setText(t.toUpper());
    filnat->setCursorPosition(at);
  });
  // The search runs on every keystroke and only moves the current row; it does not reopen the
  // query.
  connect(filname, &QLineEdit::textEdited, this, [this](const QString&) { search(); });
  for (QAbstractButton* b :
       std::initializer_list<QAbstractButton*>{genall, genladies, genmen, mieux_quebase, sans_top_30})
    connect(b, &QAbstractButton::clicked, this, [this] { reselect(); });
  // The clicked column is mapped to its field through the grid's model; a column without a field
  // does nothing.
  connect(pt->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
    if (TField* f = pt->dataModel()->field(column)) sortby(f->FieldName());
  });
  connect(pt, &QTableView::clicked, this, [this](const QModelIndex&) { showhistory(); });
  connect(pt, &QTableView::doubleClicked, this, [this](const QModelIndex&) { showhistory(); });
  connect(pt->dataModel(), &TOlmDataSetModel::errorOccurred, this, [](const QString& m) { olmShowError(m); });
  // Each showing of the statistics counts for the list as it is now.
  connect(statbutton, &QPushButton::clicked, this, [this] {
    if (!frmstat) return;
    frmstat->hide();
    frmstat->show();
    frmstat->raise();
  });
  connect(printbutton, &QPushButton::clicked, this, [this] {
    if (print) print();
  });
  connect(exportbutton, &QPushButton::clicked, this, [this] { doexport(); });
  connect(exitbutton, &QPushButton::clicked, this, [this] { close(); });
  // Default behaviours; both stay replaceable so that printing and exporting can run without a
  // dialog.
  print = [this] { previewreport(); };
  chooseexport = [this] {
    return QFileDialog::getSaveFileName(this, "Export the list", QString(), "CSV (*.csv);;PDF (*.pdf)");
  };
}

// The grid is a child widget that the QWidget base deletes after source_ and competitor_ are
// destroyed, so both links are cut here first.
Tfrmpoints::~Tfrmpoints() {
  pt->setDataSource(nullptr);
  source_.SetDataSet(nullptr);
}

TOlmPointsFilter Tfrmpoints::filter() const {
  TOlmPointsFilter f;
  f.idliste = state_.idliste;
  f.sector = state_.codesec;
  f.nation = filnat->text().toStdString();
  f.gender = genladies->isChecked() ? ogLadies : genmen->isChecked() ? ogMen : ogAll;
  f.minan = minan->text().toStdString();
  f.maxan = maxan->text().toStdString();
  f.baselist = state_.noliste == 0;
  f.mieux = mieux_quebase->isChecked();
  // "without top 30" counts only in AL, even if the box was left checked before a sector change.
  f.sanstop30 = sans_top_30->isChecked() && state_.codesec == "AL";
  f.cletri = cletri_;
  return f;
}

void Tfrmpoints::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Only a show the program asks for resets the filters; a show from the window system, such as
  // restoring a minimised window, keeps them.
  if (!e->spontaneous()) setup();
}

void Tfrmpoints::closeEvent(QCloseEvent* e) {
  competitor_->Close();
  QWidget::closeEvent(e);
}

void Tfrmpoints::setup() {
  // The better-than-base boxes are hidden for the base list (list number 0), where that filter has
  // nothing to compare with.
  mieux->setVisible(state_.noliste != 0);
  sans_top_30->setVisible(state_.codesec == "AL");
  mieux_quebase->setChecked(false);
  sans_top_30->setChecked(false);
  minan->clear();
  maxan->clear();
  filname->clear();
  filnat->setText("ALL");
  genall->setChecked(true);
  cletri_ = "Lastname,Firstname";
  reselect();
}

// Lays out the query's fields as the sector's column list says. A field the query lacks is skipped
// and left out of the column order, so the order holds only fields that exist.
void Tfrmpoints::setupcolumns() {
  using nmb::components::taCenter;
  using nmb::components::taLeftJustify;
  using nmb::components::taRightJustify;
  const std::vector<std::string> fields = olmPointsColumns(state_.codesec);
  const std::vector<std::string> captions = olmPointsCaptions(state_.codesec);
  QStringList order;
  for (size_t i = 0; i < fields.size(); ++i) {
    TField* f = competitor_->FindField(fields[i]);
    if (!f) continue;
    order << QString::fromStdString(fields[i]);
    // Captions run in step with fields; both lists come from the same sector slots, so index i
    // matches.
    f->DisplayLabel = captions[i];
    if (i < 6) {
      static const struct {
        int width;
        nmb::components::TAlignment align;
      } kFixed[6] = {{8, taRightJustify}, {18, taLeftJustify}, {14, taLeftJustify},
                     {6, taCenter},       {3, taCenter},       {10, taRightJustify}};
      f->DisplayWidth = kFixed[i].width;
      f->Alignment = kFixed[i].align;
    } else {
      // After the six fixed columns, each slot adds three: for i = 6, 7, 8, k is 0, 1, 2, giving
      // points width 8, rank width 5 and a centred penalty of width 2.
      const size_t k = (i - 6) % 3;  // points, rank, penalty
      f->DisplayWidth = k == 0 ? 8 : k == 1 ? 5 : 2;
      f->Alignment = k == 2 ? taCenter : taRightJustify;
    }
  }
  pt->dataModel()->setColumnOrder(order);
  count->setText(QString::number(competitor_->RecordCount()));
}

// A failed open leaves the query closed; the count is shown as 0 and the search is not run.
void Tfrmpoints::reselect() {
  try {
    competitor_->Close();
    competitor_->SetSQL(olmPointsSql(filter()));
    competitor_->Open();
  } catch (const std::exception& e) {
    count->setText("0");
    olmShowError(QString::fromUtf8(e.what()));
    return;
  }
  // A new open starts on the first row, so a search text still in the field is applied again.
  if (!filname->text().isEmpty()) search();
}

void Tfrmpoints::sortby(const std::string& fieldname) {
  const std::string key = olmSortKey(fieldname);
  // An empty key means that column does not sort; the order and the rows stay as they are.
  if (key.empty()) return;
  cletri_ = key;
  reselect();
}

void Tfrmpoints::search() {
  try {
    olmSearch(*competitor_, filname->text().toStdString(), cletri_);
  } catch (const std::exception& e) {
    olmShowError(QString::fromUtf8(e.what()));
  }
}

void Tfrmpoints::showhistory() {
  // Hiding the history window before onhistory runs lets it be refilled for the current row and
  // then shown again.
  if (!Frmdetcompet) return;
  Frmdetcompet->hide();
  if (onhistory) onhistory();
  Frmdetcompet->show();
}

bool Tfrmpoints::eventFilter(QObject* watched, QEvent* event) {
  auto* edit = qobject_cast<QLineEdit*>(watched);
  if (!edit) return QWidget::eventFilter(watched, event);
  if (event->type() == QEvent::FocusIn) {
    edit->clear();
  } else if (event->type() == QEvent::FocusOut || (event->type() == QEvent::KeyRelease && edit == filnat &&
                                                   (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Return ||
                                                    static_cast<QKeyEvent*>(event)->key() == Qt::Key_Enter))) {
    if (edit == filnat) {
      // An emptied nation field falls back to "ALL", the value that adds no nation condition.
      if (filnat->text().trimmed().isEmpty()) filnat->setText("ALL");
      reselect();
    } else if (edit == minan || edit == maxan) {
      // For example "85" becomes 1985 and text that is no whole number empties the field, so the
      // query only ever sees a year or nothing.
      const std::optional<int> y = olmNormaliseYear(edit->text().toStdString());
      edit->setText(y ? QString::number(*y) : QString());
      reselect();
    }
  }
  // The event is always passed on, so the edits still receive their own focus and key handling.
  return QWidget::eventFilter(watched, event);
}

void Tfrmpoints::doexport() {
  const QString path = chooseexport ? chooseexport() : QString();
  // An empty path means no file was chosen (or no chooser is set), and nothing is written.
  if (path.isEmpty()) return;
  try {
    exportto(path);
  } catch (const std::exception& e) {
    olmShowError(QString::fromUtf8(e.what()));
  }
}

void Tfrmpoints::exportto(const QString& path) {
  // The extension decides the format regardless of case, so "list.PDF" is written as PDF; anything
  // else becomes CSV.
  if (path.endsWith(".pdf", Qt::CaseInsensitive)) {
    writepdf(path);
    return;
  }
  // The CSV uses the same fields and captions as the grid, so it holds the columns the window
  // shows.
  olmWriteCsv(*competitor_, olmPointsColumns(state_.codesec), olmPointsCaptions(state_.codesec), path.toStdString());
}

void Tfrmpoints::writepdf(const QString& path) {
  olmPointsPdf(*competitor_, filter(), labels.pnom->text().toStdString(), path.toStdString());
}

void Tfrmpoints::previewreport() {
  // Nothing is printed when the query is closed, for example after a failed open.
  if (!competitor_->Active()) return;
  std::unique_ptr<TOlmReport> report =
      olmPointsReport(filter(), labels.pnom->text().toStdString(), competitor_->RecordCount());
  // The grid does not follow the report through the rows; the rows walker
  // puts the query back on its row.
  source_.Enabled = false;
  try {
    TOlmDataSetRows rows(*competitor_);
    report->preview(this, rows);
  } catch (...) {
    // The grid is switched back on even when the preview fails, and the error is passed on to the
    // caller.
    source_.Enabled = true;
    throw;
  }
  source_.Enabled = true;
}

}  // namespace olm
