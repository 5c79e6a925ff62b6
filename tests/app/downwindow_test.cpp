// The download window over a local HTTPS server, offscreen: its choices, a
// transfer cancelled by "Close", a list downloaded and imported through the
// import window, and "Close" while that import runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QtTest/QTest>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "ListServer.h"
#include "NmbDataSet.h"
#include "OlmArchives.h"
#include "OlmTestApp.h"
#include "TempDir.h"
#include "olmerror.h"
#include "udown.h"
#include "uload.h"
#include "umainlogic.h"

using namespace olm;
namespace fs = std::filesystem;

using olmtest::App;

namespace {

// Events are processed in slices of up to 20 ms until the condition holds or the limit, 20 s by
// default, runs out; the result is the condition's last value.
bool WaitFor(const std::function<bool()>& done, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

QStringList Items(const QComboBox* box) {
  QStringList items;
  for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
  return items;
}

int ListRows(const std::string& repdata, const std::string& sector) {
  nmb::components::TNmbDatabase db;
  db.SetDatabaseName("Check" + sector);
  db.SetLocation(repdata + "/" + sector);
  db.SetConnected(true);
  nmb::components::TNmbQuery q;
  q.SetDatabaseName("Check" + sector);
  q.SetSQL({"select * from A_listdef"});
  q.Open();
  const int n = q.RecordCount();
  q.Close();
  return n;
}

TEST(DownloadWindow, DownloadsImportsAndAsksBeforeInterrupting) {
  // The application object exists before any widget is created.
  App();
  nmbtest::TempDir home, files;
  ::setenv("HOME", home.Path().c_str(), 1);
  fs::create_directories(files / "root");
  // Two lists of the season 2025: the 7th, small, and the 8th, long enough
  // to be interrupted.
  olmtest::WriteZip(files / "root/ALFP0725F.zip",
                    olmtest::ListMembers(olmtest::MakeList("AL", 50, 7007, 1), "ALFP0725F/AL0725", {}, true));
  // The 8th list holds 3000 competitors against the 7th's 50, so its import runs long enough for
  // Close to land during it.
  olmtest::WriteZip(files / "root/ALFP0825F.zip",
                    olmtest::ListMembers(olmtest::MakeList("AL", 3000, 8008, 2), "ALFP0825F/AL0825", {}, true));
  olmtest::TListServer server(LIST_SERVER_SCRIPT, files.Path(), files / "root");
  ::setenv("PISTORA_CA_FILE", server.CaFile().c_str(), 1);
  ::unsetenv("PISTORA_LIST_TIMEOUT");

  TOlmState state;
  TOlmMainLogic logic(state);
  logic.startup(home.Path());
  Tfrmload load(state);
  // The import window moves the main logic to the sector of the list it imports, and its messages
  // are collected instead of shown.
  load.pointsector = [&](const std::string& code) { logic.changesector(code); };
  QStringList informed;
  load.inform = [&](const QString& m, bool) { informed << m; };
  load.logic().pumpinterval = 0;

  TFrmdown down;
  down.frmload = &load;
  // With the date fixed at 31 May, before June, the newest season offered is 2025.
  down.today = [] { return QDate(2025, 5, 31); };
  down.fillseasons();
  EXPECT_EQ(Items(down.season), (QStringList{"2025", "2024", "2023", "2022", "2021"}));
  EXPECT_EQ(down.listno->count(), 26);
  EXPECT_EQ(down.listno->currentText(), "1st list");
  EXPECT_EQ(down.listno->itemText(0), "Base list");
  EXPECT_EQ(down.listno->itemText(25), "25th list");
  down.dsec->setText("AL - Alpine skiing");
  // Item 7 is the 7th list, so together with the AL sector and season 2025 the file asked for is
  // ALFP0725F.zip.
  down.listno->setCurrentIndex(7);
  const std::string folder = home / "OLMDATA/DOWNLOAD";

  // "Close" during a transfer: a server that stalls after the first bytes.
  ::setenv("PISTORA_LIST_SERVER", (server.Url() + "/stall").c_str(), 1);
  down.show();
  QTest::mouseClick(down.selectbutton, Qt::LeftButton);
  // The memo's text is printed if the third panel never reads "9", to show what the window logged
  // instead.
  ASSERT_TRUE(WaitFor([&] { return down.panels[2]->text() == "9"; })) << down.memo->toPlainText().toStdString();
  EXPECT_EQ(down.panels[0]->text(), "Downloading");
  EXPECT_EQ(down.panels[3]->text(), "ALFP0725F.zip");
  // Close during a transfer hides the window and stops the download without asking; nothing is
  // left in the download folder.
  QTest::mouseClick(down.closebutton, Qt::LeftButton);
  EXPECT_FALSE(down.isVisible());
  EXPECT_FALSE(down.downloading());
  EXPECT_TRUE(down.memo->toPlainText().endsWith("Download cancelled")) << down.memo->toPlainText().toStdString();
  EXPECT_TRUE(fs::is_empty(folder));

  // "Select": downloaded, then imported with the import's messages here.
  ::setenv("PISTORA_LIST_SERVER", server.Url().c_str(), 1);
  down.memo->clear();
  down.show();
  QTest::mouseClick(down.selectbutton, Qt::LeftButton);
  // The select button is enabled again only once both the download and the import have ended.
  ASSERT_TRUE(WaitFor([&] { return !down.downloading() && !down.importing() && down.selectbutton->isEnabled(); }));
  const QString log = down.memo->toPlainText();
  EXPECT_TRUE(log.startsWith("Downloading ALFP0725F.zip from " + QString::fromStdString(server.Url()) +
                             "/DB/v2/download/fis-list/ALFP0725F.zip\n"))
      << log.toStdString();
  EXPECT_TRUE(log.contains("7th FIS points list 2024/25")) << log.toStdString();
  EXPECT_TRUE(log.endsWith("Your database has been updated")) << log.toStdString();
  // Only the import's final message reaches the import window's inform hook.
  EXPECT_EQ(informed, QStringList{"Your database has been updated"});
  EXPECT_EQ(ListRows(state.repdata, "AL"), 1);
  EXPECT_TRUE(down.progresslabel->text().isEmpty());

  // "Close" while the import of the 8th list runs: asked, agreed, stopped.
  down.listno->setCurrentIndex(8);
  int asked = 0;
  QString during;
  // Counts the questions, records the first panel's text at the moment of asking, and agrees to
  // the interruption.
  down.confirminterrupt = [&] {
    ++asked;
    during = down.panels[0]->text();
    return true;
  };
  QTimer poll;
  poll.setInterval(5);
  // Polls every 5 ms and clicks Close once, when the import is running and the third panel's
  // number has passed 100, stopping the timer first so there is only one click.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (down.importing() && down.panels[2]->text().toInt() > 100) {
      poll.stop();
      QTest::mouseClick(down.closebutton, Qt::LeftButton);
    }
  });
  poll.start();
  informed.clear();
  QTest::mouseClick(down.selectbutton, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !down.isVisible(); })) << down.memo->toPlainText().toStdString();
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(during.isEmpty());
  EXPECT_TRUE(load.logic().termine);
  EXPECT_EQ(informed, QStringList{"Update process has been interrupted by user"});
  EXPECT_TRUE(down.memo->toPlainText().endsWith("Update process has been interrupted by user"));
  // The downloaded archive is still complete, the same size as the served file: only the import
  // was stopped.
  EXPECT_EQ(fs::file_size(folder + "/ALFP0825F.zip"), fs::file_size(files / "root/ALFP0825F.zip"));
}

}  // namespace
