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

#include "TempDir.h"
#include "olmerror.h"
#include "olmstate.h"
#include "umain.h"

using namespace olm;

// Readable QString values in failure messages.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// The program's own application object, as the program makes it.
QApplication& App() {
  static int argc = 1;
  static char name[] = "mainwindow_test";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = new TOlmApplication(argc, argv);
  return *app;
}

// Shows `w` on a fresh home folder and waits until its start-up is done.
// Returns whether the start-up succeeded.
bool ShowAndStart(Tfrmmain& w, const nmbtest::TempDir& home) {
  ::setenv("HOME", home.Path().c_str(), 1);
  olmstate() = TOlmState{};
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

TEST(MainWindow, ElementsStartupAndSectorChoice) {
  App();
  nmbtest::TempDir home;
  ::setenv("HOME", home.Path().c_str(), 1);
  olmstate() = TOlmState{};
  Tfrmmain w;
  bool done = false, ok = false;
  w.onstartupdone = [&](bool success) {
    done = true;
    ok = success;
  };
  EXPECT_EQ(w.windowTitle(), "OLM - PISTORA");
  ASSERT_EQ(w.selsec->count(), 8);
  EXPECT_EQ(w.selsec->itemText(0), "AL - Alpine skiing");
  EXPECT_EQ(w.selsec->itemText(7), "GS - Grass Ski");
  EXPECT_EQ(w.selsec->currentIndex(), -1);
  QStringList headers;
  for (int c = 0; c < w.Listegrid->model()->columnCount(); ++c)
    headers << w.Listegrid->model()->headerData(c, Qt::Horizontal).toString();
  EXPECT_EQ(headers, (QStringList{"Season", "Nr", "Name", "From", "To"}));
  QStringList menus;
  for (QAction* a : w.menuBar()->actions()) menus << a->text();
  EXPECT_EQ(menus, (QStringList{"View", "Update FIS Points", "About"}));

  w.show();
  QElapsedTimer t;
  t.start();
  while (!done && t.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 50);
  ASSERT_TRUE(done);
  EXPECT_TRUE(ok);
  EXPECT_EQ(w.version->text(), "version 0.9.2");
  EXPECT_TRUE(w.vsbase->isVisible());
  EXPECT_EQ(olmstate().codesec, "AL");

  w.selsec->setCurrentIndex(1);  // CC
  EXPECT_EQ(olmstate().codesec, "CC");
  EXPECT_FALSE(w.vsbase->isVisible());
  EXPECT_EQ(w.logic().Pistorae().Location(), home / "OLMDATA/DATA/CC");
  w.selsec->setCurrentIndex(0);  // AL
  EXPECT_TRUE(w.vsbase->isVisible());

  if (const char* shot = std::getenv("PISTORA_SCREENSHOT")) w.grab().save(shot);
}

// The caption keeps its double spaces on screen, and a click on it (or
// Enter while it has the focus) asks for the program's web page once.
TEST(MainWindow, LinkShowsItsCaptionExactlyAndOpensThePage) {
  App();
  Tfrmmain w;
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

// Elements whose action is not there yet say so in an information box
// instead of doing nothing.
TEST(MainWindow, ActionsNotAvailableYetSaySo) {
  App();
  nmbtest::TempDir home;
  Tfrmmain w;
  ASSERT_TRUE(ShowAndStart(w, home));
  ASSERT_TRUE(w.vsbase->isVisible());  // AL
  const struct {
    const char* what;
    std::function<void()> action;
  } cases[] = {
      {"comparison button", [&] { QTest::mouseClick(w.vsbase, Qt::LeftButton); }},
      {"double-click in the list grid", [&] { QTest::mouseDClick(w.Listegrid->viewport(), Qt::LeftButton); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TBoxSeen> boxes = BoxesOf(c.action);
    EXPECT_EQ(boxes.size(), 1u);
    if (boxes.empty()) continue;
    EXPECT_EQ(boxes[0].icon, QMessageBox::Information);
    EXPECT_EQ(boxes[0].title, "OLM - PISTORA");
    EXPECT_TRUE(boxes[0].text.contains("not available yet")) << boxes[0].text.toStdString();
  }
  // A single click in the grid only selects; it asks nothing.
  EXPECT_TRUE(BoxesOf([&] { QTest::mouseClick(w.Listegrid->viewport(), Qt::LeftButton); }).empty());
}
