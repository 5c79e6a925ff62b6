// The statistics per nation: the first showing without a kind, rank and
// points ranges, the gender choice without recounting, missing bounds, the
// sector's own columns, the totals, the print read back from its PDF, and
// bounds that are not numbers.
#include <QComboBox>
#include <QFile>
#include <QRegularExpression>
#include <QtTest/QTest>
#include <cstdio>

#include "analysis_fixture.h"
#include "ustat.h"
#include "ustatlogic.h"

using namespace olm;
using olmtest::AnalysisTest;

namespace {

class Statistics : public AnalysisTest {
 protected:
  void SetUp() override {
    AnalysisTest::SetUp();
    w = std::make_unique<Tfrmstat>(state);
    w->Pistorae = &logic->Pistorae();
    Choose(3002, 2);
    w->labels.pnom->setText("2nd FIS points list 2024/25");
  }
  void TearDown() override {
    w.reset();
    AnalysisTest::TearDown();
  }
  void Kind(int index) {
    w->quoi->setCurrentIndex(index);
    emit w->quoi->activated(index);
  }
  // Enters a bound (emptying it), types and leaves it with Return.
  void Bound(QLineEdit* e, const QString& text) {
    QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
    QApplication::sendEvent(e, &in);
    EXPECT_TRUE(e->text().isEmpty());
    QTest::keyClicks(e, text);
    QTest::keyClick(e, Qt::Key_Return);
  }
  // "NAT G: count per shown column", one text per row.
  QStringList Rows() {
    QAbstractItemModel* m = w->pt->model();
    QApplication::processEvents();
    while (m->canFetchMore({})) m->fetchMore({});
    QStringList out;
    for (int r = 0; r < m->rowCount(); ++r) {
      QStringList cells;
      for (int c = 0; c < m->columnCount(); ++c) cells << m->index(r, c).data().toString();
      out << cells.join(' ');
    }
    return out;
  }
  std::unique_ptr<Tfrmstat> w;
};

TEST_F(Statistics, FirstShowingCountsNothingUntilAKindIsChosen) {
  w->show();
  // The window taking the focus does not empty a bound.
  QFocusEvent back(QEvent::FocusIn, Qt::ActiveWindowFocusReason);
  QApplication::sendEvent(w->nombre, &back);
  EXPECT_EQ(w->nombre->text(), "1");
  EXPECT_EQ(w->quoi->currentIndex(), -1);
  EXPECT_EQ(w->quoi->currentText(), "");
  EXPECT_EQ(w->quoi->placeholderText(), "Competitors having until X point");
  EXPECT_TRUE(Rows().isEmpty());
  EXPECT_EQ(Headers(w->pt->model()), (QStringList{"Nation", "G"}));

  // Ranks 1 to 30, per slot of the sector.
  Kind(0);
  Bound(w->rangmax, "30");
  EXPECT_EQ(Headers(w->pt->model()), (QStringList{"Nation", "G", "DH", "SL", "GS", "SG", "AC"}));
  // ITA has no points in the list: its pair goes.
  EXPECT_EQ(Rows(), (QStringList{"AUT L --- 1 --- --- ---", "AUT M 1 --- --- --- ---", "FRA L 1 --- --- --- ---",
                                 "SUI M 1 --- --- --- ---", "SUI W 1 --- --- --- ---"}));
  // Y = 3: only ranks 1 to 3.
  Bound(w->rangmax, "3");
  EXPECT_EQ(Rows(), (QStringList{"AUT M 1 --- --- --- ---", "FRA L 1 --- --- --- ---"}));

  // Points 0 to 20: the points texts read as numbers.
  Bound(w->nombre, "0");
  Bound(w->rangmax, "20");
  Kind(1);
  EXPECT_EQ(Rows(), (QStringList{"AUT M 1 --- --- --- ---", "FRA L 1 --- --- --- ---", "SUI M 1 --- --- --- ---"}));
  // Bounds are inclusive: 15.00 is in 0..15, 29.00 in 29..29.
  Bound(w->rangmax, "15");
  EXPECT_EQ(Rows().size(), 3);
  Bound(w->nombre, "29");
  Bound(w->rangmax, "29");
  EXPECT_EQ(Rows(), (QStringList{"SUI W 1 --- --- --- ---"}));
}

TEST_F(Statistics, GenderChoiceFiltersWithoutRecountingAndTotalsCountPairs) {
  w->show();
  Kind(0);
  Bound(w->rangmax, "30");
  ASSERT_EQ(Rows().size(), 5);
  // A recount now would drop every pair: the gender choice must not recount.
  {
    nmb::components::TNmbQuery q;
    q.SetDatabaseName("Pistorae");
    q.SetSQL({"delete from A_fispoints"});
    q.ExecSQL();
  }
  QTest::mouseClick(w->genladies, Qt::LeftButton);
  EXPECT_EQ(Rows(), (QStringList{"AUT L --- 1 --- --- ---", "FRA L 1 --- --- --- ---", "SUI W 1 --- --- --- ---"}));
  TOlmStatPrint p = w->printinfo();
  EXPECT_EQ(p.count, 3);
  EXPECT_EQ(p.totals, (std::vector<int>{2, 1, 0, 0, 0, 0}));
  QTest::mouseClick(w->genall, Qt::LeftButton);
  // SUI has a row per gender with a downhill count: it counts twice.
  EXPECT_EQ(w->printinfo().totals, (std::vector<int>{4, 1, 0, 0, 0, 0}));
  QTest::mouseClick(w->genmen, Qt::LeftButton);
  EXPECT_EQ(Rows(), (QStringList{"AUT M 1 --- --- --- ---", "SUI M 1 --- --- --- ---"}));
}

TEST_F(Statistics, MissingBoundsAskForThemWithoutAnError) {
  w->show();
  Kind(0);
  ASSERT_FALSE(Rows().isEmpty());
  // Entering Y empties it; leaving it empty counts nothing and says why.
  QFocusEvent in(QEvent::FocusIn, Qt::MouseFocusReason), out(QEvent::FocusOut);
  QApplication::sendEvent(w->rangmax, &in);
  QApplication::sendEvent(w->rangmax, &out);
  EXPECT_EQ(w->hint->text(), "Enter X and Y");
  EXPECT_TRUE(Rows().isEmpty());
  EXPECT_FALSE(w->resu().Active());
  // The gender choice shows nothing either, and a print has no rows.
  QTest::mouseClick(w->genmen, Qt::LeftButton);
  EXPECT_TRUE(Rows().isEmpty());
  EXPECT_EQ(w->printinfo().count, 0);
  // Only digits can be typed.
  QTest::keyClicks(w->rangmax, "1x0'");
  EXPECT_EQ(w->rangmax->text(), "10");
  QTest::keyClick(w->rangmax, Qt::Key_Return);
  EXPECT_EQ(w->hint->text(), "");
  EXPECT_EQ(Rows(), (QStringList{"AUT M 1 --- --- --- ---", "SUI M 1 --- --- --- ---"}));
}

TEST_F(Statistics, SlotQueriesQuoteTextsAndTakeNumbersOnly) {
  EXPECT_FALSE(olmStatBound(""));
  EXPECT_FALSE(olmStatBound("1 or 1=1"));
  EXPECT_FALSE(olmStatBound("-3"));
  EXPECT_EQ(olmStatBound(" 30 "), 30);
  TOlmStatParams p;
  p.idliste = 3002;
  p.kind = skPoints;
  p.x = 0;
  p.y = 20;
  EXPECT_EQ(olmStatSlotSql(p, 2),
            (std::vector<std::string>{
                "select nationcode,gender,cast(count(d2_fispointsstr) as char(8))as aa from A_competitor,A_fispoints",
                "where A_competitor.competitorid=A_fispoints.competitorid", "and listid=3002",
                "and cast(d2_fispointsstr as real) >= 0", "and cast(d2_fispointsstr as real) <= 20",
                "group by nationcode,gender"}));
  EXPECT_EQ(olmStatUpdateSql(1, "3", "X'Y", "M"),
            (std::vector<std::string>{"update A_stat1", "set d1_count = '3' ,maj=1",
                                      "where nationcode='X''Y' and gender='M'"}));
  // A nation with an apostrophe is counted like any other.
  nmbtest::AddCompetitor("Pistorae", 7, "AL", 500077, "Quote", "Q", "M", "", "X'Y");
  nmbtest::AddPoints("Pistorae", 3002, 7, {{3, "1.00", 1}});
  w->show();
  Kind(0);
  EXPECT_TRUE(Rows().contains("X'Y M --- --- 1 --- ---")) << Rows().join('|').toStdString();
}

TEST_F(Statistics, OtherSectorsShowTheirOwnSlots) {
  logic->changesector("MA");
  nmbtest::AddList("Pistorae", 8000, 2025, 1, "Masters 1", "MA");
  nmbtest::AddCompetitor("Pistorae", 1, "MA", 700001, "Old", "Timer", "M", "1950-01-01", "AUT");
  nmbtest::AddPoints("Pistorae", 8000, 1, {{1, "5.00", 1}, {3, "9.00", 2}});
  Choose(8000, 1);
  w->show();
  Kind(0);
  // Slots 2 to 4; the downhill (slot 1) is not counted in masters.
  EXPECT_EQ(Headers(w->pt->model()), (QStringList{"Nation", "G", "SL", "GS", "SG"}));
  EXPECT_EQ(Rows(), QStringList{"AUT M --- 1 ---"});
  EXPECT_EQ(olmStatVariable("dis3", w->printinfo()), "------GS-------");
  EXPECT_EQ(olmStatVariable("dis1", w->printinfo()), "");
}

// The print written to PDF and read back: headings, rows, totals.
TEST_F(Statistics, PrintShowsHeadingsRowsAndTotals) {
  w->show();
  Kind(0);
  Bound(w->rangmax, "30");
  QTest::mouseClick(w->genladies, Qt::LeftButton);
  const std::string pdf = home.Path() + "/stat.pdf";
  w->exportto(QString::fromStdString(pdf));
  FILE* p = ::popen(("pdftotext -layout '" + pdf + "' -").c_str(), "r");
  ASSERT_TRUE(p);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);
  QStringList lines;
  for (const QString& l : QString::fromStdString(text).split('\n'))
    if (!l.trimmed().isEmpty()) lines << l.simplified();
  EXPECT_EQ(lines.value(0), "PISTORA by olm");
  EXPECT_EQ(lines.value(1), "Competitors count by nation");
  EXPECT_EQ(lines.value(2), "based on : 2nd FIS points list 2024/25");
  EXPECT_EQ(lines.value(3), "Competitor ranked between rank 1 and rank 30 LADIES");
  EXPECT_EQ(lines.value(4), "------DH------- ------SL------- ------GS------- ------SG------- ------AC-------");
  EXPECT_EQ(lines.value(5), "AUT (L) --- 1 --- --- ---");
  EXPECT_EQ(lines.value(6), "FRA (L) 1 --- --- --- ---");
  EXPECT_EQ(lines.value(7), "SUI (W) 1 --- --- --- ---");
  EXPECT_EQ(lines.value(8), "Number of nation 3 2 1 0 0 0");
  EXPECT_TRUE(lines.value(9).startsWith("printed on ")) << lines.value(9).toStdString();

  // The CSV has the gender and the sector's columns.
  const std::string csv = home.Path() + "/stat.csv";
  w->exportto(QString::fromStdString(csv));
  QFile f(QString::fromStdString(csv));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(f.readAll()),
            "Nation,Gender,DH,SL,GS,SG,AC\r\nAUT,L,---,1,---,---,---\r\n"
            "FRA,L,1,---,---,---,---\r\nSUI,W,1,---,---,---,---\r\n");
}

}  // namespace
