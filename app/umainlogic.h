// The main window's logic without the window: the two database components,
// the list of lists, start-up, the sector change, choosing a list and the
// reconnects before a download or an import.
//
// The window owns one TOlmMainLogic and forwards its events to it; tests
// drive it directly. The program's state (TOlmState) is given to it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "NmbDataSet.h"
#include "NmbDatabase.h"
#include "olmstate.h"

namespace olm {

// The list a row of the list of lists names, as the other windows show it.
struct TOlmListChoice {
  int fisid = 0;
  int listnumber = 0;
  int seasoncode = 0;
  std::string pseason;  // the season as decimal text
  std::string pno;      // the list number as decimal text, "Base" for 0
  std::string pnom;     // the list name
};

// The list of lists' SQL text: every list of the sector, newest season
// first and, within a season, the highest list number first.
std::vector<std::string> olmListeSql();

class TOlmMainLogic {
 public:
  explicit TOlmMainLogic(TOlmState& state, nmb::components::TComponent* owner = nullptr);
  ~TOlmMainLogic();

  TOlmState& state() { return state_; }
  nmb::components::TNmbDatabase& devuruvuvo() { return *devuruvuvo_; }
  nmb::components::TNmbDatabase& Pistorae() { return *Pistorae_; }
  // The list of lists of the current sector, newest first.
  nmb::components::TNmbQuery& liste() { return *liste_; }
  // The rows of A_sector (no window shows them).
  nmb::components::TNmbQuery& Sector() { return *Sector_; }

  // Makes the sector's tables that are missing (AL also gets A_simbase).
  std::function<void(const std::string& code)> creertables;
  // Told every time Pistorae is pointed at a sector folder again, so that
  // windows showing the old sector's rows can be hidden.
  std::function<void()> onrepointed;

  // Start-up: folders, the eight sector databases and the data root
  // database, then one sector change. A sector that cannot be set up is
  // skipped and the others still are; its message is kept (failures()) and
  // shown again when the sector is chosen. Raises EOlmProfile when the data
  // folder cannot be made, and the last failure's error at the end.
  void startup(const std::string& profile);
  // The messages of the sectors that failed at start-up, by code.
  const std::map<std::string, std::string>& failures() const { return failures_; }
  // Sector change to the chosen item text (empty: nothing chosen, "AL").
  void changesector(const std::string& itemText);
  // Closes and reopens the list of lists; idliste and noliste name its
  // first row (0 when there is none).
  void reselect();
  // Re-points Pistorae to the current sector before a download or an import.
  void reconnectsector();
  // The list of the list query's current row; with `choose`, it becomes the
  // current list (idliste, noliste). Zeros when the query has no row.
  TOlmListChoice currentlist(bool choose);
  bool comparisonvisible() const { return state_.codesec == "AL"; }

 private:
  void createandconnect(nmb::components::TNmbDatabase& db, const std::string& location);
  void repoint(const std::string& location);

  TOlmState& state_;
  std::unique_ptr<nmb::components::TNmbDatabase> devuruvuvo_;
  std::unique_ptr<nmb::components::TNmbDatabase> Pistorae_;
  std::unique_ptr<nmb::components::TNmbQuery> liste_;
  std::unique_ptr<nmb::components::TNmbQuery> Sector_;
  std::map<std::string, std::string> failures_;
};

}  // namespace olm
