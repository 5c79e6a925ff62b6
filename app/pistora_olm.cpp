// The program: creates every window in its fixed order and runs the event loop.
#include <QGuiApplication>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "NmbCursorApi.h"
#include "NmbStatementApi.h"
#include "olmerror.h"
#include "olmfolders.h"
#include "olmstate.h"
#include "ubase.h"
#include "ucreafic.h"
#include "udetcompet.h"
#include "udown.h"
#include "udownlogic.h"
#include "uload.h"
#include "uloadlogic.h"
#include "umain.h"
#include "umainlogic.h"
#include "upoints.h"
#include "upointslogic.h"
#include "upointsreport.h"
#include "ustat.h"
#include "uvsbase.h"

namespace {

// Creates the windows, runs the event loop and destroys the windows (with
// the databases they hold) before returning.
int RunWindows(bool startupOnly) {
  olm::TOlmState state;
  olm::Tfrmmain frmmain(state);
  olm::Tfrmbase frmbase;
  olm::TFrmcreafic Frmcreafic;
  olm::Tfrmpoints frmpoints(state);
  olm::TFrmdetcompet Frmdetcompet(state);
  olm::TFrmdown Frmdown;
  olm::Tfrmload frmload(state);
  olm::Tfrmstat frmstat(state);
  olm::Tfrmvsbase frmvsbase;
  frmmain.frmpoints = &frmpoints;
  frmpoints.Frmdetcompet = &Frmdetcompet;
  frmpoints.frmstat = &frmstat;
  frmmain.frmstat = &frmstat;
  frmmain.frmvsbase = &frmvsbase;
  frmmain.Frmdown = &Frmdown;
  Frmdown.frmload = &frmload;
  frmmain.frmload = &frmload;
  frmmain.Frmdetcompet = &Frmdetcompet;
  Frmdetcompet.points = &frmpoints.competitor();
  frmstat.Pistorae = &frmmain.logic().Pistorae();
  int startupStatus = 0;
  if (startupOnly) {
    frmmain.onstartupdone = [&](bool ok) {
      startupStatus = ok ? 0 : 1;
      QCoreApplication::exit(startupStatus);
    };
  }
  frmmain.show();
  return QApplication::exec();
}

// Progress of a headless import on standard error: a line each time the
// activity changes or another tenth of its lines is done.
class TConsoleImportView : public olm::TOlmImportView {
 public:
  void status(const std::string& activity, int total, int processed) override {
    if (activity.empty()) return;
    const int tenth = total > 0 ? processed * 10 / total : 0;
    if (activity == activity_ && tenth == tenth_) return;
    activity_ = activity;
    tenth_ = tenth;
    std::fprintf(stderr, "%s: %d of %d lines\n", activity.c_str(), processed, total);
  }
  void log(const std::string& message) override { std::fprintf(stderr, "%s\n", message.c_str()); }

 private:
  std::string activity_;
  int tenth_ = -1;
};

// Imports `file` into the database of the archive's sector and prints what
// was written. Returns the exit code.
int ImportFile(olm::TOlmState& state, olm::TOlmMainLogic& logic, const std::string& file) {
  try {
    olm::TOlmImport import(state, "Pistorae", [&](const std::string& code) { logic.changesector(code); });
    TConsoleImportView view;
    const olm::TOlmImportResult r = import.run(file, view);
    std::printf(
        "Imported %s into %s: %d list, %d competitor and %d points rows written; %zu lines skipped, %zu "
        "values stored as NULL\n",
        file.c_str(), r.sector.c_str(), r.lists, r.competitors, r.points, r.skipped.size(), r.nulled.size());
    for (const std::string& w : r.skipped) std::printf("skipped %s\n", w.c_str());
    for (const std::string& w : r.nulled) std::printf("NULL stored %s\n", w.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

// The program's start-up without a window. False, with the message on
// standard error, when the profile folder cannot be used.
bool StartHeadless(olm::TOlmMainLogic& logic) {
  try {
    logic.startup(olm::basedirect());
  } catch (const olm::EOlmProfile& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return false;
  } catch (const std::exception& e) {
    // A sector that failed to set up fails again when it is used.
  }
  return true;
}

// `pistora --import FILE`: the import of the import window, without one.
int RunImport(const std::string& file) {
  olm::TOlmState state;
  olm::TOlmMainLogic logic(state);
  if (!StartHeadless(logic)) return 1;
  return ImportFile(state, logic, file);
}

// `pistora --download SECTOR SEASON LIST`: the download window's download
// and import in one step, the progress on standard error.
int RunDownload(int argc, char** argv, int at) {
  const char* usage = "usage: pistora --download SECTOR SEASON LIST (LIST 0: the base list)\n";
  if (at + 3 >= argc) {
    std::fputs(usage, stderr);
    return 1;
  }
  const std::string sector = argv[at + 1];
  const std::optional<int32_t> season = olm::olmCleanInt(argv[at + 2]);
  const std::optional<int32_t> list = olm::olmCleanInt(argv[at + 3]);
  if (!olm::olmIsSector(sector) || !season || *season < 1000 || *season > 9999 || !list || *list < 0 || *list > 99) {
    std::fputs(usage, stderr);
    return 1;
  }
  olm::TOlmState state;
  olm::TOlmMainLogic logic(state);
  if (!StartHeadless(logic)) return 1;
  const std::string filename = olm::olmListFileName(sector, *list, *season);
  const std::string url = olm::olmListUrl(olm::olmListServer(), filename);
  std::string target;
  try {
    target = olm::olmDownloadFolder(olm::basedirect()) + "/" + filename;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "Downloading %s from %s\n", filename.c_str(), url.c_str());
  olm::TOlmDownload download;
  // A line for each tenth, or each MiB when the size is not announced.
  long long step = -1;
  download.onprogress = [&](long long received, long long total) {
    if (received == 0) return;
    const long long now = total > 0 ? received * 10 / total : received >> 20;
    if (now == step) return;
    step = now;
    if (total > 0)
      std::fprintf(stderr, "Downloading: %lld of %lld bytes\n", received, total);
    else
      std::fprintf(stderr, "Downloading: %lld bytes\n", received);
  };
  const olm::TOlmDownloadResult r = download.run(olm::olmDownloadOptions(url, target));
  if (!r.ok) {
    std::fprintf(stderr, "%s\n", r.reason.c_str());
    if (!r.text.empty()) std::fprintf(stderr, "The server sent:\n%s\n", r.text.c_str());
    return 1;
  }
  std::fprintf(stderr, "%s downloaded (%lld bytes)\n", filename.c_str(), r.bytes);
  return ImportFile(state, logic, target);
}

// `pistora --export-list FISID --sector CODE [filters] (--csv FILE | --pdf
// FILE)`: the points list as the window would show it, written to a file.
int RunExportList(int argc, char** argv, int at) {
  const char* usage =
      "usage: pistora --export-list FISID --sector CODE [--nation CODE] [--gender Ladies|Men] [--from-year Y] "
      "[--to-year Y] [--better-than-base [--without-top-30]] [--sort FIELD] (--csv FILE | --pdf FILE)\n";
  olm::TOlmPointsFilter f;
  std::string csv, pdf;
  const std::optional<int32_t> fisid = at + 1 < argc ? olm::olmCleanInt(argv[at + 1]) : std::nullopt;
  if (!fisid) {
    std::fputs(usage, stderr);
    return 1;
  }
  f.idliste = *fisid;
  f.sector.clear();
  for (int i = at + 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--sector") {
        f.sector = value();
      } else if (a == "--nation") {
        f.nation = value();
        for (char& c : f.nation) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      } else if (a == "--gender") {
        const std::string g = value();
        if (g == "Ladies")
          f.gender = olm::ogLadies;
        else if (g == "Men")
          f.gender = olm::ogMen;
        else if (g != "All")
          throw std::invalid_argument("--gender is Ladies, Men or All");
      } else if (a == "--from-year" || a == "--to-year") {
        const std::optional<int> y = olm::olmNormaliseYear(value());
        if (!y) throw std::invalid_argument(a + " needs a year");
        (a == "--from-year" ? f.minan : f.maxan) = std::to_string(*y);
      } else if (a == "--better-than-base") {
        f.mieux = true;
      } else if (a == "--without-top-30") {
        f.sanstop30 = true;
      } else if (a == "--sort") {
        f.cletri = olm::olmSortKey(value());
        if (f.cletri.empty())
          throw std::invalid_argument("--sort takes LASTNAME, FIRSTNAME, FISCODE or Dn_FISPOINTSSTR / Dn_RANK");
      } else if (a == "--csv") {
        csv = value();
      } else if (a == "--pdf") {
        pdf = value();
      } else {
        throw std::invalid_argument("unknown option " + a);
      }
    } catch (const std::invalid_argument& e) {
      std::fprintf(stderr, "%s\n%s", e.what(), usage);
      return 1;
    }
  }
  if (!olm::olmIsSector(f.sector) || csv.empty() == pdf.empty()) {
    std::fputs(usage, stderr);
    return 1;
  }
  f.sanstop30 = f.sanstop30 && f.sector == "AL";
  olm::TOlmState state;
  olm::TOlmMainLogic logic(state);
  if (!StartHeadless(logic)) return 1;
  try {
    logic.changesector(f.sector);
    nmb::components::TNmbQuery list;
    list.SetDatabaseName("Pistorae");
    list.SetSQL({"select * from A_listdef", "where fisid=" + std::to_string(f.idliste)});
    list.Open();
    if (list.IsEmpty())
      throw std::runtime_error("There is no list " + std::to_string(f.idliste) + " in " + f.sector + ".");
    f.baselist = list.FieldByName("listnumber").AsInteger() == 0;
    const std::string listname = list.FieldByName("listname").AsString();
    list.Close();
    nmb::components::TNmbQuery q;
    q.SetDatabaseName("Pistorae");
    q.SetSQL(olm::olmPointsSql(f));
    q.Open();
    if (!csv.empty()) {
      olm::olmWriteCsv(q, olm::olmPointsColumns(f.sector), olm::olmPointsCaptions(f.sector), csv);
    } else {
      olm::olmPointsPdf(q, f, listname, pdf);
    }
    std::printf("%d rows written to %s\n", q.RecordCount(), (csv.empty() ? pdf : csv).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool startupOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("pistora %s\n", olm::kVersionText);
      return 0;
    }
    if (std::strcmp(argv[i], "--startup-only") == 0) startupOnly = true;  // run the start-up, then exit
    if (std::strcmp(argv[i], "--import") == 0) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "usage: pistora --import FILE.zip|FILE.csv\n");
        return 1;
      }
      const int rc = RunImport(argv[i + 1]);
      nmb::NmbStmtShutdown();
      nmb::NmbCursorShutdown();
      return rc;
    }
    if (std::strcmp(argv[i], "--download") == 0) {
      const int rc = RunDownload(argc, argv, i);
      nmb::NmbStmtShutdown();
      nmb::NmbCursorShutdown();
      return rc;
    }
    if (std::strcmp(argv[i], "--export-list") == 0) {
      // The PDF is drawn with the window system's fonts: no display needed.
      if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
      int rc;
      {
        QGuiApplication app(argc, argv);
        rc = RunExportList(argc, argv, i);
      }
      nmb::NmbStmtShutdown();
      nmb::NmbCursorShutdown();
      return rc;
    }
  }
  olm::TOlmApplication app(argc, argv);
  try {
    olm::basedirect();
  } catch (const olm::EOlmProfile& e) {
    olm::olmShowError(QString::fromUtf8(e.what()));
    return 1;
  }

  int rc = RunWindows(startupOnly);
  // Statements and cursors the windows left behind go before static
  // destruction, while the sessions they refer to still exist.
  nmb::NmbStmtShutdown();
  nmb::NmbCursorShutdown();
  return rc;
}
