/*
 * Builds the history window around one owned query on the database "Pistorae", which feeds the
 * grid through source_ and also feeds both charts. Each show that the application makes calls
 * refresh. It reads the points list's current row, reopens the query for that competitor and
 * redraws the heading and both charts. Every opening of the query also lays out the grid's columns
 * through AfterOpen. Closing the window closes the query until the next show.
 */
#include "udetcompet.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QSplitter>
#include <QVBoxLayout>

#include "DbFields.h"
#include "olmerror.h"
#include "udetcompetlogic.h"

namespace olm {

using nmb::components::TField;
using nmb::components::TNmbQuery;

TFrmdetcompet::TFrmdetcompet(TOlmState& state, QWidget* parent)
    : QWidget(parent), state_(state), competpts_(std::make_unique<TNmbQuery>()) {
  setObjectName("Frmdetcompet");
  setWindowTitle("Competitor fispoints");
  competpts_->SetName("competpts");
  competpts_->SetDatabaseName("Pistorae");
  // Runs on every Open, so the columns follow state_.codesec as it is when refresh reopens the
  // query.
  competpts_->AfterOpen = [this](nmb::components::TDataSet&) { setupcolumns(); };

  auto* layout = new QVBoxLayout(this);
  nom = new QLabel(this);
  nom->setObjectName("nom");
  nom->setTextFormat(Qt::PlainText);
  QFont big = nom->font();
  big.setBold(true);
  big.setPointSizeF(big.pointSizeF() * 1.2);
  nom->setFont(big);
  fiscode = new QLabel(this);
  fiscode->setObjectName("fiscode");
  fiscode->setTextFormat(Qt::PlainText);
  layout->addWidget(nom);
  layout->addWidget(fiscode);

  source_.SetDataSet(competpts_.get());
  pt = new TOlmDbGrid(this);
  pt->setObjectName("pt");
  pt->setDataSource(&source_);

  charts = new QTabWidget(this);
  pointschart = new TOlmChart(charts);
  rankchart = new TOlmChart(charts);
  charts->addTab(pointschart, "Points");
  charts->addTab(rankchart, "Rank");

  auto* split = new QSplitter(Qt::Vertical, this);
  split->addWidget(pt);
  split->addWidget(charts);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 1);
  layout->addWidget(split, 1);

  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  closebutton = new QPushButton("Close", this);
  bottom->addWidget(closebutton);
  layout->addLayout(bottom);
  resize(1020, 660);

  connect(closebutton, &QPushButton::clicked, this, [this] { close(); });
  connect(pt->dataModel(), &TOlmDataSetModel::errorOccurred, this, [](const QString& m) { olmShowError(m); });
}

// pt is a child widget that QWidget's destructor deletes only after source_ and competpts_ are
// gone, so both links are cut here first.
TFrmdetcompet::~TFrmdetcompet() {
  pt->setDataSource(nullptr);
  source_.SetDataSet(nullptr);
}

void TFrmdetcompet::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Spontaneous shows come from the window system, such as restoring a minimised window; they keep
  // the rows already shown.
  if (!e->spontaneous()) refresh();
}

void TFrmdetcompet::closeEvent(QCloseEvent* e) {
  competpts_->Close();
  QWidget::closeEvent(e);
}

void TFrmdetcompet::setupcolumns() {
  using nmb::components::taCenter;
  using nmb::components::taLeftJustify;
  using nmb::components::taRightJustify;
  // Both lists have three entries plus three per sector slot, in the same order, so captions[i]
  // names fields[i].
  const std::vector<std::string> fields = olmHistoryColumns(state_.codesec);
  const std::vector<std::string> captions = olmHistoryCaptions(state_.codesec);
  QStringList order;
  for (size_t i = 0; i < fields.size(); ++i) {
    TField* f = competpts_->FindField(fields[i]);
    // A field the query lacks gets no column and stays out of the order.
    if (!f) continue;
    order << QString::fromStdString(fields[i]);
    f->DisplayLabel = captions[i];
    if (i < 3) {
      f->DisplayWidth = i == 0 ? 7 : i == 1 ? 5 : 30;
      f->Alignment = i == 2 ? taLeftJustify : taCenter;
    } else {
      // From the fourth field on, the columns repeat in threes; for i = 7, k = (7 - 3) % 3 = 1, a
      // rank: width 5, right-justified.
      const size_t k = (i - 3) % 3;  // points, rank, penalty
      f->DisplayWidth = k == 0 ? 8 : k == 1 ? 5 : 2;
      f->Alignment = k == 2 ? taCenter : taRightJustify;
    }
  }
  pt->dataModel()->setColumnOrder(order);
}

void TFrmdetcompet::refresh() {
  std::string last, first, nation, birth, code;
  int id = 0;
  // Without a usable points row, id stays 0 and the texts stay empty, so the query asks for
  // competitor 0 and the heading holds only its separators.
  if (points && points->Active() && !points->IsEmpty()) {
    id = points->FieldByName("competitorid").AsInteger();
    last = points->FieldByName("lastname").AsString();
    first = points->FieldByName("firstname").AsString();
    nation = points->FieldByName("nationcode").AsString();
    birth = points->FieldByName("birthdate").DisplayText();
    code = points->FieldByName("fiscode").AsString();
  }
  // A failed open is shown, but the heading and charts are still updated; an inactive query gives
  // charts with no lists.
  try {
    competpts_->Close();
    competpts_->SetSQL(olmHistorySql(id));
    competpts_->Open();
  } catch (const std::exception& e) {
    olmShowError(QString::fromUtf8(e.what()));
  }
  nom->setText(QString::fromUtf8(olmHistoryHeading(last, first, nation, birth).c_str()));
  fiscode->setText("Fiscode : " + QString::fromStdString(code));
  try {
    pointschart->setData(olmHistoryChart(*competpts_, state_.codesec, false), "FIS points (lower is better)", true, 2);
    rankchart->setData(olmHistoryChart(*competpts_, state_.codesec, true), "Rank (lower is better)", true, 0);
  } catch (const std::exception& e) {
    olmShowError(QString::fromUtf8(e.what()));
  }
}

}  // namespace olm
