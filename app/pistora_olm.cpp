// The program: creates every window in its fixed order and runs the event loop.
#include <cstdio>
#include <cstring>

#include "NmbCursorApi.h"
#include "NmbStatementApi.h"
#include "olmerror.h"
#include "olmfolders.h"
#include "olmstate.h"
#include "ubase.h"
#include "ucreafic.h"
#include "udetcompet.h"
#include "udown.h"
#include "uload.h"
#include "uloadlogic.h"
#include "umain.h"
#include "umainlogic.h"
#include "upoints.h"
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
  olm::Tfrmpoints frmpoints;
  olm::TFrmdetcompet Frmdetcompet;
  olm::TFrmdown Frmdown;
  olm::Tfrmload frmload(state);
  olm::Tfrmstat frmstat;
  olm::Tfrmvsbase frmvsbase;
  frmmain.frmpoints = &frmpoints;
  frmmain.frmstat = &frmstat;
  frmmain.frmvsbase = &frmvsbase;
  frmmain.Frmdown = &Frmdown;
  frmmain.frmload = &frmload;
  frmmain.Frmdetcompet = &Frmdetcompet;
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

// `pistora --import FILE`: the import of the import window, without one.
int RunImport(const std::string& file) {
  olm::TOlmState state;
  olm::TOlmMainLogic logic(state);
  try {
    logic.startup(olm::basedirect());
  } catch (const olm::EOlmProfile& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    // A sector that failed to set up fails again when the import needs it.
  }
  int rc = 0;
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
    rc = 1;
  }
  return rc;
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
