// The data-aware grid over directory databases: the list of lists with its
// captions and cells, an 11,000-row join read on demand, the data set's
// current record and the grid's selection following each other, and
// pending edits the grid must not post behind the window's back.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QHeaderView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QtTest/QTest>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "NmbDataSet.h"
#include "OlmTestApp.h"
#include "TempDir.h"
#include "olmerror.h"
#include "olmgrid.h"

using namespace olm;
using namespace nmb::components;

// Readable QString values in failure messages.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using olmtest::App;

namespace {

// Runs the event loop until `done` holds or 5 seconds have passed.
bool WaitFor(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

constexpr const char* kListOfLists = "select * from A_listdef order by seasoncode desc,listnumber desc";
constexpr const char* kPointsList =
    "select * from A_competitor,A_fispoints where A_competitor.competitorid=A_fispoints.competitorid "
    "and listid=7012 order by Fiscode";
constexpr int kCompetitors = 11000;

// A directory database in a temporary folder, reached by its path.
class GridTest : public ::testing::Test {
 protected:
  void SetUp() override { App(); }

  void Exec(const std::string& sql) {
    TNmbQuery q;
    q.SetDatabaseName(dir.Path());
    q.SetText(sql);
    q.ExecSQL();
  }

  // The list definitions, newest season and list first once ordered; the
  // base list of 2025 has no name.
  void MakeListOfLists() {
    Exec(
        "create table A_listdef(recid autoinc, Sectorcode char(3) not null, Seasoncode integer not null, "
        "Listnumber integer not null, Listname char(50) default null, Validfrom date not null, "
        "Validto date not null, Startracedate date not null, Endracedate date not null, "
        "Calculationdate date not null, Fisid integer not null, Primary key (recid))");
    const struct {
      const char* season;
      const char* nr;
      const char* name;
      const char* from;
      const char* to;
      const char* fisid;
    } lists[] = {{"2025", "0", "NULL", "2024-07-01", "2024-07-31", "7000"},
                 {"2026", "1", "'1st FIS points list 2025/2026'", "2025-07-01", "2025-08-15", "7101"},
                 {"2025", "1", "'1st FIS points list 2024/2025'", "2024-08-01", "2024-09-15", "7001"},
                 {"2026", "2", "'2nd FIS points list 2025/2026'", "2025-08-16", "2025-10-15", "7102"}};
    for (const auto& l : lists) {
      const std::string from = std::string("DATE '") + l.from + "'";
      Exec(std::string("insert into A_listdef(Sectorcode, Seasoncode, Listnumber, Listname, Validfrom, Validto, ") +
           "Startracedate, Endracedate, Calculationdate, Fisid) values ('AL', " + l.season + ", " + l.nr + ", " +
           l.name + ", " + from + ", DATE '" + l.to + "', " + from + ", " + from + ", " + from + ", " + l.fisid + ")");
    }
  }

  // 11,000 competitors, each with points on list 7012; competitor n has FIS
  // code 100000 + n - 1 and name NAME<n-1>.
  void MakePointsList() {
    Exec(
        "create table A_competitor(Competitorid integer not null, Sectorcode char(3) not null, "
        "Fiscode integer not null, Lastname char(30) default null, Firstname char(30) default null, "
        "Gender char(1) default null, Birthdate date default null, Nationcode char(5) default null, "
        "Primary key (competitorid))");
    Exec(
        "create table A_fispoints(recid autoinc, listid integer not null, competitorid integer not null, "
        "d1_Fispoints integer default null, d1_Fispointsstr char(8) default null, d1_Rank integer default null, "
        "Primary key (recid))");
    Exec("create table D(n integer)");
    for (int n = 0; n < 10; ++n) Exec("insert into D values (" + std::to_string(n) + ")");
    const std::string number = "(a.n*10000+b.n*1000+c.n*100+d.n*10+e.n)";
    Exec(
        "insert into A_competitor(Competitorid, Sectorcode, Fiscode, Lastname, Firstname, Gender, Nationcode) "
        "select " +
        number + "+1, 'AL', 100000+" + number + ", 'NAME' || cast(" + number +
        " as char(6)), 'Anna', 'W', 'SUI' from D as a, D as b, D as c, D as d, D as e where " + number + " < " +
        std::to_string(kCompetitors));
    Exec(
        "insert into A_fispoints(listid, competitorid, d1_Fispoints, d1_Rank) "
        "select 7012, Competitorid, Competitorid*3, Competitorid from A_competitor");
  }

  std::unique_ptr<TNmbQuery> Query(const std::string& text) {
    auto q = std::make_unique<TNmbQuery>();
    q->SetDatabaseName(dir.Path());
    q->SetText(text);
    return q;
  }

  nmbtest::TempDir dir;
};

QString Cell(const QAbstractItemModel& m, int row, int column) { return m.index(row, column).data().toString(); }

QStringList Row(const QAbstractItemModel& m, int row) {
  QStringList out;
  for (int c = 0; c < m.columnCount(); ++c) out << Cell(m, row, c);
  return out;
}

// The rows the grid has selected.
std::vector<int> SelectedRows(const QTableView& grid) {
  std::vector<int> rows;
  for (const QModelIndex& i : grid.selectionModel()->selectedRows()) rows.push_back(i.row());
  return rows;
}

// The main window's columns of the list of lists, set after each open as a
// window sets them.
void ListOfListsColumns(TDataSet& ds) {
  for (int i = 0; i < ds.FieldCount(); ++i) ds.Fields(i).Visible = false;
  const struct {
    const char* field;
    const char* caption;
    int width;
  } shown[] = {{"Seasoncode", "Season", 4},
               {"Listnumber", "Nr", 1},
               {"Listname", "Name", 32},
               {"Validfrom", "From", 0},
               {"Validto", "To", 0}};
  for (const auto& s : shown) {
    TField& f = ds.FieldByName(s.field);
    f.Visible = true;
    f.DisplayLabel = s.caption;
    f.DisplayWidth = s.width;
  }
}

// The rows of the list of lists in those columns.
const std::vector<QStringList> kListRows = {
    {"2026", "2", "2nd FIS points list 2025/2026", "16.08.2025", "15.10.2025"},
    {"2026", "1", "1st FIS points list 2025/2026", "01.07.2025", "15.08.2025"},
    {"2025", "1", "1st FIS points list 2024/2025", "01.08.2024", "15.09.2024"},
    {"2025", "0", "", "01.07.2024", "31.07.2024"},
};

}  // namespace

TEST_F(GridTest, ListOfListsShowsCaptionsCellsAndWidths) {
  MakeListOfLists();
  auto q = Query(kListOfLists);
  q->AfterOpen = ListOfListsColumns;
  TDataSource src;
  src.SetDataSet(q.get());
  TOlmDbGrid grid;
  grid.setDataSource(&src);
  grid.resize(700, 300);
  grid.show();
  q->Open();
  const QAbstractItemModel& m = *grid.model();
  ASSERT_TRUE(WaitFor([&] { return m.rowCount() == 4 && m.columnCount() == 5; }))
      << m.rowCount() << " rows, " << m.columnCount() << " columns";

  QStringList captions;
  for (int c = 0; c < m.columnCount(); ++c) captions << m.headerData(c, Qt::Horizontal).toString();
  EXPECT_EQ(captions, (QStringList{"Season", "Nr", "Name", "From", "To"}));
  for (int r = 0; r < 4; ++r) EXPECT_EQ(Row(m, r), kListRows[static_cast<size_t>(r)]) << "row " << r;

  // Numbers right, texts left, in the cells and over them.
  for (const auto& [column, align] :
       {std::pair{0, Qt::AlignRight}, std::pair{1, Qt::AlignRight}, std::pair{2, Qt::AlignLeft}}) {
    const auto cell = m.index(0, column).data(Qt::TextAlignmentRole).value<Qt::Alignment>();
    const auto head = m.headerData(column, Qt::Horizontal, Qt::TextAlignmentRole).value<Qt::Alignment>();
    EXPECT_EQ(cell & Qt::AlignHorizontal_Mask, align) << "column " << column;
    EXPECT_EQ(head & Qt::AlignHorizontal_Mask, align) << "column " << column;
  }

  // A column holds as many digits as its field's display width and its
  // whole caption, and the dates (no width given) fit theirs.
  const QFontMetrics fm(grid.font());
  EXPECT_GE(grid.columnWidth(0), grid.horizontalHeader()->fontMetrics().horizontalAdvance("Season"));
  for (const auto& [column, text] : {std::pair{0, QString(4, '0')}, std::pair{1, QString(1, '0')},
                                     std::pair{2, QString(32, '0')}, std::pair{3, QString("31.07.2024")}})
    EXPECT_GE(grid.columnWidth(column), fm.horizontalAdvance(text)) << "column " << column;
  EXPECT_LT(grid.columnWidth(1), grid.columnWidth(0));
  EXPECT_LT(grid.columnWidth(0), grid.columnWidth(2));

  // The data set is on its first record, so the grid is on the first row.
  EXPECT_EQ(grid.currentIndex().row(), 0);
}

TEST_F(GridTest, ListOfListsFollowsARefreshAndAReopen) {
  MakeListOfLists();
  // In the order of entry, so that a new list comes last.
  auto q = Query("select * from A_listdef");
  q->AfterOpen = ListOfListsColumns;
  TDataSource src;
  src.SetDataSet(q.get());
  TOlmDbGrid grid;
  grid.setDataSource(&src);
  grid.show();
  q->Open();
  const QAbstractItemModel& m = *grid.model();
  ASSERT_TRUE(WaitFor([&] { return m.rowCount() == 4 && grid.currentIndex().row() == 0; }));

  // A new list comes last; the data set stays on its record.
  Exec(
      "insert into A_listdef(Sectorcode, Seasoncode, Listnumber, Listname, Validfrom, Validto, Startracedate, "
      "Endracedate, Calculationdate, Fisid) values ('AL', 2027, 1, 'Next season', DATE '2026-07-01', "
      "DATE '2026-08-15', DATE '2026-07-01', DATE '2026-07-01', DATE '2026-07-01', 7201)");
  q->Refresh();
  ASSERT_TRUE(WaitFor([&] { return m.rowCount() == 5; })) << m.rowCount();
  EXPECT_EQ(Cell(m, 4, 2), "Next season");
  EXPECT_EQ(Row(m, 0), kListRows[3]);
  EXPECT_EQ(grid.currentIndex().row(), 0);

  // Another season: the rows are those of the new text, with the captions
  // the window sets again.
  q->Close();
  EXPECT_EQ(m.rowCount(), 0);
  q->SetText("select * from A_listdef where seasoncode=2025 order by seasoncode desc,listnumber desc");
  q->Open();
  ASSERT_TRUE(WaitFor([&] { return m.rowCount() == 2 && m.columnCount() == 5; }));
  EXPECT_EQ(m.headerData(2, Qt::Horizontal).toString(), "Name");
  EXPECT_EQ(Row(m, 0), kListRows[2]);
  EXPECT_EQ(Row(m, 1), kListRows[3]);
}

TEST_F(GridTest, LargeJoinShowsItsFirstScreenAndReadsTheRestOnDemand) {
  MakePointsList();
  auto q = Query(kPointsList);
  TDataSource src;
  src.SetDataSet(q.get());
  TOlmDbGrid grid;
  grid.setDataSource(&src);
  grid.resize(700, 400);
  grid.show();
  q->Open();
  const TOlmDataSetModel& m = *grid.dataModel();
  ASSERT_TRUE(WaitFor([&] { return m.rowCount() > 0 && grid.currentIndex().row() == 0; }));
  QApplication::processEvents();
  const int firstScreen = m.rowCount();
  // The screen is full, and little more than it was read.
  EXPECT_GE(grid.rowAt(grid.viewport()->height() - 1), 0);
  EXPECT_LE(firstScreen, 2 * m.fetchSize());
  EXPECT_TRUE(m.canFetchMore(QModelIndex()));
  // The data set is where the open left it.
  EXPECT_TRUE(q->Bof());
  EXPECT_EQ(q->FieldByName("Fiscode").AsInteger(), 100000);

  // Fetching puts the data set back on its record.
  q->MoveBy(4);
  EXPECT_EQ(grid.currentIndex().row(), 4);
  grid.verticalScrollBar()->setValue(grid.verticalScrollBar()->maximum());
  ASSERT_TRUE(WaitFor([&] { return m.rowCount() > firstScreen; })) << "scrolling to the end read nothing";
  const int fiscode = m.columnOf("Fiscode");
  ASSERT_GE(fiscode, 0);
  while (m.canFetchMore(QModelIndex())) grid.dataModel()->fetchMore(QModelIndex());
  EXPECT_TRUE(m.allFetched());
  ASSERT_EQ(m.rowCount(), kCompetitors);
  EXPECT_EQ(q->FieldByName("Fiscode").AsInteger(), 100004);
  EXPECT_FALSE(q->Bof());
  EXPECT_FALSE(q->Eof());
  EXPECT_EQ(grid.currentIndex().row(), 4);

  // Every row once, in order, across the fetch boundaries.
  int wrong = 0;
  for (int r = 0; r < kCompetitors; ++r)
    if (Cell(m, r, fiscode) != QString::number(100000 + r) && wrong++ < 5)
      ADD_FAILURE() << "row " << r << " shows " << Cell(m, r, fiscode).toStdString();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(Cell(m, kCompetitors - 1, m.columnOf("Lastname")), "NAME10999");
}

TEST_F(GridTest, CurrentRecordAndSelectionFollowEachOther) {
  MakePointsList();
  auto q = Query(kPointsList);
  TDataSource src;
  src.SetDataSet(q.get());
  TOlmDbGrid grid;
  grid.setDataSource(&src);
  grid.resize(700, 400);
  grid.show();
  q->Open();
  const TOlmDataSetModel& m = *grid.dataModel();
  ASSERT_TRUE(WaitFor([&] { return grid.currentIndex().row() == 0; }));
  const int fiscode = m.columnOf("Fiscode");
  ASSERT_GE(fiscode, 0);
  ASSERT_LT(m.rowCount(), 9000);

  // The data set leads: the grid selects and shows the record's row.
  const struct {
    const char* move;
    std::function<void(TNmbQuery&)> run;
    int row;
  } moves[] = {
      {"Locate a row not read yet", [](TNmbQuery& d) { ASSERT_TRUE(d.Locate("Fiscode", {TVariant(109000)}, 0)); },
       9000},
      {"Next", [](TNmbQuery& d) { d.Next(); }, 9001},
      {"MoveBy -2", [](TNmbQuery& d) { d.MoveBy(-2); }, 8999},
      {"First", [](TNmbQuery& d) { d.First(); }, 0},
      {"Last", [](TNmbQuery& d) { d.Last(); }, kCompetitors - 1},
  };
  for (const auto& mv : moves) {
    SCOPED_TRACE(mv.move);
    mv.run(*q);
    EXPECT_EQ(grid.currentIndex().row(), mv.row);
    EXPECT_EQ(SelectedRows(grid), std::vector<int>{mv.row});
    EXPECT_EQ(Cell(m, mv.row, fiscode).toStdString(), q->FieldByName("Fiscode").AsString());
    EXPECT_TRUE(grid.viewport()->rect().intersects(grid.visualRect(grid.currentIndex()))) << "row not scrolled to";
  }

  // The grid leads: picking a row moves the data set, with no echo back.
  QSignalSpy echoes(&m, &TOlmDataSetModel::currentRowChanged);
  for (int row : {123, 5000, 0}) {
    grid.selectRow(row);
    EXPECT_EQ(q->FieldByName("Fiscode").AsString(), Cell(m, row, fiscode).toStdString()) << "row " << row;
    EXPECT_EQ(grid.currentIndex().row(), row);
  }
  EXPECT_EQ(echoes.count(), 0);
}

TEST_F(GridTest, PendingEditsAreNeitherPostedByAFetchNorLostByAFailedMove) {
  MakeListOfLists();
  Exec("create unique index listfisid on A_listdef (Fisid)");
  auto q = Query(kListOfLists);
  TDataSource src;
  src.SetDataSet(q.get());

  // A fetch during an edit would post it: the model waits for the post,
  // then shows the posted value.
  {
    TOlmDataSetModel m;
    m.setFetchSize(1);
    m.setDataSource(&src);
    q->Open();
    ASSERT_TRUE(WaitFor([&] { return m.rowCount() == 1; }));
    const int name = m.columnOf("Listname");
    q->Edit();
    q->FieldByName("Listname").SetAsString("renamed");
    EXPECT_FALSE(m.canFetchMore(QModelIndex()));
    m.fetchMore(QModelIndex());
    EXPECT_EQ(m.rowCount(), 1);
    EXPECT_EQ(q->State(), dsEdit);
    EXPECT_EQ(q->FieldByName("Listname").AsString(), "renamed");
    q->Post();
    EXPECT_EQ(Cell(m, 0, name), "renamed");
    EXPECT_EQ(m.currentRow(), 0);
    q->Close();
  }

  // Picking another row posts a new record. One that cannot be posted (its
  // list id is taken) stays, with its values, and the grid goes back to the
  // row it was on; once it can, it is posted and listed.
  TOlmDbGrid grid;
  grid.setDataSource(&src);
  grid.show();
  q->Open();
  const TOlmDataSetModel& m = *grid.dataModel();
  ASSERT_TRUE(WaitFor([&] { return m.rowCount() == 4 && grid.currentIndex().row() == 0; }));
  QSignalSpy errors(&m, &TOlmDataSetModel::errorOccurred);
  q->Insert();
  q->FieldByName("Listname").SetAsString("draft");
  q->FieldByName("Fisid").SetAsInteger(7101);
  grid.selectRow(2);
  ASSERT_EQ(errors.count(), 1);
  EXPECT_TRUE(errors.at(0).at(0).toString().contains("unique")) << errors.at(0).at(0).toString().toStdString();
  EXPECT_EQ(q->State(), dsInsert);
  EXPECT_EQ(q->FieldByName("Listname").AsString(), "draft");
  EXPECT_EQ(q->FieldByName("Fisid").AsInteger(), 7101);
  EXPECT_TRUE(WaitFor([&] { return grid.currentIndex().row() == 0; })) << grid.currentIndex().row();
  EXPECT_EQ(m.rowCount(), 4);

  q->FieldByName("Fisid").SetAsInteger(7999);
  grid.selectRow(2);
  EXPECT_EQ(errors.count(), 1);
  EXPECT_EQ(q->State(), dsBrowse);
  EXPECT_EQ(q->FieldByName("Fisid").AsInteger(), 7001);
  // Its season and list number are blank (0): it comes last.
  ASSERT_TRUE(WaitFor([&] { return m.rowCount() == 5; })) << m.rowCount();
  EXPECT_EQ(Cell(m, 4, m.columnOf("Listname")), "draft");
  EXPECT_EQ(grid.currentIndex().row(), 2);
}
