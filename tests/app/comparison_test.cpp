// The comparison with an older list: the list choice and its snap-back,
// points and rank with limits, genders, the nation, the captions from the
// lists compared, the messages, and the export.
#include <QFile>
#include <QtTest/QTest>

#include "analysis_fixture.h"
#include "uvsbase.h"
#include "uvsbaselogic.h"

using namespace olm;
using olmtest::AnalysisTest;

namespace {

class Comparison : public AnalysisTest {
 protected:
  void SetUp() override {
    AnalysisTest::SetUp();
    w = std::make_unique<Tfrmvsbase>();
    w->inform = [this](const QString& m) { told << m; };
  }
  void TearDown() override {
    w.reset();
    AnalysisTest::TearDown();
  }
  // Shows the window for the current list `list` (as the main window does).
  void Open(int list, int number, int season) {
    w->listid = list;
    w->listno = number;
    w->season = season;
    w->hide();
    w->show();
    QApplication::processEvents();
  }
  // Clicks the list choice's row `row` (0-based, newest first).
  void ChooseRow(int row) {
    QAbstractItemModel* m = w->DBGrid2->model();
    const QRect cell = w->DBGrid2->visualRect(m->index(row, 0));
    QTest::mouseClick(w->DBGrid2->viewport(), Qt::LeftButton, {}, cell.center());
    QApplication::processEvents();
    QApplication::processEvents();
  }
  QStringList Show() {
    QTest::mouseClick(w->showbutton, Qt::LeftButton);
    if (!w->resu().Active()) return {};
    return Column(w->DBGrid1->model(), "Lastname");
  }
  std::unique_ptr<Tfrmvsbase> w;
  QStringList told;
};

TEST_F(Comparison, ListChoiceStartsOnTheNextOlderListAndSnapsBack) {
  Open(3001, 1, 2025);  // rows: 3002, 3001 (current), 3000, 2905
  EXPECT_EQ(w->curlist->text(), "1st FIS points list 2024/25");
  EXPECT_EQ(w->listebase().FieldByName("fisid").AsInteger(), 3000);
  EXPECT_EQ(w->oldlist->text(), "Base list for season 2025");
  ChooseRow(3);
  EXPECT_EQ(w->listebase().FieldByName("fisid").AsInteger(), 2905);
  EXPECT_EQ(w->oldlist->text(), "5th FIS points list 2023/24");
  // A newer list, or the current one, cannot be chosen.
  for (int row : {0, 1}) {
    ChooseRow(row);
    EXPECT_EQ(w->listebase().FieldByName("fisid").AsInteger(), 3000) << row;
    EXPECT_EQ(w->DBGrid2->currentIndex().row(), 2) << row;
  }
  EXPECT_EQ(w->oldlist->text(), "Base list for season 2025");
}

TEST_F(Comparison, PointsAndRanksWithLimitsGendersAndNation) {
  Open(3002, 2, 2025);
  EXPECT_EQ(w->oldlist->text(), "1st FIS points list 2024/25");  // the next older list
  ChooseRow(2);
  EXPECT_EQ(w->oldlist->text(), "Base list for season 2025");
  // No event: a message and nothing runs.
  EXPECT_EQ(Show(), QStringList());
  EXPECT_EQ(told, QStringList{"Please select one event"});
  EXPECT_FALSE(w->resu().Active());

  QTest::mouseClick(w->seldis[0], Qt::LeftButton);  // DH against the base list
  EXPECT_EQ(Show(), (QStringList{"Delta", "Beta"}));
  EXPECT_EQ(w->ldis->text(), "DH");
  EXPECT_EQ(w->Label1->text(), "2");
  EXPECT_EQ(w->season, 3000);  // now the older list's Fisid
  QAbstractItemModel* m = w->DBGrid1->model();
  EXPECT_EQ(Headers(m),
            (QStringList{"Fiscode", "Lastname", "Firstname", "YoB", "G", "Nat", "base 2025", "2025 / 2", "Delta"}));
  EXPECT_EQ(Column(m, "base 2025"), (QStringList{"60.00", "20.00"}));
  EXPECT_EQ(Column(m, "2025 / 2"), (QStringList{"29.00", "15.00"}));
  EXPECT_EQ(Column(m, "Delta"), (QStringList{"31.00", "5.00"}));
  EXPECT_EQ(Column(m, "YoB"), (QStringList{"1996", ""}));

  // Points limit 20: current points at most 20.00.
  QTest::keyClicks(w->maxpts, "20");
  EXPECT_EQ(Show(), QStringList{"Beta"});
  // A limit that is no clean number limits nothing and is emptied.
  w->maxpts->setText("20x");
  EXPECT_EQ(Show(), (QStringList{"Delta", "Beta"}));
  EXPECT_EQ(w->maxpts->text(), "");

  // Ranks, limit 5: currently ranked 1 to 5.
  QTest::mouseClick(w->rfrank, Qt::LeftButton);
  EXPECT_EQ(Show(), (QStringList{"Delta", "Beta"}));
  EXPECT_EQ(Column(m, "Delta"), (QStringList{"20", "2"}));
  w->maxpts->setText("5");
  EXPECT_EQ(Show(), QStringList{"Beta"});

  // Women counts "L" and "W"; the slalom improvement is a lady's.
  w->maxpts->clear();
  QTest::mouseClick(w->genwomen, Qt::LeftButton);
  EXPECT_EQ(Show(), QStringList{"Delta"});
  QTest::mouseClick(w->seldis[1], Qt::LeftButton);
  QTest::mouseClick(w->rfpoints, Qt::LeftButton);
  EXPECT_EQ(Show(), QStringList{"Alpha"});
  EXPECT_EQ(Column(m, "Delta"), QStringList{"10.00"});
  QTest::mouseClick(w->genmen, Qt::LeftButton);
  EXPECT_EQ(Show(), QStringList());
  EXPECT_EQ(w->Label1->text(), "0");

  // The nation, typed in upper case; an apostrophe is just a character.
  QTest::mouseClick(w->genall, Qt::LeftButton);
  QTest::mouseClick(w->seldis[0], Qt::LeftButton);
  QTest::keyClicks(w->nat, "sui");
  EXPECT_EQ(w->nat->text(), "SUI");
  EXPECT_EQ(Show(), QStringList{"Delta"});
  w->nat->setText("A'B");
  EXPECT_EQ(Show(), QStringList());
  EXPECT_EQ(told.size(), 1);

  // Export as shown.
  w->nat->clear();
  EXPECT_EQ(Show(), (QStringList{"Delta", "Beta"}));
  const QString csv = QString::fromStdString(home.Path() + "/cmp.csv");
  w->exportto(csv);
  QFile f(csv);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(f.readAll()),
            "Fiscode,Lastname,Firstname,YoB,G,Nat,base 2025,2025 / 2,Delta\r\n"
            "500044,Delta,Dia,1996,W,SUI,60.00,29.00,31.00\r\n500022,Beta,Bob,,M,AUT,20.00,15.00,5.00\r\n");
}

TEST_F(Comparison, CaptionsComeFromTheListsComparedAndTheOldestHasNoOlder) {
  Open(3002, 2, 2025);
  ChooseRow(3);  // 2905, the season before
  QTest::mouseClick(w->seldis[1], Qt::LeftButton);
  EXPECT_EQ(Show(), QStringList{"Alpha"});
  EXPECT_EQ(Headers(w->DBGrid1->model()).mid(6, 2), (QStringList{"2024 / 5", "2025 / 2"}));
  EXPECT_EQ(Column(w->DBGrid1->model(), "Delta"), QStringList{"15.00"});

  // The oldest list has nothing to compare with.
  Open(2905, 5, 2024);
  QTest::mouseClick(w->seldis[0], Qt::LeftButton);
  EXPECT_EQ(Show(), QStringList());
  EXPECT_EQ(told, QStringList{"There is no older list to compare with"});
  EXPECT_EQ(w->oldlist->text(), "");
  ChooseRow(0);  // a newer list cannot be chosen, and nothing loops
  EXPECT_EQ(w->oldlist->text(), "");
}

TEST(ComparisonSql, NumbersAndTextsGoInSafely) {
  EXPECT_EQ(olmCompareLimit("30", true), 3000);
  EXPECT_EQ(olmCompareLimit(" 30 ", false), 30);
  EXPECT_EQ(olmCompareLimit("2147483647", true), 214748364700);  // no overflow
  EXPECT_FALSE(olmCompareLimit("30a", true));
  EXPECT_FALSE(olmCompareLimit("1;drop table A_competitor", false));
  TOlmCompareParams p;
  p.slot = 3;
  p.rank = true;
  p.gender = ogLadies;
  p.nation = "O'K";
  p.limit = 30;
  p.listid = 3002;
  p.olderid = 3000;
  const std::vector<std::string> sql = olmCompareSql(p);
  EXPECT_EQ(sql[1], "a.d3_Rank as col1,b.d3_Rank as col2,(b.d3_Rank - a.d3_Rank) as meil ");
  EXPECT_EQ(std::vector<std::string>(sql.begin() + 2, sql.end()),
            (std::vector<std::string>{"from A_competitor as c,A_fispoints as a,A_fispoints as b",
                                      "where c.competitorid=a.competitorid", "and a.listid=3002", "and b.listid=3000",
                                      "and b.competitorid=a.competitorid", "and (a.d3_Rank<b.d3_Rank)",
                                      "and b.d3_Rank<>99999", "and a.d3_Rank<=30", "and c.nationcode='O''K'",
                                      "and c.gender in ('L','W')", "order by meil desc"}));
  EXPECT_EQ(olmCompareCaption(2025, 0), "base 2025");
  EXPECT_EQ(olmCompareCaption(2025, 12), "2025 / 12");
}

}  // namespace
