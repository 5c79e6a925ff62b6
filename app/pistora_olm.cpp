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
#include "umain.h"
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
  olm::Tfrmload frmload;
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

}  // namespace

int main(int argc, char** argv) {
  bool startupOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("pistora %s\n", olm::kVersionText);
      return 0;
    }
    if (std::strcmp(argv[i], "--startup-only") == 0) startupOnly = true;  // run the start-up, then exit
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
