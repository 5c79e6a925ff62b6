// The competitor history: rows per list in the query's order, the slot
// columns per sector, the heading, the refresh from the points list, and
// the chart's series (oldest list first, gaps where a list has no value).
#include <QHeaderView>
#include <QtTest/QTest>

#include "analysis_fixture.h"
#include "olmchart.h"
#include "udetcompet.h"
#include "udetcompetlogic.h"
#include "upoints.h"

using namespace olm;
using olmtest::AnalysisTest;

namespace {

class History : public AnalysisTest {
 protected:
  // Builds the points window before the history window because the history keeps the address of
  // the points window's competitor query; the points window then gets the history so that a click
  // on one of its rows can refresh it.
  void SetUp() override {
    AnalysisTest::SetUp();
    points = std::make_unique<Tfrmpoints>(state);
    history = std::make_unique<TFrmdetcompet>(state);
    history->points = &points->competitor();
    points->Frmdetcompet = history.get();
  }
  void TearDown() override {
    // The history goes first: it still points into the points window's competitor query, which
    // would dangle if the points window were destroyed before it.
    history.reset();
    points.reset();
    AnalysisTest::TearDown();
  }
  // Shows the points list of list 3002 and clicks the row of `lastname`.
  void Click(const QString& lastname) {
    Choose(3002, 2);
    // Shows the points list only when it is hidden, so a second click does not show it again.
    if (!points->isVisible()) points->show();
    QAbstractItemModel* m = points->pt->model();
    // Column gives the texts of the named column, and indexOf gives -1 for a name that is missing,
    // which the assert turns into a failure naming that competitor.
    const int row = Column(m, "Lastname").indexOf(lastname);
    ASSERT_GE(row, 0) << lastname.toStdString();
    const QRect cell = points->pt->visualRect(m->index(row, 1));
    // Clicks the centre of the row's cell in column 1, in viewport coordinates, as a user's click
    // would.
    QTest::mouseClick(points->pt->viewport(), Qt::LeftButton, {}, cell.center());
    // Lets the click's handling run before the test reads the history's heading and rows.
    QApplication::processEvents();
  }
  // Copies a series' values so a whole series can be compared against a literal vector, gaps
  // included.
  static std::vector<std::optional<double>> Values(const TOlmChartSeries& s) { return s.values; }

  std::unique_ptr<Tfrmpoints> points;
  std::unique_ptr<TFrmdetcompet> history;
};

TEST_F(History, RowsComeNewestSeasonFirstAndBaseFirstWithinASeason) {
  Choose(3002, 2);
  points->show();
  QApplication::processEvents();
  // Makes Alpha the current row of the points list's competitor query; the history shows that
  // competitor when it opens.
  points->competitor().Locate("lastname", {nmb::components::TVariant(std::string("Alpha"))}, 0);
  history->show();
  QAbstractItemModel* m = history->pt->model();
  // Season 2025 comes before 2024, and within 2025 the base list 0 comes before lists 1 and 2.
  EXPECT_EQ(Column(m, "Season"), (QStringList{"2025", "2025", "2025", "2024"}));
  EXPECT_EQ(Column(m, "List"), (QStringList{"0", "1", "2", "5"}));
  EXPECT_EQ(Column(m, "List name").first(), "Base list for season 2025");
  // Three fixed columns, then points, rank and P for each of the five alpine slots: 3 + 5 × 3 = 18
  // headings.
  EXPECT_EQ(Headers(m), (QStringList{"Season", "List", "List name", "DH pts", "DH rk", "P", "SL pts", "SL rk", "P",
                                     "GS pts", "GS rk", "P", "SG pts", "SG rk", "P", "AC pts", "AC rk", "P"}));
  // List 2 has no downhill value, so its cell is empty rather than "0.00".
  EXPECT_EQ(Column(m, "DH pts"), (QStringList{"30.00", "25.00", "", "40.00"}));
  EXPECT_EQ(history->fiscode->text(), "Fiscode : 500011");
  EXPECT_TRUE(history->nom->text().startsWith("Alpha Ann  (AUT)  ")) << history->nom->text().toStdString();
  EXPECT_GT(history->nom->text().size(), QString("Alpha Ann  (AUT)  ").size());  // the birth date follows

  // The chart runs from the oldest list; list 2 has no downhill: a gap.
  const TOlmChartData& d = history->pointschart->data();
  // The chart reverses the table's order: 2024/5 first, and the base list reads "2025 B" where the
  // other lists read season/number.
  EXPECT_EQ(d.labels, (std::vector<std::string>{"2024/5", "2025 B", "2025/1", "2025/2"}));
  ASSERT_EQ(d.series.size(), 5u);
  EXPECT_EQ(d.series[0].caption, "DH");
  // The table's 30, 25, gap and 40 come out reversed as 40, 30, 25, gap.
  EXPECT_EQ(Values(d.series[0]), (std::vector<std::optional<double>>{40.0, 30.0, 25.0, std::nullopt}));
  EXPECT_EQ(Values(d.series[1]), (std::vector<std::optional<double>>{55.0, 50.0, 45.5, 40.0}));
  // No list holds a giant slalom value, so every point of the third series is a gap.
  EXPECT_EQ(Values(d.series[2]), (std::vector<std::optional<double>>(4, std::nullopt)));
  const TOlmChartData& r = history->rankchart->data();
  EXPECT_EQ(Values(r.series[1]), (std::vector<std::optional<double>>{25, 20, 18, 12}));

  // A gap draws nothing; a value has its place and its tooltip.
  history->pointschart->resize(600, 260);
  // Index 3 of the downhill series is list 2's gap, so it has no point on screen.
  EXPECT_FALSE(history->pointschart->pointOf(0, 3));
  const std::optional<QPointF> at = history->pointschart->pointOf(0, 1);
  ASSERT_TRUE(at);
  // A spot two pixels right and one down from the point still finds it; the tip holds the caption,
  // the value with two decimals, the label and the list name.
  EXPECT_EQ(history->pointschart->tipAt(*at + QPointF(2, 1)), "DH: 30.00\n2025 B  Base list for season 2025");
  // A spot near the corner, away from every point, gives no tip.
  EXPECT_EQ(history->pointschart->tipAt(QPointF(1, 1)), "");
  // Lower points are drawn higher up: 25.00 above 40.00.
  EXPECT_LT(history->pointschart->pointOf(0, 2)->y(), history->pointschart->pointOf(0, 0)->y());
  // When PISTORA_SCREENSHOT names a file, the history window is saved there as an image.
  if (const char* shot = std::getenv("PISTORA_SCREENSHOT")) history->grab().save(shot);
}

TEST_F(History, ClickingAnotherCompetitorRefreshesTheHistory) {
  Click("Beta");
  // Clicking a row of the points list is enough to bring up the history.
  EXPECT_TRUE(history->isVisible());
  // No birth date: the heading ends in ")" and two blanks.
  EXPECT_EQ(history->nom->text(), "Beta Bob  (AUT)  ");
  EXPECT_EQ(Column(history->pt->model(), "List"), (QStringList{"0", "2"}));
  Click("Gamma");
  // Only the first 18 characters are compared, because Gamma's birth date follows the two blanks.
  EXPECT_EQ(history->nom->text().left(18), "Gamma Cid  (SUI)  ");
  EXPECT_EQ(Column(history->pt->model(), "DH pts"), (QStringList{"10.00", "12.00"}));
  EXPECT_EQ(history->fiscode->text(), "Fiscode : 500033");
  history->close();
  // Closing the history also closes its points query.
  EXPECT_FALSE(history->competpts().Active());
}

TEST_F(History, AnEmptyPointsListGivesAnEmptyHistory) {
  Choose(4444, 3);  // no such list: no rows
  points->show();
  history->show();
  // With no competitor, the blank name parts and the empty nation leave only the spaces and the
  // brackets.
  EXPECT_EQ(history->nom->text(), "   ()  ");
  EXPECT_EQ(history->fiscode->text(), "Fiscode : ");
  EXPECT_EQ(history->pt->model()->rowCount(), 0);
  EXPECT_TRUE(history->pointschart->data().labels.empty());
}

TEST_F(History, FreestyleShowsSlotSixAsBigAir) {
  // The sector changes before the list is added, so the history's slots and headings are those of
  // freestyle.
  logic->changesector("FS");
  nmbtest::AddList("Pistorae", 7000, 2025, 1, "1st FS list", "FS");
  nmbtest::AddCompetitor("Pistorae", 9, "FS", 2500099, "Frei", "Stil", "M", "2000-01-01", "NOR");
  // Slots 5 and 6 get values; they appear under the fifth and sixth heading groups, SS and BA,
  // with BA's rank 9.
  nmbtest::AddPoints("Pistorae", 7000, 9, {{5, "11.00", 7}, {6, "22.00", 9}});
  Choose(7000, 1);
  points->show();
  history->show();
  QAbstractItemModel* m = history->pt->model();
  EXPECT_EQ(Headers(m).mid(3), (QStringList{"MO pts", "MO rk", "P", "HP pts", "HP rk", "P", "SX pts", "SX rk", "P",
                                            "AE pts", "AE rk", "P", "SS pts", "SS rk", "P", "BA pts", "BA rk", "P"}));
  EXPECT_EQ(Column(m, "SS pts"), QStringList{"11.00"});
  EXPECT_EQ(Column(m, "BA pts"), QStringList{"22.00"});
  EXPECT_EQ(Column(m, "BA rk"), QStringList{"9"});
  // Freestyle has six slots, so the chart has six series where alpine has five.
  ASSERT_EQ(history->pointschart->data().series.size(), 6u);
  EXPECT_EQ(history->pointschart->data().series[5].caption, "BA");
  EXPECT_EQ(history->pointschart->data().series[5].values, (std::vector<std::optional<double>>{22.0}));
}

}  // namespace
