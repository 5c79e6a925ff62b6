#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMenuBar>
#include <cstdlib>

#include "TempDir.h"
#include "olmstate.h"
#include "umain.h"

using namespace olm;

namespace {

QApplication& App() {
  static int argc = 1;
  static char name[] = "mainwindow_test";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = new QApplication(argc, argv);
  return *app;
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
