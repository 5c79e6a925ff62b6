// The band report writer: a list written to PDF and read back as text with
// pdftotext, its rows, page numbers, variables and clipped columns; the
// page break before the summary; the rows of a data set; the preview's
// "Save as PDF".
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QPrintPreviewDialog>
#include <QRegularExpression>
#include <QTimer>
#include <QToolBar>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "NmbDataSet.h"
#include "OlmTestApp.h"
#include "TempDir.h"
#include "olmerror.h"
#include "olmreport.h"

using namespace olm;

// Readable QString values in failure messages.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using olmtest::App;

namespace {

// Rows held in memory: each row maps field names to texts.
class TVectorRows : public TOlmReportRows {
 public:
  std::vector<QMap<QString, QString>> rows;
  bool first() override {
    at_ = 0;
    return at_ < rows.size();
  }
  bool next() override { return ++at_ < rows.size(); }
  std::optional<QString> field(const QString& name) override {
    const auto it = rows.at(at_).find(name);
    if (it == rows.at(at_).end()) return std::nullopt;
    return *it;
  }

 private:
  size_t at_ = 0;
};

// The output of `command`, or an empty string when it fails.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return ::pclose(p) == 0 ? out : std::string();
}

// The text lines of each page of a PDF, as pdftotext lays them out.
std::vector<QStringList> Pages(const QString& pdf) {
  const QString text = QString::fromStdString(Output("pdftotext -layout '" + pdf.toStdString() + "' -"));
  std::vector<QStringList> pages;
  QStringList split = text.split(QLatin1Char('\f'));
  if (!split.isEmpty() && split.back().trimmed().isEmpty()) split.removeLast();
  for (const QString& page : split) {
    QStringList lines;
    for (const QString& l : page.split(QLatin1Char('\n')))
      if (!l.trimmed().isEmpty()) lines << l.trimmed().replace(QRegularExpression("\\s{2,}"), "  ");
    pages.push_back(lines);
  }
  return pages;
}

// The points list's layout: a title, column captions, one line per
// competitor with the points right-aligned, the count and the page number.
TOlmReport ListReport() {
  using E = TOlmReportElement;
  TOlmReport r;
  r.layout.setMargins(QMarginsF(10, 10, 5, 10));
  r.pageheader.height = 16;
  r.pageheader.elements = {
      E::maketext(0, 0, 130, 7, "FIS points list [listname]", Qt::AlignLeft, true, 12),
      E::maketext(130, 0, 0, 7, "[date] [time]", Qt::AlignRight),
      E::maketext(0, 9, 25, 5, "Fiscode", Qt::AlignLeft, true),
      E::maketext(25, 9, 70, 5, "Name", Qt::AlignLeft, true),
      E::maketext(95, 9, 20, 5, "Nation", Qt::AlignLeft, true),
      E::maketext(115, 9, 30, 5, "Points", Qt::AlignRight, true),
      E::makerule(15),
  };
  r.detail.height = 5;
  r.detail.elements = {
      E::maketext(0, 0, 25, 5, "[Fiscode]"),
      E::maketext(25, 0, 70, 5, "[Lastname] [Firstname]"),
      E::maketext(95, 0, 20, 5, "[Nation]"),
      E::maketext(115, 0, 30, 5, "[Points]", Qt::AlignRight),
  };
  r.summary.height = 12;
  r.summary.elements = {E::makerule(2), E::maketext(0, 4, 0, 6, "Number of competitors [nombre]", Qt::AlignLeft, true)};
  r.pagefooter.height = 8;
  r.pagefooter.elements = {E::makerule(1), E::maketext(0, 2, 0, 6, "page [page] of [totalpages]", Qt::AlignRight)};
  r.setdatetime(QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9)));
  return r;
}

struct TCompetitor {
  QString fiscode, lastname, firstname, nation, points;
};

// `n` competitors with accented names holding a comma; the fifth has a
// name far wider than its column.
std::vector<TCompetitor> Competitors(int n) {
  std::vector<TCompetitor> out;
  for (int i = 0; i < n; ++i) {
    TCompetitor c{QString::number(500000 + i), QString("Çelik-Dürr%1").arg(i), "Zoë, Anaïs", i % 2 ? "SUI" : "FRA",
                  QString::number(i * 7.25, 'f', 2)};
    if (i == 4) c.lastname = QString("Ölmez-Grandjean-de-la-Montagne-Saint-Bernard-Wüthrich%1").arg(i);
    out.push_back(c);
  }
  return out;
}

TVectorRows RowsOf(const std::vector<TCompetitor>& cs) {
  TVectorRows rows;
  for (const TCompetitor& c : cs)
    rows.rows.push_back({{"Fiscode", c.fiscode},
                         {"Lastname", c.lastname},
                         {"Firstname", c.firstname},
                         {"Nation", c.nation},
                         {"Points", c.points}});
  return rows;
}

// The report variables of the list, counting `n` competitors.
std::function<QString(const QString&)> ListVariables(int n) {
  return [n](const QString& name) -> QString {
    if (name == "listname") return "2526 Alpine";
    if (name == "nombre") return QString::number(n);
    return QString();
  };
}

// A competitor's line: code, name, nation, points. A name cut to its
// column may come a single blank before the nation.
const QRegularExpression kRowLine("^(\\d{6})  (.+?) {1,2}([A-Z]{3})  (\\d+\\.\\d\\d)$");

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override { App(); }
  nmbtest::TempDir dir;
};

TEST_F(ReportTest, ListsEveryRowInOrderOnNumberedPages) {
  const auto competitors = Competitors(150);
  TVectorRows rows = RowsOf(competitors);
  TOlmReport report = ListReport();
  report.variable = ListVariables(150);
  const QString pdf = QString::fromStdString(dir / "list.pdf");
  QString error;
  ASSERT_TRUE(report.writepdf(pdf, rows, &error)) << error.toStdString();

  const auto pages = Pages(pdf);
  const int total = static_cast<int>(pages.size());
  ASSERT_GT(total, 2);
  std::vector<QStringList> found;  // the competitors' lines, in order
  int summaries = 0;
  for (int p = 0; p < total; ++p) {
    const QStringList& lines = pages[p];
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], "FIS points list 2526 Alpine  05.03.2026 14:07:09") << "page " << p + 1;
    EXPECT_EQ(lines[1], "Fiscode  Name  Nation  Points");
    EXPECT_EQ(lines.back(), QString("page %1 of %2").arg(p + 1).arg(total));
    for (const QString& l : lines) {
      if (const auto m = kRowLine.match(l); m.hasMatch()) {
        found.push_back(m.capturedTexts().mid(1));
        EXPECT_EQ(summaries, 0) << "a row after the summary: " << l.toStdString();
      }
      if (l.startsWith("Number of competitors")) {
        EXPECT_EQ(l, "Number of competitors 150");
        EXPECT_EQ(p, total - 1);
        ++summaries;
      }
    }
  }
  EXPECT_EQ(summaries, 1);
  ASSERT_EQ(found.size(), competitors.size());
  for (size_t i = 0; i < found.size(); ++i) {
    const TCompetitor& c = competitors[i];
    const QString name = c.lastname + " " + c.firstname;
    EXPECT_EQ(found[i][0], c.fiscode);
    EXPECT_EQ(found[i][2], c.nation);
    EXPECT_EQ(found[i][3], c.points);
    if (i == 4) {
      // Cut to its column: the nation next to it is still whole.
      EXPECT_TRUE(name.startsWith(found[i][1]) && found[i][1].size() < name.size() && found[i][1].size() > 20)
          << found[i][1].toStdString();
    } else {
      EXPECT_EQ(found[i][1], name);
    }
  }
}

// The words of page 1 with their boxes, as pdftotext -bbox finds them.
struct TWord {
  QString text;
  double xmin, xmax, ymin;
};

std::vector<TWord> Words(const QString& pdf) {
  const QString html = QString::fromStdString(Output("pdftotext -bbox -f 1 -l 1 '" + pdf.toStdString() + "' -"));
  static const QRegularExpression word(
      "<word xMin=\"([\\d.]+)\" yMin=\"([\\d.]+)\" xMax=\"([\\d.]+)\" yMax=\"[\\d.]+\">([^<]*)</word>");
  std::vector<TWord> out;
  for (auto it = word.globalMatch(html); it.hasNext();) {
    const auto m = it.next();
    out.push_back({m.captured(4), m.captured(1).toDouble(), m.captured(3).toDouble(), m.captured(2).toDouble()});
  }
  return out;
}

TEST_F(ReportTest, RightAlignsNumbersAndKeepsLongTextInItsColumn) {
  TVectorRows rows = RowsOf(Competitors(20));
  TOlmReport report = ListReport();
  report.variable = ListVariables(20);
  const QString pdf = QString::fromStdString(dir / "columns.pdf");
  ASSERT_TRUE(report.writepdf(pdf, rows));
  const auto words = Words(pdf);
  ASSERT_FALSE(words.empty());

  // The column edges in points: left margin 10 mm, the name column ends at
  // 95 mm, the points column at 145 mm; texts keep 0.5 mm from the edges.
  const double mm = 72 / 25.4;
  const double nameright = (10 + 95 - 0.5) * mm, pointsright = (10 + 145 - 0.5) * mm;
  static const QRegularExpression number("^\\d+\\.\\d\\d$");
  int numbers = 0;
  double longnameright = 0;
  for (const TWord& w : words) {
    if (number.match(w.text).hasMatch()) {
      ++numbers;
      EXPECT_NEAR(w.xmax, pointsright, 1.0) << w.text.toStdString();
    }
    if (w.text.startsWith(QString::fromUtf8("Ölmez"))) longnameright = w.xmax;
  }
  EXPECT_EQ(numbers, 20);
  EXPECT_GT(longnameright, 0);
  EXPECT_LE(longnameright, nameright);
}

// Where the summary goes: after the rows when it fits, else on a page of
// its own with the header and footer. The rows a page holds are counted on
// a longer list.
TEST_F(ReportTest, SummaryFollowsTheRowsOrTakesANewPage) {
  TOlmReport report = ListReport();
  int perpage = 0;
  {
    TVectorRows rows = RowsOf(Competitors(100));
    report.variable = ListVariables(100);
    const QString pdf = QString::fromStdString(dir / "count.pdf");
    ASSERT_TRUE(report.writepdf(pdf, rows));
    const auto pages = Pages(pdf);
    for (const QString& l : pages.at(0)) perpage += kRowLine.match(l).hasMatch();
  }
  ASSERT_GT(perpage, 10);

  const struct {
    int rows;
    int pages;
  } cases[] = {{0, 1}, {perpage - 2, 1}, {perpage, 2}, {perpage + 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    TVectorRows rows = RowsOf(Competitors(c.rows));
    report.variable = ListVariables(c.rows);
    const QString pdf = QString::fromStdString(dir / ("summary" + std::to_string(c.rows) + ".pdf"));
    ASSERT_TRUE(report.writepdf(pdf, rows));
    const auto pages = Pages(pdf);
    ASSERT_EQ(static_cast<int>(pages.size()), c.pages);
    const QStringList& last = pages.back();
    ASSERT_GE(last.size(), 4);
    EXPECT_TRUE(last[0].startsWith("FIS points list"));
    EXPECT_EQ(last[last.size() - 2], QString("Number of competitors %1").arg(c.rows));
    EXPECT_EQ(last.back(), QString("page %1 of %1").arg(c.pages));
  }
}

// References: built-in variables, fields of the current row before the
// report's variables, and names no one knows printed as written.
TEST_F(ReportTest, ResolvesReferences) {
  const struct {
    bool detail;
    const char* text;
    const char* expected;
  } cases[] = {
      {false, "p[page]/[totalpages] on [date] at [time]", "p1/1 on 05.03.2026 at 14:07:09"},
      {false, "season [season], nation [Nation]", "season 2526, nation NAT"},
      {false, "[nobody] [unclosed", "[nobody] [unclosed"},
      {true, "[Nation]-[season]-[ Lastname ]", "SUI-2526-Dürr"},
      {true, "no [nobody]", "no [nobody]"},
  };
  TOlmReport report;
  report.setdatetime(QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9)));
  report.variable = [](const QString& name) -> QString {
    if (name == "season") return "2526";
    if (name == "Nation") return "NAT";
    return QString();
  };
  double y[2] = {0, 0};
  for (const auto& c : cases) {
    TOlmReportBand& band = c.detail ? report.detail : report.pageheader;
    double& at = y[c.detail];
    band.elements.push_back(TOlmReportElement::maketext(0, at, 0, 6, QString::fromUtf8(c.text)));
    at += 8;
    band.height = at;
  }
  TVectorRows rows;
  rows.rows = {{{"Nation", "SUI"}, {"Lastname", "Dürr"}}};
  const QString pdf = QString::fromStdString(dir / "refs.pdf");
  ASSERT_TRUE(report.writepdf(pdf, rows));
  const auto pages = Pages(pdf);
  ASSERT_EQ(pages.size(), 1u);
  for (const auto& c : cases) EXPECT_TRUE(pages[0].contains(QString::fromUtf8(c.expected))) << c.expected;
}

TEST_F(ReportTest, WritePdfFailsWithoutLeavingAFile) {
  TVectorRows rows = RowsOf(Competitors(3));
  const QString pdf = QString::fromStdString(dir / "missing/list.pdf");
  QString error;
  EXPECT_FALSE(ListReport().writepdf(pdf, rows, &error));
  EXPECT_TRUE(error.contains(pdf)) << error.toStdString();

  // A row source that fails half-way leaves no half-written file.
  struct TFailing : TVectorRows {
    bool next() override { throw std::runtime_error("the list is gone"); }
  } failing;
  failing.rows = RowsOf(Competitors(3)).rows;
  const QString broken = QString::fromStdString(dir / "broken.pdf");
  error.clear();
  EXPECT_FALSE(ListReport().writepdf(broken, failing, &error));
  EXPECT_TRUE(error.contains("the list is gone")) << error.toStdString();
  EXPECT_FALSE(QFile::exists(broken));
}

// The rows of a query of a directory database; the record that was current
// before the report is current again afterwards.
TEST_F(ReportTest, PrintsTheRowsOfADataSet) {
  using namespace nmb::components;
  auto exec = [&](const std::string& sql) {
    TNmbQuery q;
    q.SetDatabaseName(dir.Path());
    q.SetText(sql);
    q.ExecSQL();
  };
  exec(
      "create table C(Fiscode integer not null, Lastname char(30), Firstname char(30), Nation char(3), "
      "Points float)");
  exec("insert into C values (500001, 'Brändli', 'Zoë, Anaïs', 'SUI', 12.5)");
  exec("insert into C values (500002, 'Øvergård', 'Åse', 'NOR', 7)");
  exec("insert into C values (500003, 'Noël', NULL, 'FRA', 133.25)");
  TNmbQuery q;
  q.SetDatabaseName(dir.Path());
  q.SetText("select * from C order by Fiscode");
  q.Open();
  q.Next();
  const std::string current = q.FieldByName("Lastname").AsString();

  TOlmReport report = ListReport();
  report.variable = ListVariables(3);
  const QString pdf = QString::fromStdString(dir / "dataset.pdf");
  {
    TOlmDataSetRows rows(q);
    ASSERT_TRUE(report.writepdf(pdf, rows));
  }
  EXPECT_EQ(q.FieldByName("Lastname").AsString(), current);
  EXPECT_FALSE(q.ControlsDisabled());

  const auto pages = Pages(pdf);
  QStringList lines;
  for (const QString& l : pages.at(0))
    if (l.startsWith("5000")) lines << l;
  EXPECT_EQ(lines, QStringList({"500001  Brändli Zoë, Anaïs  SUI  12.5", "500002  Øvergård Åse  NOR  7",
                                "500003  Noël  FRA  133.25"}));
}

// The preview paints the report and its "Save as PDF" writes the file the
// file question names.
TEST_F(ReportTest, PreviewSavesAsPdf) {
  TVectorRows rows = RowsOf(Competitors(5));
  TOlmReport report = ListReport();
  report.variable = ListVariables(5);
  const QString chosen = QString::fromStdString(dir / "saved");
  report.askpdfpath = [&](QWidget*) { return chosen; };
  bool saved = false;
  QElapsedTimer clock;
  clock.start();
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QPrintPreviewDialog*>(QApplication::activeModalWidget());
    if (!dialog) {
      if (clock.elapsed() > 10000) poll.stop();
      return;
    }
    poll.stop();
    for (QAction* a : dialog->findChild<QToolBar*>()->actions())
      if (a->text() == "Save as PDF") {
        a->trigger();
        saved = true;
      }
    dialog->reject();
  });
  poll.start(20);
  report.preview(nullptr, rows);
  ASSERT_TRUE(saved) << "no dialog with a \"Save as PDF\" action";
  const auto pages = Pages(chosen + ".pdf");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].contains("Number of competitors 5"));
}

}  // namespace
