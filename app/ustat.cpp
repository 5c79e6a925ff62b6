/*
 * Window that counts, per nation and gender, the competitors of the current list ranked or having
 * points between X and Y, and shows, prints or exports the counts. compute checks both bounds, has
 * olmStatCompute rebuild A_stat1 in the Pistorae database, then reselect opens the display query
 * resu_ filtered by the checked gender; each open runs setupcolumns through AfterOpen to label and
 * order the grid's columns. Choosing a kind, a program-made show, leaving a bound field or
 * pressing Enter in it recomputes, while the gender buttons only reselect. Print and export go
 * through the replaceable print and chooseexport functions and read the window's state through
 * printinfo.
 */
#include "ustat.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFocusEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "olmerror.h"
#include "upointslogic.h"

namespace olm {

using nmb::components::TField;
using nmb::components::TNmbQuery;

Tfrmstat::Tfrmstat(TOlmState& state, QWidget* parent)
    : QWidget(parent), state_(state), resu_(std::make_unique<TNmbQuery>()) {
  setObjectName("frmstat");
  setWindowTitle("Number of competitor per nation");
  resu_->SetName("resu");
  resu_->SetDatabaseName("Pistorae");
  // Set before any open, so the first result opened already gets its labels and column order.
  resu_->AfterOpen = [this](nmb::components::TDataSet&) { setupcolumns(); };

  auto* layout = new QVBoxLayout(this);
  auto* bounds = new QHBoxLayout;
  // One validator shared by both bound fields: at most nine digits, the same limit olmStatBound
  // applies.
  auto* digits = new QRegularExpressionValidator(QRegularExpression("[0-9]{0,9}"), this);
  bounds->addWidget(new QLabel("X =", this));
  nombre = new QLineEdit("1", this);
  nombre->setObjectName("nombre");
  bounds->addWidget(nombre);
  bounds->addSpacing(8);
  bounds->addWidget(new QLabel("Y=", this));
  rangmax = new QLineEdit("100", this);
  rangmax->setObjectName("rangmax");
  bounds->addWidget(rangmax);
  for (QLineEdit* e : {nombre, rangmax}) {
    e->setValidator(digits);
    e->setMaximumWidth(70);
    // The window filters their events: eventFilter clears them on entry and recomputes on
    // focus-out or Enter.
    e->installEventFilter(this);
  }
  bounds->addSpacing(8);
  quoi = new QComboBox(this);
  quoi->setObjectName("quoi");
  quoi->addItem("Competitors ranked between X and Y");
  quoi->addItem("Competitors having points between X and Y");
  // With the index at -1 the combo shows its placeholder, params gives skNone and columnsshown is
  // false, so no slot is counted or shown until a kind is picked.
  quoi->setPlaceholderText("Competitors having until X point");
  quoi->setCurrentIndex(-1);
  bounds->addWidget(quoi, 1);
  layout->addLayout(bounds);

  auto* genders = new QHBoxLayout;
  genall = new QRadioButton("All", this);
  genladies = new QRadioButton("Ladies", this);
  genmen = new QRadioButton("Men", this);
  // Parented to the window, the group keeps the three gender buttons exclusive.
  auto* filgen = new QButtonGroup(this);
  for (QRadioButton* b : {genall, genladies, genmen}) {
    filgen->addButton(b);
    genders->addWidget(b);
  }
  genall->setChecked(true);
  genders->addSpacing(16);
  hint = new QLabel(this);
  hint->setObjectName("hint");
  QFont bold = hint->font();
  bold.setBold(true);
  hint->setFont(bold);
  genders->addWidget(hint);
  genders->addStretch(1);
  layout->addLayout(genders);

  source_.SetDataSet(resu_.get());
  pt = new TOlmDbGrid(this);
  pt->setObjectName("pt");
  pt->setDataSource(&source_);
  layout->addWidget(pt, 1);

  auto* bottom = new QHBoxLayout;
  makelistlabels(this, labels);
  for (QLabel* l : {labels.pseason, labels.pno, labels.pnom}) bottom->addWidget(l);
  bottom->addStretch(1);
  printbutton = new QPushButton("Print", this);
  exportbutton = new QPushButton("Export", this);
  exitbutton = new QPushButton("exit", this);
  for (QPushButton* b : {printbutton, exportbutton, exitbutton}) bottom->addWidget(b);
  layout->addLayout(bottom);
  resize(640, 560);

  // A kind of count chosen computes: the counts in the table are those of
  // the kind shown.
  connect(quoi, &QComboBox::activated, this, [this](int) { compute(); });
  // A gender change needs no recount: olmStatCompute fills A_stat1 for every gender, and reselect
  // only filters the display query.
  for (QRadioButton* b : {genall, genladies, genmen}) connect(b, &QRadioButton::clicked, this, [this] { reselect(); });
  connect(pt->dataModel(), &TOlmDataSetModel::errorOccurred, this, [](const QString& m) { olmShowError(m); });
  // Goes through `print` so it can be replaced; with a null function the button does nothing.
  connect(printbutton, &QPushButton::clicked, this, [this] {
    if (print) print();
  });
  connect(exportbutton, &QPushButton::clicked, this, [this] { doexport(); });
  connect(exitbutton, &QPushButton::clicked, this, [this] { close(); });
  print = [this] { previewreport(); };
  chooseexport = [this] {
    return QFileDialog::getSaveFileName(this, "Export the statistics", QString(), "CSV (*.csv);;PDF (*.pdf)");
  };
}

// The grid is a child widget deleted later by the QWidget destructor, after source_ and resu_ are
// destroyed; detaching first keeps it from reaching them.
Tfrmstat::~Tfrmstat() {
  pt->setDataSource(nullptr);
  source_.SetDataSet(nullptr);
}

TOlmStatParams Tfrmstat::params() const {
  TOlmStatParams p;
  p.idliste = state_.idliste;
  p.sector = state_.codesec;
  // Index 0 counts ranks, 1 points; -1, nothing chosen, gives skNone.
  p.kind = quoi->currentIndex() == 0 ? skRank : quoi->currentIndex() == 1 ? skPoints : skNone;
  // An invalid bound becomes 0 here; compute never gets this far with one, but printinfo can.
  p.x = olmStatBound(nombre->text().toStdString()).value_or(0);
  p.y = olmStatBound(rangmax->text().toStdString()).value_or(0);
  p.gender = genladies->isChecked() ? ogLadies : genmen->isChecked() ? ogMen : ogAll;
  return p;
}

bool Tfrmstat::columnsshown() const { return quoi->currentIndex() >= 0; }

void Tfrmstat::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Spontaneous show events come from the window system, such as restoring a minimized window;
  // only a show made by the program resets the focus and recomputes.
  if (e->spontaneous()) return;
  quoi->setFocus();
  compute();
}

void Tfrmstat::closeEvent(QCloseEvent* e) {
  resu_->Close();
  QWidget::closeEvent(e);
}

bool Tfrmstat::eventFilter(QObject* watched, QEvent* event) {
  auto* edit = qobject_cast<QLineEdit*>(watched);
  if (edit && (edit == nombre || edit == rangmax)) {
    if (event->type() == QEvent::FocusIn) {
      // The user entering the field empties it, not the window getting
      // the focus back.
      const Qt::FocusReason why = static_cast<QFocusEvent*>(event)->reason();
      if (why == Qt::MouseFocusReason || why == Qt::TabFocusReason || why == Qt::BacktabFocusReason ||
          why == Qt::ShortcutFocusReason)
        edit->clear();
    } else if (event->type() == QEvent::FocusOut ||
               (event->type() == QEvent::KeyRelease && (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Return ||
                                                        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Enter))) {
      resu_->Close();
      compute();
    }
  }
  // The event is never consumed: the edit still handles the focus change and the key itself.
  return QWidget::eventFilter(watched, event);
}

void Tfrmstat::compute() {
  // Both bounds must parse; an empty field, as one just cleared on entry, stops here.
  const bool bounds = olmStatBound(nombre->text().toStdString()) && olmStatBound(rangmax->text().toStdString());
  if (!bounds) {
    // Nothing to count: no error box, the grid empties and says what is missing.
    resu_->Close();
    // The hint text also serves as state: reselect opens nothing while it is not empty.
    hint->setText("Enter X and Y");
    return;
  }
  hint->clear();
  try {
    resu_->Close();
    // Raised so a missing database takes the same error path as failures inside olmStatCompute.
    if (!Pistorae) throw std::runtime_error("The sector database is not set");
    olmStatCompute(*Pistorae, params());
  } catch (const std::exception& e) {
    olmShowError(QString::fromUtf8(e.what()));
    // After an error the grid stays closed and reselect is skipped.
    return;
  }
  reselect();
}

void Tfrmstat::reselect() {
  if (!hint->text().isEmpty()) return;  // no counts to show
  try {
    resu_->Close();
    // params() is read fresh, so the gender checked at this moment picks the filter.
    resu_->SetSQL(olmStatDisplaySql(params().gender));
    // Open fires AfterOpen, which runs setupcolumns.
    resu_->Open();
  } catch (const std::exception& e) {
    olmShowError(QString::fromUtf8(e.what()));
  }
}

void Tfrmstat::setupcolumns() {
  using nmb::components::taCenter;
  using nmb::components::taRightJustify;
  // A nation has a row per gender: the gender is shown beside it.
  QStringList order = {"Nationcode", "gender"};
  // FindField gives null for an absent field; that column is then left as it is.
  if (TField* f = resu_->FindField("Nationcode")) {
    f->DisplayLabel = "Nation";
    f->DisplayWidth = 8;
    f->Alignment = taCenter;
  }
  if (TField* f = resu_->FindField("gender")) {
    f->DisplayLabel = "G";
    f->DisplayWidth = 3;
    f->Alignment = taCenter;
  }
  // The sector's own slots, while a kind of count is chosen.
  if (columnsshown()) {
    // A slot joins the order only if it is one of the sector's and exists as a field, in
    // olmSectorSlots' order; slot 3, for example, looks for d3_count.
    for (const TOlmSlotCaption& s : olmSectorSlots(state_.codesec)) {
      const std::string name = "d" + std::to_string(s.slot) + "_count";
      TField* f = resu_->FindField(name);
      if (!f) continue;
      order << QString::fromStdString(name);
      f->DisplayLabel = s.caption;
      f->DisplayWidth = 8;
      f->Alignment = taRightJustify;
    }
  }
  // Applied on every open, since the chosen kind may have changed since the last one.
  pt->dataModel()->setColumnOrder(order);
}

TOlmStatPrint Tfrmstat::printinfo() {
  TOlmStatPrint p;
  p.params = params();
  p.listname = labels.pnom->text().toStdString();
  p.columns = columnsshown();
  // With the query closed, count stays 0 and totals empty, so the print's tot variables come out
  // blank.
  if (resu_->Active()) {
    p.count = resu_->RecordCount();
    // Totals are queried through the display query's database alias, not through Pistorae.
    p.totals = olmStatTotals(resu_->DatabaseName(), p.params.gender);
  }
  return p;
}

void Tfrmstat::previewreport() {
  TOlmStatPrint info;
  try {
    info = printinfo();
  } catch (const std::exception& e) {
    olmShowError(QString::fromUtf8(e.what()));
    return;
  }
  std::unique_ptr<TOlmReport> report = olmStatReport(info);
  // The source is disabled while the report walks the rows and enabled again on both paths, the
  // exception one included, before rethrowing.
  source_.Enabled = false;
  try {
    TOlmDataSetRows rows(*resu_);
    report->preview(this, rows);
  } catch (...) {
    source_.Enabled = true;
    throw;
  }
  source_.Enabled = true;
}

void Tfrmstat::doexport() {
  // A null or cancelled chooser gives an empty path, and nothing is exported.
  const QString path = chooseexport ? chooseexport() : QString();
  if (path.isEmpty()) return;
  try {
    exportto(path);
  } catch (const std::exception& e) {
    olmShowError(QString::fromUtf8(e.what()));
  }
}

void Tfrmstat::exportto(const QString& path) {
  // PDF is chosen by the extension alone, in any case; any other name, "counts.txt" for instance,
  // is written as CSV.
  if (path.endsWith(".pdf", Qt::CaseInsensitive)) {
    olmStatPdf(*resu_, printinfo(), path.toStdString());
    return;
  }
  // The CSV columns follow the grid's rule: nation and gender, then the sector's slots while a
  // kind is chosen.
  std::vector<std::string> fields = {"Nationcode", "gender"}, captions = {"Nation", "Gender"};
  if (columnsshown())
    for (const TOlmSlotCaption& s : olmSectorSlots(state_.codesec)) {
      fields.push_back("d" + std::to_string(s.slot) + "_count");
      captions.push_back(s.caption);
    }
  // Nothing is written while the display query is closed, as it is when a bound is missing.
  if (!resu_->Active()) throw std::runtime_error("There are no counts to export: enter X and Y");
  olmWriteCsv(*resu_, fields, captions, path.toStdString());
}

}  // namespace olm
