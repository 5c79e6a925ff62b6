// The points-list window over a small sector database made through the
// query data set: columns per sector, filters, sort, search and export.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QtTest/QTest>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>

#include "NmbDataSet.h"
#include "OlmLists.h"
#include "OlmTestApp.h"
#include "TempDir.h"
#include "olmerror.h"
#include "umainlogic.h"
#include "upoints.h"

using namespace olm;
using nmb::components::TNmbQuery;

// gtest picks this overload whenever an expectation on QString values fails, so a mismatch prints
// the quoted text of both sides.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using olmtest::App;

namespace {

// One row of the test database: the competitor's own fields, then the first three discipline slots
// of its points.
struct TCompetitor {
  int id;
  const char* last;
  const char* first;
  const char* gender;
  const char* birth;
  const char* nation;
  // Slots 1 to 3: points text, rank ("" for NULL), penalty.
  const char* values[3][3];
};

// Eight competitors of list 2800; the first five are in the base list 2025.
const TCompetitor kRows[] = {
    {1, "Müller", "Anna", "L", "1985-03-01", "SUI", {{"10.50", "3", ""}, {"20.00", "12", ""}, {"", "", ""}}},
    {2, "Abel", "Zoe", "W", "1990-06-15", "AUT", {{"5.00", "1", "*"}, {"", "", ""}, {"7.25", "40", ""}}},
    {3, "Berg, von", "Max \"Maxi\"", "M", "2005-01-01", "SUI", {{"", "", ""}, {"15.10", "5", ""}, {"", "", ""}}},
    {4, "Zeller", "Bea", "M", "1923-12-31", "X'Y", {{"30.00", "33", "+"}, {"9.99", "2", "+"}, {"", "", ""}}},
    {5, "Abel", "Adam", "M", "1929-07-07", "FRA", {{"12.00", "", ""}, {"", "", ""}, {"", "", ""}}},
    {6, "Keller", "Ida", "W", "1985-01-01", "AUT", {{"", "", ""}, {"11.00", "8", ""}, {"44.00", "31", ""}}},
    {7, "Mueller", "Bob", "M", "2029-01-01", "SUI", {{"8.00", "2", ""}, {"", "", ""}, {"", "", ""}}},
    {8, "Moser", "Eva", "L", "1930-05-05", "AUT", {{"", "", ""}, {"", "", ""}, {"", "", ""}}},
};

// Puts two lists of sector AL in the database named "Pistorae", then each competitor of kRows with
// a points row in list 2800 and, for competitors 1 to 5 only, one in base list 2025 as well.
void Fill() {
  nmbtest::AddList("Pistorae", 2025, 2025, 0, "Base list for season 2025");
  nmbtest::AddList("Pistorae", 2800, 2025, 3, "3rd FIS points list 2024/25");
  TNmbQuery q;
  q.SetDatabaseName("Pistorae");
  for (const TCompetitor& c : kRows) {
    // The same query is reused for every record, so it is closed before its text changes.
    q.Close();
    q.SetSQL({"select * from A_competitor where competitorid=" + std::to_string(c.id)});
    q.Open();
    // The select on the record's own key opens an empty result, and Insert adds the new record to
    // it.
    q.Insert();
    q.FieldByName("competitorid").SetAsInteger(c.id);
    q.FieldByName("sectorcode").SetAsString("AL");
    // Gives each competitor a distinct code; competitor 6, for example, gets 500000 + 66 = 500066,
    // which the search test finds by typing "50006".
    q.FieldByName("fiscode").SetAsInteger(500000 + c.id * 11);
    q.FieldByName("lastname").SetAsString(c.last);
    q.FieldByName("firstname").SetAsString(c.first);
    q.FieldByName("gender").SetAsString(c.gender);
    q.FieldByName("birthdate").SetAsString(c.birth);
    q.FieldByName("nationcode").SetAsString(c.nation);
    q.Post();
    for (int list : {2800, 2025}) {
      // Competitors 6 to 8 get no row in the base list, so that list counts 5 competitors and list
      // 2800 counts 8.
      if (list == 2025 && c.id > 5) continue;
      q.Close();
      q.SetSQL({"select * from A_fispoints where competitorid=" + std::to_string(c.id) +
                " and listid=" + std::to_string(list)});
      q.Open();
      q.Insert();
      q.FieldByName("listid").SetAsInteger(list);
      q.FieldByName("competitorid").SetAsInteger(c.id);
      for (int k = 0; k < 3; ++k) {
        const std::string d = "d" + std::to_string(k + 1) + "_";
        // An empty text is skipped, so the points and the rank stay NULL; competitor 5's first
        // slot therefore has points but no rank.
        if (*c.values[k][0]) q.FieldByName(d + "fispointsstr").SetAsString(c.values[k][0]);
        if (*c.values[k][1]) q.FieldByName(d + "rank").SetAsString(c.values[k][1]);
        // The penalty is written even when empty, unlike points and rank.
        q.FieldByName(d + "penalty").SetAsString(c.values[k][2]);
      }
      q.Post();
    }
  }
}

// Gives each test a fresh temporary home with the logic started on it, a filled sector database
// and a points window. SetUp keeps this order, because Fill writes through the database name that
// the logic's start-up sets up under that home.
class PointsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ::setenv("HOME", home.Path().c_str(), 1);
    logic = std::make_unique<TOlmMainLogic>(state);
    logic->startup(home.Path());
    Fill();
    w = std::make_unique<Tfrmpoints>(state);
  }
  // Destroys the window before the logic, the reverse of the order SetUp creates them in.
  void TearDown() override {
    w.reset();
    logic.reset();
  }
  // Opens list `list` numbered `number`. The sector is changed only when it differs from the
  // current one. The window is hidden first because Qt sends no show event to a widget that is
  // already visible, so show() alone would not reload it for the new list.
  void Show(int list, int number, const std::string& sector = "AL") {
    if (sector != state.codesec) logic->changesector(sector);
    state.idliste = list;
    state.noliste = number;
    w->hide();
    w->show();
    QApplication::processEvents();
  }
  QAbstractItemModel* Model() {
    // Pending events are handled first, so that updates queued by filters and clicks reach the
    // model before it is read.
    QApplication::processEvents();
    return w->pt->model();
  }
  QStringList Headers() {
    QStringList h;
    for (int c = 0; c < Model()->columnCount(); ++c) h << Model()->headerData(c, Qt::Horizontal).toString();
    return h;
  }
  // One column's texts, all rows.
  QStringList Column(const QString& caption) {
    // A model that fetches rows lazily reports in rowCount only the rows fetched so far, so
    // everything is fetched before the rows are read.
    QAbstractItemModel* m = Model();
    while (m->canFetchMore({})) m->fetchMore({});
    // Where a caption repeats, such as "P", the first column bearing it is taken.
    const int c = Headers().indexOf(caption);
    QStringList out;
    for (int r = 0; r < m->rowCount(); ++r) out << m->index(r, c).data().toString();
    return out;
  }
  // Enters the field (which empties it) and types.
  void Type(QLineEdit* edit, const QString& text) {
    // The focus event goes straight to the field, without the window system, so it works even when
    // the window is not active.
    QFocusEvent in(QEvent::FocusIn);
    QApplication::sendEvent(edit, &in);
    // Key events that carry their text, so that letters beyond ASCII type too.
    for (const QChar c : text) {
      // QLineEdit inserts the event's text, so the key code can stay unknown.
      QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
      QApplication::sendEvent(edit, &press);
    }
  }
  // Leaving the field is what makes the window normalise its text and apply the filter, as the
  // tests below depend on.
  void Leave(QLineEdit* edit) {
    QFocusEvent out(QEvent::FocusOut);
    QApplication::sendEvent(edit, &out);
  }

  nmbtest::TempDir home;
  TOlmState state;
  std::unique_ptr<TOlmMainLogic> logic;
  std::unique_ptr<Tfrmpoints> w;
};

// Rows are sorted by last name, then by first name ("Abel Adam" before "Abel Zoe"), and "Mueller"
// comes before "Müller".
TEST_F(PointsWindow, ColumnsRowsAndCountOfANormalAndABaseList) {
  Show(2800, 3);
  // Six competitor columns, then points, rank and penalty for each of the five AL disciplines: 6 +
  // 5 × 3 = 21.
  EXPECT_EQ(Headers(), (QStringList{"Fiscode", "Lastname", "Firstname", "Nation", "G",      "Birthdate", "DH pts",
                                    "DH rk",   "P",        "SL pts",    "SL rk",  "P",      "GS pts",    "GS rk",
                                    "P",       "SG pts",   "SG rk",     "P",      "AC pts", "AC rk",     "P"}));
  EXPECT_EQ(Column("Lastname"),
            (QStringList{"Abel", "Abel", "Berg, von", "Keller", "Moser", "Mueller", "Müller", "Zeller"}));
  EXPECT_EQ(Column("Firstname")[0], "Adam");
  // The second row is Zoe Abel, whose first slot holds 5.00.
  EXPECT_EQ(Column("DH pts")[1], "5.00");
  EXPECT_EQ(w->count->text(), "8");
  EXPECT_TRUE(w->mieux->isVisibleTo(w.get()));
  EXPECT_TRUE(w->sans_top_30->isVisibleTo(w.get()));
  EXPECT_EQ(Model()->headerData(0, Qt::Horizontal, Qt::TextAlignmentRole).toInt() & Qt::AlignRight, Qt::AlignRight);

  // The base list has no base list to compare with, so the option is hidden.
  Show(2025, 0);
  EXPECT_EQ(w->count->text(), "5");
  EXPECT_FALSE(w->mieux->isVisibleTo(w.get()));
  w->mieux_quebase->setChecked(true);  // hidden: cannot filter
  w->reselect();
  EXPECT_EQ(w->count->text(), "5");
}

// Headers().mid(6) drops the six competitor columns: CC keeps two disciplines and FS six, each
// with three columns. List 2900 has no points rows in either sector, so the count is 0. Since
// changesector runs first, Show finds the sector unchanged and does not change it again.
TEST_F(PointsWindow, SectorColumns) {
  const struct {
    const char* sector;
    QStringList columns;
    bool top30;
  } cases[] = {
      {"CC", {"DI pts", "DI rk", "P", "SP pts", "SP rk", "P"}, false},
      {"FS",
       {"MO pts", "MO rk", "P", "HP pts", "HP rk", "P", "SX pts", "SX rk", "P", "AE pts", "AE rk", "P", "SS pts",
        "SS rk", "P", "BA pts", "BA rk", "P"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sector);
    logic->changesector(c.sector);
    // Added after the sector change, so the list goes into that sector's database.
    nmbtest::AddList("Pistorae", 2900, 2025, 1, "1st list");
    Show(2900, 1, c.sector);
    EXPECT_EQ(Headers().mid(6), c.columns);
    EXPECT_EQ(w->sans_top_30->isVisibleTo(w.get()), c.top30);
    EXPECT_EQ(w->count->text(), "0");
  }
}

// The ladies filter takes both "W" and "L": Zoe Abel and Ida Keller (W), Eva Moser and Anna Müller
// (L).
TEST_F(PointsWindow, FiltersNarrowTheList) {
  Show(2800, 3);
  QTest::mouseClick(w->genladies, Qt::LeftButton);
  EXPECT_EQ(Column("Lastname"), (QStringList{"Abel", "Keller", "Moser", "Müller"}));
  QTest::mouseClick(w->genmen, Qt::LeftButton);
  EXPECT_EQ(Column("G"), (QStringList{"M", "M", "M", "M"}));
  QTest::mouseClick(w->genall, Qt::LeftButton);

  // The nation field: upper case as typed, emptied on entry, ALL when left
  // empty; an apostrophe is a character like any other.
  Type(w->filnat, "sui");
  EXPECT_EQ(w->filnat->text(), "SUI");
  Leave(w->filnat);
  EXPECT_EQ(Column("Lastname"), (QStringList{"Berg, von", "Mueller", "Müller"}));
  Type(w->filnat, "x'y");
  Leave(w->filnat);
  EXPECT_EQ(Column("Lastname"), QStringList{"Zeller"});
  Type(w->filnat, "");
  Leave(w->filnat);
  EXPECT_EQ(w->filnat->text(), "ALL");
  EXPECT_EQ(w->count->text(), "8");

  // Years are normalised when the field is left.
  const struct {
    const char* typed;
    QString shown;
  } years[] = {{"85", "1985"}, {"5", "2005"}, {"29", "2029"}, {"30", "1930"}, {"123", "1923"}, {"x1", ""}};
  // Two digits below 30 become 20xx and 30 and above 19xx (29 → 2029, 30 → 1930); "123" gives 1923
  // and "x1" empties the field.
  for (const auto& y : years) {
    Type(w->minan, y.typed);
    Leave(w->minan);
    EXPECT_EQ(w->minan->text(), y.shown) << y.typed;
  }
  // From 1985: born 1985, 1990, 2005, 1985 and 2029, so Eva Moser (1930), Bea Zeller (1923) and
  // Adam Abel (1929) drop out; adding a maximum of 1985 leaves only the two born in 1985.
  Type(w->minan, "85");
  Leave(w->minan);
  EXPECT_EQ(Column("Lastname"), (QStringList{"Abel", "Berg, von", "Keller", "Mueller", "Müller"}));
  Type(w->maxan, "85");
  Leave(w->maxan);
  EXPECT_EQ(Column("Lastname"), (QStringList{"Keller", "Müller"}));
  Type(w->minan, "");
  Leave(w->minan);
  Type(w->maxan, "");
  Leave(w->maxan);

  // Better than the base list: a slot with points and no penalty; without
  // the top 30 only slots ranked above 30 count.
  QTest::mouseClick(w->mieux_quebase, Qt::LeftButton);
  EXPECT_EQ(Column("Lastname"), (QStringList{"Abel", "Abel", "Berg, von", "Keller", "Mueller", "Müller"}));
  QTest::mouseClick(w->sans_top_30, Qt::LeftButton);
  EXPECT_EQ(Column("Lastname"), (QStringList{"Abel", "Keller"}));
  QTest::mouseClick(w->mieux_quebase, Qt::LeftButton);
  EXPECT_EQ(w->count->text(), "8");  // "without top 30" alone filters nothing
}

TEST_F(PointsWindow, SortByTitleAndSearch) {
  Show(2800, 3);
  // The click lands 5 pixels inside the section's left edge, so it hits the "SL pts" header
  // itself.
  const int sl = Headers().indexOf("SL pts");
  QTest::mouseClick(w->pt->horizontalHeader()->viewport(), Qt::LeftButton, {},
                    QPoint(w->pt->horizontalHeader()->sectionViewportPosition(sl) + 5, 5));
  // Sorting by the points column sorts on the rank of slot 2, and the four competitors without a
  // rank there drop out: ranks 12, 5, 2 and 8 come out as 2, 5, 8 and 12.
  EXPECT_EQ(w->cletri(), "D2_rank");
  EXPECT_EQ(Column("SL rk"), (QStringList{"2", "5", "8", "12"}));  // only ranked, ascending

  w->sortby("Lastname");
  // Each Type starts on an emptied field, so every search begins anew and moves the cursor to the
  // first match in the current sort order, case aside ("ev" finds "Eva").
  Type(w->filname, "mü");
  EXPECT_EQ(w->competitor().FieldByName("lastname").AsString(), "Müller");
  w->sortby("firstname");
  Type(w->filname, "ev");
  EXPECT_EQ(w->competitor().FieldByName("firstname").AsString(), "Eva");
  // A FIS code by the beginning of its text: 500066 for competitor 6.
  Type(w->filname, "50006");
  EXPECT_EQ(w->competitor().FieldByName("competitorid").AsInteger(), 6);
  // No match: the cursor stays.
  Type(w->filname, "qqq");
  EXPECT_EQ(w->competitor().FieldByName("competitorid").AsInteger(), 6);
}

// The export opens in a spreadsheet's CSV reader with the grid's columns
// and rows (python's csv module stands in for the spreadsheet).
TEST_F(PointsWindow, CsvExportReadsBackWhole) {
  // The ladies filter is exported: a header row and 4 rows, with 21 columns each, so python prints
  // "5 21" and then column 1/column 2 of each row.
  Show(2800, 3);
  QTest::mouseClick(w->genladies, Qt::LeftButton);
  const std::string path = home / "list.csv";
  w->chooseexport = [&] { return QString::fromStdString(path); };
  QTest::mouseClick(w->exportbutton, Qt::LeftButton);
  const std::string cmd =
      "python3 -c \"import csv,sys; rows=list(csv.reader(open(sys.argv[1], encoding='utf-8', "
      "newline=''))); print(len(rows), len(rows[0]), '|'.join(r[1]+'/'+r[2] for r in rows))\" " +
      path;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buffer[4096] = {};
  // At most one byte less than the buffer is read, so the zero-filled buffer always keeps a
  // terminating zero.
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buffer, n), "5 21 Lastname/Firstname|Abel/Zoe|Keller/Ida|Moser/Eva|Müller/Anna\n");

  QTest::mouseClick(w->genall, Qt::LeftButton);
  w->exportto(QString::fromStdString(path));
  const std::string csv = nmbtest::ReadFile(path);
  // A field holding a comma is quoted, and a quote inside it is doubled, so the reader gets back
  // `Berg, von` and `Max "Maxi"` whole.
  EXPECT_NE(csv.find("\"Berg, von\",\"Max \"\"Maxi\"\"\""), std::string::npos) << csv;
}

}  // namespace

namespace {

// The PDF's text as laid out by pdftotext on standard output; empty when the command cannot start.
std::string PdfText(const std::string& path) {
  FILE* p = ::popen(("pdftotext -layout " + path + " -").c_str(), "r");
  std::string text;
  if (!p) return text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
  ::pclose(p);
  return text;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // The next search starts one character after the last hit, so overlapping occurrences count too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// The printed list read back from its PDF: the heading's variables for
// each filter combination, one line per row, the count and the pages.
TEST_F(PointsWindow, PrintedListHeadingsRowsAndPages) {
  Show(2800, 3);
  w->labels.pnom->setText("3rd FIS points list 2024/25");
  const std::string path = home / "list.pdf";
  // The cases run in order on one window and each keeps the filters of the ones before it: case 3
  // adds a year of birth to ladies of AUT, and case 5 clears the minimum again, which leaves only
  // the upper year.
  const struct {
    std::function<void()> set;
    std::vector<std::string> shown, absent;
  } cases[] = {
      {[] {},
       {"PISTORA by olm", "3rd FIS points list 2024/25", "------DH-------", "------AC-------"},
       {"LADIES", "Points for nation", "Competitors born", "baselist"}},
      {[&] {
         QTest::mouseClick(w->genladies, Qt::LeftButton);
         Type(w->filnat, "aut");
         Leave(w->filnat);
       },
       {"LADIES", "Points for nation : AUT"},
       {"MEN"}},
      {[&] {
         Type(w->minan, "85");
         Leave(w->minan);
       },
       {"Competitors born from year 1985"},
       {"between"}},
      {[&] {
         Type(w->maxan, "99");
         Leave(w->maxan);
       },
       {"Competitors born between year 1985 and year 1999"},
       {}},
      {[&] {
         Type(w->minan, "");
         Leave(w->minan);
         QTest::mouseClick(w->sans_top_30, Qt::LeftButton);
       },
       {"Competitors born until year1999"},
       {"baselist", "top 30"}},
      {[&] { QTest::mouseClick(w->mieux_quebase, Qt::LeftButton); },
       {"Only competitors with better points than baselist - without top 30"},
       {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    cases[i].set();
    w->exportto(QString::fromStdString(path));
    const std::string text = PdfText(path);
    for (const std::string& s : cases[i].shown) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    for (const std::string& s : cases[i].absent) EXPECT_EQ(text.find(s), std::string::npos) << s;
    EXPECT_EQ(Count(text, "Number of competitors " + w->count->text().toStdString()), 1);
  }

  // A list of several pages: one line per row, "page X of Y" on each page.
  QTest::mouseClick(w->genall, Qt::LeftButton);
  // Adds 160 competitors, 100 to 259, with points in list 2800 only and codes 700000 + id, so the
  // first is 700100; with the eight of Fill that makes 168 rows.
  TNmbQuery q;
  q.SetDatabaseName("Pistorae");
  for (int id = 100; id < 260; ++id) {
    q.Close();
    q.SetSQL({"select * from A_competitor where competitorid=" + std::to_string(id)});
    q.Open();
    q.Insert();
    q.FieldByName("competitorid").SetAsInteger(id);
    q.FieldByName("sectorcode").SetAsString("AL");
    q.FieldByName("fiscode").SetAsInteger(700000 + id);
    q.FieldByName("lastname").SetAsString("Runner" + std::to_string(id));
    q.Post();
    q.Close();
    q.SetSQL({"select * from A_fispoints where competitorid=" + std::to_string(id) + " and listid=2800"});
    q.Open();
    q.Insert();
    q.FieldByName("listid").SetAsInteger(2800);
    q.FieldByName("competitorid").SetAsInteger(id);
    q.FieldByName("d1_fispointsstr").SetAsString("1.00");
    q.Post();
  }
  q.Close();
  // This click turns "better than base list" off again; "without top 30" stays checked but filters
  // nothing on its own.
  QTest::mouseClick(w->mieux_quebase, Qt::LeftButton);
  Type(w->filnat, "");
  Leave(w->filnat);
  Type(w->maxan, "");
  Leave(w->maxan);  // all 168 rows again
  ASSERT_EQ(w->count->text(), "168");
  w->exportto(QString::fromStdString(path));
  const std::string text = PdfText(path);
  EXPECT_EQ(Count(text, "Runner"), 160);
  // pdftotext ends each page with a form feed, so counting them gives the number of pages.
  const int pages = Count(text, "\f");
  ASSERT_GE(pages, 3);
  for (int p = 1; p <= pages; ++p)
    EXPECT_EQ(Count(text, "page " + std::to_string(p) + " of " + std::to_string(pages)), p == pages ? 2 : 1) << p;
  EXPECT_EQ(Count(text, "Number of competitors 168"), 1);
  EXPECT_NE(text.find("700100"), std::string::npos);
}
