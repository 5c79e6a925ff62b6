#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMenuBar>
#include <QMessageBox>
#include <QTextDocument>
#include <QTimer>
#include <QtTest/QTest>
#include <cstdlib>
#include <functional>
#include <ostream>

#include "NmbDataSet.h"
#include "OlmArchives.h"
#include "OlmLists.h"
#include "OlmTestApp.h"
#include "TempDir.h"
#include "olmerror.h"
#include "olmstate.h"
#include "uload.h"
#include "umain.h"
#include "upoints.h"
#include "ustat.h"
#include "uvsbase.h"

using namespace olm;
using nmbtest::AddList;

// Readable QString values in failure messages.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using olmtest::App;

namespace {

// Shows `w` on a fresh home folder and waits until its start-up is done.
// Returns whether the start-up succeeded.
bool ShowAndStart(Tfrmmain& w, const nmbtest::TempDir& home) {
  ::setenv("HOME", home.Path().c_str(), 1);
  bool done = false, ok = false;
  w.onstartupdone = [&](bool success) {
    done = true;
    ok = success;
  };
  w.show();
  QElapsedTimer t;
  t.start();
  while (!done && t.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 50);
  w.onstartupdone = nullptr;
  return done && ok;
}

// What a label shows: its text as rendered, not as written.
QString Shown(const QLabel* label) {
  const bool rich = label->textFormat() == Qt::RichText ||
                    (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
  if (!rich) return label->text();
  QTextDocument doc;
  doc.setHtml(label->text());
  return doc.toPlainText();
}

// The message boxes `action` opened, each closed with OK as soon as it shows.
struct TBoxSeen {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
};
std::vector<TBoxSeen> BoxesOf(const std::function<void()>& action) {
  std::vector<TBoxSeen> seen;
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    seen.push_back({box->windowTitle(), box->text(), box->icon()});
    box->done(QMessageBox::Ok);
  });
  poll.start();
  action();
  poll.stop();
  return seen;
}

}  // namespace

QStringList Column(QAbstractItemModel* m, int col) {
  QStringList out;
  for (int r = 0; r < m->rowCount(); ++r) out << m->index(r, col).data().toString();
  return out;
}

TEST(MainWindow, ElementsStartupAndSectorChoice) {
  App();
  nmbtest::TempDir home;
  TOlmState state;
  Tfrmmain w(state);
  EXPECT_EQ(w.windowTitle(), "OLM - PISTORA");
  ASSERT_EQ(w.selsec->count(), 8);
  EXPECT_EQ(w.selsec->itemText(0), "AL - Alpine skiing");
  EXPECT_EQ(w.selsec->itemText(7), "GS - Grass Ski");
  EXPECT_EQ(w.selsec->currentIndex(), -1);
  QStringList menus;
  for (QAction* a : w.menuBar()->actions()) menus << a->text();
  EXPECT_EQ(menus, (QStringList{"View", "Update FIS Points", "About"}));

  ASSERT_TRUE(ShowAndStart(w, home));
  EXPECT_EQ(w.version->text(), "version 0.9.2");
  EXPECT_TRUE(w.vsbase->isVisible());
  EXPECT_EQ(state.codesec, "AL");
  EXPECT_EQ(state.idliste, 0);
  EXPECT_EQ(state.noliste, 0);
  QApplication::processEvents();
  QAbstractItemModel* m = w.Listegrid->model();
  QStringList headers;
  for (int c = 0; c < m->columnCount(); ++c) headers << m->headerData(c, Qt::Horizontal).toString();
  EXPECT_EQ(headers, (QStringList{"Season", "Nr", "Name", "From", "To"}));
  EXPECT_EQ(m->rowCount(), 0);
  EXPECT_EQ(m->headerData(0, Qt::Horizontal, Qt::TextAlignmentRole).toInt() & Qt::AlignRight, Qt::AlignRight);

  w.selsec->setCurrentIndex(1);  // CC
  EXPECT_EQ(state.codesec, "CC");
  EXPECT_FALSE(w.vsbase->isVisible());
  EXPECT_EQ(w.logic().Pistorae().Location(), home / "OLMDATA/DATA/CC");
  AddList("Pistorae", 2024, 2024, 0, "Base list for season 2024");
  AddList("Pistorae", 2741, 2025, 2, "2nd list");
  AddList("Pistorae", 2742, 2025, 3, "3rd list");
  w.selsec->setCurrentIndex(0);  // AL: none of CC's lists
  EXPECT_TRUE(w.vsbase->isVisible());
  QApplication::processEvents();
  EXPECT_EQ(w.Listegrid->model()->rowCount(), 0);
  w.selsec->setCurrentIndex(1);
  QApplication::processEvents();
  m = w.Listegrid->model();
  EXPECT_EQ(Column(m, 0), (QStringList{"2025", "2025", "2024"}));
  EXPECT_EQ(Column(m, 1), (QStringList{"3", "2", "0"}));
  EXPECT_EQ(state.idliste, 2742);
  EXPECT_EQ(state.noliste, 3);

  if (const char* shot = std::getenv("PISTORA_SCREENSHOT")) w.grab().save(shot);
}

TEST(MainWindow, ChoosingAListFillsTheOtherWindows) {
  App();
  nmbtest::TempDir home;
  TOlmState state;
  Tfrmmain w(state);
  Tfrmpoints points(state);
  Tfrmstat stat(state);
  Tfrmvsbase vsbase;
  w.frmpoints = &points;
  w.frmstat = &stat;
  w.frmvsbase = &vsbase;
  ASSERT_TRUE(ShowAndStart(w, home));
  AddList("Pistorae", 2025, 2025, 0, "Base list for season 2025");
  AddList("Pistorae", 2800, 2026, 1, "1st list");
  w.selsec->setCurrentIndex(0);  // AL again: the rows show
  QApplication::processEvents();
  ASSERT_EQ(w.Listegrid->model()->rowCount(), 2);

  // Double-click the base list (the second row).
  const QRect cell = w.Listegrid->visualRect(w.Listegrid->model()->index(1, 2));
  QTest::mouseClick(w.Listegrid->viewport(), Qt::LeftButton, {}, cell.center());
  QTest::mouseDClick(w.Listegrid->viewport(), Qt::LeftButton, {}, cell.center());
  EXPECT_EQ(state.idliste, 2025);
  EXPECT_EQ(state.noliste, 0);
  EXPECT_EQ(points.labels.pno->text(), "Base");
  EXPECT_EQ(points.labels.pseason->text(), "2025");
  EXPECT_EQ(points.labels.pnom->text(), "Base list for season 2025");
  EXPECT_EQ(stat.labels.pno->text(), "Base");
  EXPECT_EQ(vsbase.listid, 2025);
  EXPECT_EQ(vsbase.season, 2025);
  EXPECT_TRUE(points.isVisible());

  // The comparison takes the selected row without choosing it.
  const QRect first = w.Listegrid->visualRect(w.Listegrid->model()->index(0, 2));
  QTest::mouseClick(w.Listegrid->viewport(), Qt::LeftButton, {}, first.center());
  QTest::mouseClick(w.vsbase, Qt::LeftButton);
  EXPECT_EQ(vsbase.listid, 2800);
  EXPECT_EQ(vsbase.listno, 1);
  EXPECT_TRUE(vsbase.isVisible());
  EXPECT_EQ(state.idliste, 2025);

  // Re-pointing the sector database hides the windows of the old sector.
  w.selsec->setCurrentIndex(1);
  EXPECT_FALSE(points.isVisible());
  EXPECT_FALSE(vsbase.isVisible());
}

// The caption keeps its double spaces on screen, and a click on it (or
// Enter while it has the focus) asks for the program's web page once.
TEST(MainWindow, LinkShowsItsCaptionExactlyAndOpensThePage) {
  App();
  TOlmState state;
  Tfrmmain w(state);
  EXPECT_EQ(Shown(w.link), "Give a look  to the webpage and ensure you  have the latest version (just click here)");
  std::vector<QUrl> opened;
  w.openurl = [&](const QUrl& url) { opened.push_back(url); };
  w.resize(600, 400);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

  QTest::mouseClick(w.link, Qt::LeftButton);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].scheme(), "https");
  EXPECT_FALSE(opened[0].host().isEmpty());
  QTest::keyClick(w.link, Qt::Key_Return);
  EXPECT_EQ(opened.size(), 2u);
  // Pressed on the link but released elsewhere: no click.
  QTest::mousePress(w.link, Qt::LeftButton);
  QTest::mouseRelease(w.link, Qt::LeftButton, {}, QPoint(-5, -5));
  EXPECT_EQ(opened.size(), 2u);
  QTest::mouseClick(w.link, Qt::RightButton);
  EXPECT_EQ(opened.size(), 2u);
}

// Qt appends an application display name to the title of every other window
// on X11 and Wayland ("FIS Points list — OLM - PISTORA"), so the program sets
// none: the display name is then just the application's name.
TEST(MainWindow, NoDisplayNameAddedToWindowTitles) {
  App();
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), QGuiApplication::applicationName());
}

// "About" names the program, the engine and the data folder.
TEST(MainWindow, AboutNamesVersionsAndDataFolder) {
  App();
  nmbtest::TempDir home;
  TOlmState state;
  Tfrmmain w(state);
  ASSERT_TRUE(ShowAndStart(w, home));
  QAction* about = nullptr;
  for (QAction* a : w.menuBar()->actions())
    if (a->text() == "About") about = a;
  ASSERT_NE(about, nullptr);
  std::vector<TBoxSeen> boxes = BoxesOf([&] { about->trigger(); });
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].text.contains("0.9.2")) << boxes[0].text.toStdString();
  EXPECT_TRUE(boxes[0].text.contains("NimbraDB")) << boxes[0].text.toStdString();
  EXPECT_TRUE(boxes[0].text.contains(QString::fromStdString(home / "OLMDATA/DATA"))) << boxes[0].text.toStdString();
}

// The import window over the main window: the file dialog's filter, the
// captions while it runs, the entries it locks, the interruption asked and
// refused, and the main window switched to the archive's sector after it.
TEST(LoadWindow, ImportsLocksAndSwitchesTheSector) {
  App();
  nmbtest::TempDir home;
  TOlmState state;
  Tfrmmain w(state);
  Tfrmload load(state);
  w.frmload = &load;
  ASSERT_TRUE(ShowAndStart(w, home));
  const olmtest::TSyntheticList l = olmtest::MakeList("CC", 300, 4711, 3);
  const std::string path = home / "CC4711.zip";
  olmtest::WriteZip(path, olmtest::ListMembers(l, "CC4711", {}, false));

  QString filter;
  load.choosefile = [&](const QString& f) {
    filter = f;
    return QString::fromStdString(path);
  };
  std::vector<std::pair<QString, bool>> messages;
  load.inform = [&](const QString& m, bool error) { messages.push_back({m, error}); };
  bool answer = false;
  int asked = 0;
  QStringList during;
  load.confirminterrupt = [&] {
    ++asked;
    during << load.values[2]->text()
           << QString::number(w.selsec->isEnabled()) + QString::number(w.loadaction->isEnabled()) +
                  QString::number(w.downaction->isEnabled()) + QString::number(load.selectbutton->isEnabled()) +
                  QString::number(load.exitbutton->isEnabled());
    load.close();  // refused while the import runs
    during << QString::number(load.isVisible());
    return answer;
  };
  load.logic().pumpinterval = 0;

  w.loadaction->trigger();
  ASSERT_TRUE(load.isVisible());
  QTimer::singleShot(0, [&] { load.interruptbutton->click(); });
  QTest::mouseClick(load.selectbutton, Qt::LeftButton);
  EXPECT_EQ(filter, "AL (AL*.zip);;Comma-separated list (*.csv)");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(during, (QStringList{"7th FIS points list 2024/25", "00000", "1"}));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, "Your database has been updated");
  EXPECT_FALSE(messages[0].second);
  EXPECT_EQ(w.selsec->currentText(), "CC - Cross country");
  EXPECT_TRUE(w.selsec->isEnabled());
  EXPECT_TRUE(w.loadaction->isEnabled());
  EXPECT_FALSE(load.panel->isVisible());
  QApplication::processEvents();
  EXPECT_EQ(Column(w.Listegrid->model(), 2), QStringList{"7th FIS points list 2024/25"});

  // Again, and this time the interruption is confirmed.
  answer = true;
  messages.clear();
  QTimer::singleShot(0, [&] { load.interruptbutton->click(); });
  QTest::mouseClick(load.selectbutton, Qt::LeftButton);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, "Update process has been interrupted by user");
  EXPECT_TRUE(load.logic().termine);
  load.close();
  EXPECT_FALSE(load.isVisible());

  // A failed import is reported as an error, and the window can be closed.
  messages.clear();
  nmbtest::WriteFile(path, "<html>Not found</html>");
  load.show();
  QTest::mouseClick(load.selectbutton, Qt::LeftButton);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].second);
  EXPECT_TRUE(messages[0].first.contains("is not a readable list archive")) << messages[0].first.toStdString();
  load.close();
  EXPECT_FALSE(load.isVisible());
}
