/*
 * Window comparing the current list with an older one for a chosen event, by points or rank,
 * filtered by gender, nation and a limit. Two queries on the Pistorae database feed two grids:
 * listebase_ holds the lists, resu_ the comparison built by olmCompareSql. Each show made by the
 * program runs setup, which resets the controls, finds the current list's row by listid and moves
 * to the row after it; later moves in the list grid are kept to rows after the current one by
 * listmoved. compare checks that an event and an older list are chosen, builds the parameters and
 * reopens resu_, whose AfterOpen labels the columns with captions made from both lists.
 */
#include "uvsbase.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>

#include "DbFields.h"
#include "olmerror.h"
#include "olmwalk.h"
#include "umainlogic.h"

namespace olm {

using nmb::components::TField;
using nmb::components::TNmbQuery;

namespace {

// Moves each button into a new titled box laid out in a row; since radio buttons are exclusive
// among siblings, each box forms its own exclusive set.
QGroupBox* radiogroup(QWidget* parent, const QString& title, std::initializer_list<QRadioButton*> buttons) {
  auto* box = new QGroupBox(title, parent);
  auto* l = new QHBoxLayout(box);
  for (QRadioButton* b : buttons) {
    b->setParent(box);
    l->addWidget(b);
  }
  l->addStretch(1);
  return box;
}

}  // namespace

Tfrmvsbase::Tfrmvsbase(QWidget* parent)
    : QWidget(parent), resu_(std::make_unique<TNmbQuery>()), listebase_(std::make_unique<TNmbQuery>()) {
  setObjectName("frmvsbase");
  setWindowTitle("Points - rank improvement");
  resu_->SetName("resu");
  resu_->SetDatabaseName("Pistorae");
  resu_->AfterOpen = [this](nmb::components::TDataSet&) { setupcolumns(); };
  listebase_->SetName("listebase");
  listebase_->SetDatabaseName("Pistorae");
  listebase_->AfterOpen = [this](nmb::components::TDataSet&) {
    if (TField* f = listebase_->FindField("Listname")) {
      f->DisplayLabel = "Old list to compare";
      f->DisplayWidth = 36;
    }
  };
  // Moves made by setup and listmoved run with snapping_ set, so they schedule no check.
  listebase_->AfterScroll = [this](nmb::components::TDataSet&) {
    // After the move that scrolled has finished (the grid's included).
    if (!snapping_) QTimer::singleShot(0, this, [this] { listmoved(); });
  };

  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  auto* controls = new QVBoxLayout;
  // kOlmCompareEvents gives four captions; index k is also the button's id in seldisgroup, and
  // compare uses id + 1 as the slot.
  for (int k = 0; k < 4; ++k) seldis[k] = new QRadioButton(kOlmCompareEvents[k], this);
  controls->addWidget(radiogroup(this, "Select event", {seldis[0], seldis[1], seldis[2], seldis[3]}));
  // The group supplies checkedId, which is -1 while no event is checked.
  seldisgroup = new QButtonGroup(this);
  for (int k = 0; k < 4; ++k) seldisgroup->addButton(seldis[k], k);
  rfpoints = new QRadioButton("Points", this);
  rfrank = new QRadioButton("Rank", this);
  controls->addWidget(radiogroup(this, "Compare with", {rfpoints, rfrank}));
  genall = new QRadioButton("All", this);
  genwomen = new QRadioButton("Women", this);
  genmen = new QRadioButton("Men", this);
  controls->addWidget(radiogroup(this, "Gender", {genall, genwomen, genmen}));
  auto* fields = new QGridLayout;
  fields->addWidget(new QLabel("Nation or blank", this), 0, 0);
  nat = new QLineEdit(this);
  nat->setObjectName("nat");
  // Nation codes hold at most five characters; the textEdited handler upper-cases them as they are
  // typed.
  nat->setMaxLength(5);
  nat->setMaximumWidth(70);
  fields->addWidget(nat, 0, 1);
  fields->addWidget(new QLabel("Current FIS points \nor rank less than ", this), 1, 0);
  maxpts = new QLineEdit(this);
  maxpts->setObjectName("maxpts");
  maxpts->setMaximumWidth(70);
  fields->addWidget(maxpts, 1, 1);
  fields->setColumnStretch(2, 1);
  controls->addLayout(fields);
  controls->addStretch(1);
  top->addLayout(controls);

  auto* lists = new QVBoxLayout;
  lists->addWidget(new QLabel("Current list", this));
  curlist = new QLabel(this);
  curlist->setObjectName("curlist");
  QFont bold = curlist->font();
  bold.setBold(true);
  curlist->setFont(bold);
  lists->addWidget(curlist);
  lists->addSpacing(6);
  lists->addWidget(new QLabel("Better points than in list", this));
  listesource_.SetDataSet(listebase_.get());
  DBGrid2 = new TOlmDbGrid(this);
  DBGrid2->setObjectName("DBGrid2");
  DBGrid2->setDataSource(&listesource_);
  DBGrid2->dataModel()->setColumnOrder({"Listname"});
  lists->addWidget(DBGrid2, 1);
  oldlist = new QLabel(this);
  oldlist->setObjectName("oldlist");
  oldlist->setFont(bold);
  lists->addWidget(oldlist);
  top->addLayout(lists, 1);
  layout->addLayout(top);

  auto* middle = new QHBoxLayout;
  showbutton = new QPushButton("SHOW", this);
  showbutton->setObjectName("show");
  middle->addWidget(showbutton);
  middle->addSpacing(12);
  ldis = new QLabel("--", this);
  ldis->setObjectName("ldis");
  ldis->setFont(bold);
  middle->addWidget(ldis);
  middle->addSpacing(12);
  middle->addWidget(new QLabel("Selected competitors count ", this));
  Label1 = new QLabel(this);
  Label1->setObjectName("Label1");
  middle->addWidget(Label1);
  middle->addStretch(1);
  exportbutton = new QPushButton("Export", this);
  middle->addWidget(exportbutton);
  layout->addLayout(middle);

  resusource_.SetDataSet(resu_.get());
  DBGrid1 = new TOlmDbGrid(this);
  DBGrid1->setObjectName("DBGrid1");
  DBGrid1->setDataSource(&resusource_);
  DBGrid1->dataModel()->setColumnOrder([] {
    QStringList l;
    for (const std::string& f : olmCompareColumns()) l << QString::fromStdString(f);
    return l;
  }());
  layout->addWidget(DBGrid1, 2);
  resize(820, 680);

  for (QLineEdit* e : {nat, maxpts}) e->installEventFilter(this);
  // textEdited fires only for user edits, so setText here does not loop; the cursor is put back
  // because setText moves it to the end.
  connect(nat, &QLineEdit::textEdited, this, [this](const QString& t) {
    const int at = nat->cursorPosition();
    nat->setText(t.toUpper());
    nat->setCursorPosition(at);
  });
  connect(showbutton, &QPushButton::clicked, this, [this] { compare(); });
  connect(exportbutton, &QPushButton::clicked, this, [this] { doexport(); });
  for (TOlmDbGrid* g : {DBGrid1, DBGrid2})
    connect(g->dataModel(), &TOlmDataSetModel::errorOccurred, this, [](const QString& m) { olmShowError(m); });
  // Replaceable, and a null inform skips the messages.
  inform = [this](const QString& m) { QMessageBox::information(this, kOlmTitle, m); };
  chooseexport = [this] {
    return QFileDialog::getSaveFileName(this, "Export the comparison", QString(), "CSV (*.csv)");
  };
}

// The grids are child widgets deleted after the sources and queries are destroyed; detaching first
// keeps them from reaching those.
Tfrmvsbase::~Tfrmvsbase() {
  DBGrid1->setDataSource(nullptr);
  DBGrid2->setDataSource(nullptr);
  resusource_.SetDataSet(nullptr);
  listesource_.SetDataSet(nullptr);
}

void Tfrmvsbase::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Every show made by the program resets the whole window through setup.
  if (!e->spontaneous()) setup();
}

void Tfrmvsbase::closeEvent(QCloseEvent* e) {
  resu_->Close();
  listebase_->Close();
  QWidget::closeEvent(e);
}

bool Tfrmvsbase::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == nat || watched == maxpts) && event->type() == QEvent::FocusIn)
    static_cast<QLineEdit*>(watched)->clear();
  return QWidget::eventFilter(watched, event);
}

void Tfrmvsbase::setup() {
  // Exclusivity is dropped for a moment because an exclusive group does not let its checked button
  // be unchecked.
  seldisgroup->setExclusive(false);
  for (QRadioButton* b : seldis) b->setChecked(false);
  seldisgroup->setExclusive(true);
  rfpoints->setChecked(true);
  genall->setChecked(true);
  nat->clear();
  maxpts->clear();
  ldis->setText("--");
  Label1->clear();
  // Zero means the current list was not found; listmoved, showchosen and compare all need currow_
  // > 0.
  currow_ = curseason_ = curnumber_ = 0;
  curlist->clear();
  oldlist->clear();
  // snapping_ stays set through the open and the moves below, so AfterScroll schedules no
  // listmoved while the rows are walked; the error path clears it too.
  snapping_ = true;
  try {
    resu_->Close();
    listebase_->Close();
    listebase_->SetSQL(olmListeSql());
    listebase_->Open();
    // The current list's row, named by its stored fields.
    for (listebase_->First(); !listebase_->Eof(); listebase_->Next()) {
      // The row whose fisid equals listid is the current list; without one, currow_ stays 0.
      if (listebase_->FieldByName("fisid").AsInteger() != listid) continue;
      currow_ = listebase_->RecNo();
      curseason_ = listebase_->FieldByName("seasoncode").AsInteger();
      curnumber_ = listebase_->FieldByName("listnumber").AsInteger();
      curlist->setText(QString::fromStdString(listebase_->FieldByName("listname").AsString()));
      break;
    }
    // The next older list is the usual choice.
    if (currow_ > 0 && currow_ < listebase_->RecordCount())
      listebase_->SetRecNo(currow_ + 1);
    else
      listebase_->First();
  } catch (const std::exception& e) {
    snapping_ = false;
    olmShowError(QString::fromUtf8(e.what()));
    return;
  }
  snapping_ = false;
  showchosen();
}

void Tfrmvsbase::listmoved() {
  // Nothing is done while snapping, with no rows, or when the current list was not found.
  if (snapping_ || !listebase_->Active() || listebase_->IsEmpty() || currow_ == 0) return;
  // Only lists older than the current one; back to the next older one. The
  // move below lands after the current row, so it cannot snap again.
  if (listebase_->RecNo() <= currow_ && currow_ < listebase_->RecordCount()) {
    snapping_ = true;
    try {
      listebase_->SetRecNo(currow_ + 1);
    } catch (const std::exception& e) {
      olmShowError(QString::fromUtf8(e.what()));
    }
    snapping_ = false;
  }
  // Runs even when no snap was needed, so oldlist follows every move.
  showchosen();
}

void Tfrmvsbase::showchosen() {
  // An older list is a row after the current one: with currow_ 3, RecNo 4 shows its name, RecNo 3
  // or below shows nothing.
  const bool older = listebase_->Active() && !listebase_->IsEmpty() && currow_ > 0 && listebase_->RecNo() > currow_;
  oldlist->setText(older ? QString::fromStdString(listebase_->FieldByName("listname").AsString()) : QString());
}

void Tfrmvsbase::compare() {
  TOlmCompareParams p;
  p.rank = rfrank->isChecked();
  // A limit olmCompareLimit rejects is cleared and the comparison goes on without one; the second
  // argument tells whether points rather than ranks are compared.
  if (!maxpts->text().isEmpty()) {
    if (const std::optional<int64_t> l = olmCompareLimit(maxpts->text().toStdString(), !p.rank))
      p.limit = *l;
    else
      maxpts->clear();
  }
  // Checked before the older list, so a missing event is reported first.
  const int chosen = seldisgroup->checkedId();
  if (chosen < 0) {
    if (inform) inform("Please select one event");
    seldis[0]->setFocus();
    return;
  }
  const bool older = listebase_->Active() && !listebase_->IsEmpty() && currow_ > 0 && listebase_->RecNo() > currow_;
  if (!older) {
    if (inform) inform("There is no older list to compare with");
    return;
  }
  // Button ids 0 to 3 give slots 1 to 4.
  p.slot = chosen + 1;
  ldis->setText(kOlmCompareEvents[chosen]);
  p.gender = genwomen->isChecked() ? ogLadies : genmen->isChecked() ? ogMen : ogAll;
  p.nation = nat->text().trimmed().toStdString();
  p.listid = listid;
  // The older list's fisid goes both into the public member season and into the parameters.
  season = listebase_->FieldByName("fisid").AsInteger();
  p.olderid = season;
  // Both captions are stored before the open, since setupcolumns, run by AfterOpen, reads them.
  curcaption_ = olmCompareCaption(curseason_, curnumber_);
  oldcaption_ = olmCompareCaption(listebase_->FieldByName("seasoncode").AsInteger(),
                                  listebase_->FieldByName("listnumber").AsInteger());
  try {
    resu_->Close();
    resu_->SetSQL(olmCompareSql(p));
    resu_->Open();
  } catch (const std::exception& e) {
    // On failure the count shows 0 and the grid stays closed.
    Label1->setText("0");
    olmShowError(QString::fromUtf8(e.what()));
    return;
  }
  Label1->setText(QString::number(resu_->RecordCount()));
  DBGrid1->setFocus();
}

void Tfrmvsbase::setupcolumns() {
  using nmb::components::taCenter;
  using nmb::components::taLeftJustify;
  using nmb::components::taRightJustify;
  const std::vector<std::string> fields = olmCompareColumns();
  const std::vector<std::string> captions = olmCompareCaptions(oldcaption_, curcaption_);
  // kLook[i] gives the width and alignment of the i-th column of olmCompareColumns, matched by
  // position.
  static const struct {
    int width;
    nmb::components::TAlignment align;
  } kLook[9] = {{8, taRightJustify}, {21, taLeftJustify}, {14, taLeftJustify}, {5, taRightJustify}, {3, taCenter},
                {5, taCenter},       {8, taRightJustify}, {8, taRightJustify}, {8, taRightJustify}};
  for (size_t i = 0; i < fields.size(); ++i) {
    TField* f = resu_->FindField(fields[i]);
    // A field absent from the result is left as it is.
    if (!f) continue;
    f->DisplayLabel = captions[i];
    f->DisplayWidth = kLook[i].width;
    f->Alignment = kLook[i].align;
  }
}

void Tfrmvsbase::doexport() {
  const QString path = chooseexport ? chooseexport() : QString();
  if (path.isEmpty()) return;
  try {
    exportto(path);
  } catch (const std::exception& e) {
    olmShowError(QString::fromUtf8(e.what()));
  }
}

void Tfrmvsbase::exportto(const QString& path) {
  // Export needs an open comparison; it writes the same columns and captions as the grid.
  if (!resu_->Active()) throw std::runtime_error("There is no comparison to export: press SHOW first");
  olmWriteCsv(*resu_, olmCompareColumns(), olmCompareCaptions(oldcaption_, curcaption_), path.toStdString());
}

}  // namespace olm
