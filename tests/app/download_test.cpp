// The list download against a local HTTPS server: the names and seasons,
// the transfer's checks, and `pistora --download`.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "ListServer.h"
#include "NmbDataSet.h"
#include "OlmArchives.h"
#include "TempDir.h"
#include "udownlogic.h"
#include "uloadlogic.h"
#include "umainlogic.h"

using namespace olm;
using namespace olmtest;
using nmbtest::TempDir;
namespace fs = std::filesystem;

namespace {

// Before June the newest season offered is the current year, from June on it is the next one:
// (2025, 5) starts at 2025 and (2025, 6) at 2026. The optional third argument caps how many
// seasons come back; without it there are five.
TEST(DownloadNames, SeasonsFollowJune) {
  EXPECT_EQ(olmDownloadSeasons(2025, 5), (std::vector<int>{2025, 2024, 2023, 2022, 2021}));
  EXPECT_EQ(olmDownloadSeasons(2025, 6), (std::vector<int>{2026, 2025, 2024, 2023, 2022}));
  EXPECT_EQ(olmDownloadSeasons(2025, 12, 2), (std::vector<int>{2026, 2025}));
  EXPECT_EQ(olmDownloadSeasons(2026, 1, 1), std::vector<int>{2026});
}

// A name is the sector, "FP", the list number in two digits or "base" for list 0, the season's
// last two digits and "F.zip", so season 2100 gives "00".
TEST(DownloadNames, FileNamesItemsAndAddress) {
  struct {
    std::string sector;
    int list, season;
    const char* name;
  } cases[] = {{"CC", 0, 2024, "CCFPbase24F.zip"},
               {"SB", 12, 2025, "SBFP1225F.zip"},
               {"AL", 7, 2025, "ALFP0725F.zip"},
               {"TM", 1, 2100, "TMFP0100F.zip"}};
  for (const auto& c : cases) EXPECT_EQ(olmListFileName(c.sector, c.list, c.season), c.name);

  std::vector<std::string> items;
  // The items run from the base list, item 0, up to kOlmLastListNumber; 26 items means that number
  // is 25.
  for (int n = 0; n <= kOlmLastListNumber; ++n) items.push_back(olmListItem(n));
  EXPECT_EQ(items.size(), 26u);
  // The picks cover the English ordinal suffixes, where 11 to 13 take "th" but 21 to 23 take "st",
  // "nd" and "rd".
  const std::vector<std::string> some = {items[0],  items[1],  items[2],  items[3],  items[4],  items[11],
                                         items[12], items[13], items[21], items[22], items[23], items[25]};
  EXPECT_EQ(some,
            (std::vector<std::string>{"Base list", "1st list", "2nd list", "3rd list", "4th list", "11th list",
                                      "12th list", "13th list", "21st list", "22nd list", "23rd list", "25th list"}));

  ::unsetenv("PISTORA_LIST_SERVER");
  // With no PISTORA_LIST_SERVER set, the list address is built on the public FIS download server.
  EXPECT_EQ(olmListUrl(olmListServer(), "SBFP1225F.zip"),
            "https://www.fis-ski.com/DB/v2/download/fis-list/SBFP1225F.zip");
  ::setenv("PISTORA_LIST_SERVER", "https://127.0.0.1:8443/", 1);
  // A trailing slash on the configured server is dropped, so joining it to a path gives no double
  // slash.
  EXPECT_EQ(olmListServer(), "https://127.0.0.1:8443");
  ::unsetenv("PISTORA_LIST_SERVER");
}

// One server for the whole suite, over a folder of archives.
class Download : public ::testing::Test {
 protected:
  // The single archive served is the 7th Alpine list of 2025; an 8th list is never written, so
  // asking for it gets a 404.
  static void SetUpTestSuite() {
    files_ = new TempDir;
    fs::create_directories(*files_ / "root");
    WriteZip(*files_ / "root/ALFP0725F.zip", ListMembers(MakeList("AL", 120, 4242, 5), "ALFP0725F/AL0725", {}, true));
    server_ = new TListServer(LIST_SERVER_SCRIPT, files_->Path(), *files_ / "root");
  }
  static void TearDownTestSuite() {
    // The server goes before the folder it serves from.
    delete server_;
    delete files_;
  }
  // HOME points at this test's own folder, and the variables that change the download are cleared
  // so that each test starts from the built-in server, timeout and certificate store.
  void SetUp() override {
    ::setenv("HOME", home.Path().c_str(), 1);
    ::unsetenv("PISTORA_LIST_TIMEOUT");
    ::unsetenv("PISTORA_CA_FILE");
    ::unsetenv("PISTORA_LIST_SERVER");
    logic = std::make_unique<TOlmMainLogic>(state);
    logic->startup(home.Path());
  }
  void TearDown() override { logic.reset(); }

  // The list rows of a sector, read through a connection of the test's own.
  int ListRows(const std::string& sector) {
    // The connection's name is built from the sector, so the count reads the sector's database at
    // state.repdata/<sector> without needing the main logic, which the command-line test resets.
    nmb::components::TNmbDatabase db;
    db.SetDatabaseName("Check" + sector);
    db.SetLocation(state.repdata + "/" + sector);
    db.SetConnected(true);
    nmb::components::TNmbQuery q;
    q.SetDatabaseName("Check" + sector);
    q.SetSQL({"select * from A_listdef"});
    q.Open();
    const int n = q.RecordCount();
    q.Close();
    return n;
  }
  // The names in the download folder.
  std::vector<std::string> Folder() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home / "OLMDATA/DOWNLOAD")) names.push_back(e.path().filename());
    // Sorted, so comparisons do not depend on the order in which the directory lists its entries.
    std::sort(names.begin(), names.end());
    return names;
  }

  static inline TempDir* files_ = nullptr;
  static inline TListServer* server_ = nullptr;
  TempDir home;
  TOlmState state;
  std::unique_ptr<TOlmMainLogic> logic;
};

TEST_F(Download, TransfersAreCheckedBeforeTheTargetIsReplaced) {
  enum TCa { kTestCa, kOtherCa };
  struct TCase {
    const char* path;
    // reason must begin the result's reason; maxbytes, timeout and ca fall back to the normal
    // limits and the test server's own CA.
    const char* reason;  // empty: downloaded
    const char* logged;  // in the kept text of a failed response
    long long maxbytes = kOlmMaxListBytes;
    long timeout = kOlmListTimeout;
    TCa ca = kTestCa;
  };
  const TCase cases[] = {
      {"/DB/v2/download/fis-list/ALFP0725F.zip", "", ""},
      {"/gzip/ALFP0725F.zip", "", ""},
      {"/redirect/4/ALFP0725F.zip", "", ""},  // five redirects in all
      {"/DB/v2/download/fis-list/ALFP0825F.zip", "The server answered HTTP 404", "Not found: ALFP0825F.zip"},
      {"/status/500", "The server answered HTTP 500", "<h1>Error 500</h1>"},
      {"/truncated", "The transfer was cut off", ""},
      {"/big/70000", "The file is too large: more than 65536 bytes", "", 65536},
      {"/gzip/ALFP0725F.zip", "The file is too large: more than 1000 bytes", "", 1000},  // decoded bytes count
      {"/redirect-http/ALFP0725F.zip", "Redirect refused: only https is followed", ""},
      {"/loop/0", "Redirect refused: more than 5 redirects", ""},
      {"/redirect/5/ALFP0725F.zip", "Redirect refused: more than 5 redirects", ""},
      {"/stall", "Timeout: no answer from the server for 2 s", "", kOlmMaxListBytes, 2},
      {"/DB/v2/download/fis-list/ALFP0725F.zip", "The server's certificate is not trusted", "", kOlmMaxListBytes,
       kOlmListTimeout, kOtherCa},
      {"/html", "The file received is not a zip archive", "Please log in"},
  };
  const std::string folder = home / "OLMDATA/DOWNLOAD";
  const std::string target = folder + "/ALFP0725F.zip";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.path + std::string(" ") + c.reason);
    // Each case starts from no download folder. On a failing case a known file is placed at the
    // target first, so the test can check that a failed transfer leaves it untouched.
    fs::remove_all(folder);
    const bool ok = *c.reason == '\0';
    if (!ok) {
      fs::create_directories(folder);
      nmbtest::WriteFile(target, "the earlier file");
    }
    // The options start from the URL and target, and then each case's limits and CA file replace
    // the defaults.
    TOlmDownloadOptions o = olmDownloadOptions(server_->Url() + c.path, target);
    o.cafile = c.ca == kTestCa ? server_->CaFile() : server_->OtherCaFile();
    o.maxbytes = c.maxbytes;
    o.timeout = c.timeout;
    TOlmDownload d;
    long long seen = 0;
    // Only the last received count is kept; on success it must equal the size of the file written.
    d.onprogress = [&](long long received, long long) { seen = received; };
    const TOlmDownloadResult r = d.run(o);

    EXPECT_EQ(r.ok, ok) << r.reason;
    // rfind from position 0 matches only a prefix, and an empty expected reason always matches.
    EXPECT_EQ(r.reason.rfind(c.reason, 0), 0u) << r.reason;
    // An empty expected text is found at position 0, so cases with nothing logged pass this check
    // whatever the text holds.
    EXPECT_NE(r.text.find(c.logged), std::string::npos) << r.text;
    EXPECT_LE(r.text.size(), kOlmFailedTextMax);
    // Exactly one name remains: the new file on success or the earlier file on failure, so any
    // temporary file was removed or renamed.
    EXPECT_EQ(Folder(), std::vector<std::string>{"ALFP0725F.zip"});  // no temporary file left
    if (ok) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(nmbtest::ReadFile(target), nmbtest::ReadFile(*files_ / "root/ALFP0725F.zip"));
      EXPECT_EQ(seen, static_cast<long long>(fs::file_size(target)));
      EXPECT_TRUE(r.text.empty());
    } else {
      EXPECT_EQ(nmbtest::ReadFile(target), "the earlier file");
    }
  }
}

TEST_F(Download, FailedBinaryResponsesAreNotKeptForTheLog) {
  // The truncated response is declared as a zip; being binary, none of its body is kept as text
  // even though the transfer failed.
  TOlmDownloadOptions o = olmDownloadOptions(server_->Url() + "/truncated", home / "OLMDATA/DOWNLOAD/x.zip");
  o.cafile = server_->CaFile();
  const TOlmDownloadResult r = TOlmDownload().run(o);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.contenttype, "application/zip");
  EXPECT_TRUE(r.text.empty());
}

TEST_F(Download, CancelStopsTheTransferAndRemovesTheTemporaryFile) {
  TOlmDownloadOptions o = olmDownloadOptions(server_->Url() + "/stall", home / "OLMDATA/DOWNLOAD/x.zip");
  o.cafile = server_->CaFile();
  TOlmDownload d;
  // Cancel is requested from inside the progress callback as soon as the first bytes of the
  // stalled response arrive.
  d.onprogress = [&](long long received, long long) {
    if (received > 0) d.cancel = true;
  };
  const auto start = std::chrono::steady_clock::now();
  const TOlmDownloadResult r = d.run(o);
  // The run must return within 5 seconds of starting; the case table in the transfer test shows a
  // stalled server otherwise running until its timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.reason, "Download cancelled");
  EXPECT_TRUE(Folder().empty());
}

// The program downloads and imports in one step, or says why not.
TEST_F(Download, CommandLineDownloadsAndImports) {
  // The cases run in this order against one home folder, so the list count after each is
  // cumulative: the usage error and the 404 add no list, then the 7th list adds one.
  struct {
    const char* args;
    int exit;
    const char* said;
    int lists;
  } cases[] = {{"AL 2025", 1, "usage: pistora --download", 0},
               {"AL 2025 8", 1, "The server answered HTTP 404", 0},
               {"AL 2025 7", 0, "Imported ", 1}};
  logic.reset();  // the program opens the databases itself
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The variables are set only for the child process, and stderr is merged into the pipe so that
    // error messages can be matched in the output.
    const std::string command = "HOME=" + home.Path() + " PISTORA_LIST_SERVER=" + server_->Url() +
                                " PISTORA_CA_FILE=" + server_->CaFile() + " " + PISTORA_BINARY + " --download " +
                                c.args + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    const int status = ::pclose(p);
    // An exit status is read only if the process ended normally; otherwise -1 fails the check.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.exit) << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_EQ(ListRows("AL"), c.lists);
  }
}

}  // namespace
