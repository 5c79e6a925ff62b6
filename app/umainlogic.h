// The main window's logic without the window: the two database components,
// start-up, the sector change and the reconnects before an import.
//
// The window owns one TOlmMainLogic and forwards its events to it; tests
// drive it directly.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "NmbDatabase.h"
#include "olmstate.h"

namespace olm {

class TOlmMainLogic {
 public:
  explicit TOlmMainLogic(nmb::components::TComponent* owner = nullptr);

  nmb::components::TNmbDatabase& devuruvuvo() { return *devuruvuvo_; }
  nmb::components::TNmbDatabase& Pistorae() { return *Pistorae_; }

  // Makes the sector's tables that are missing (AL also gets A_simbase).
  std::function<void(const std::string& code)> creertables;
  // Closes and reopens the list of lists; returns the first row's
  // (fisid, listnumber), or (0, 0) when the sector has no list yet.
  std::function<std::pair<int, int>()> reselect;

  // Start-up: folders, the eight sector databases and the data root
  // database, then one sector change. Raises the component's error when a
  // database cannot be created or connected; the step that raised stops.
  void startup(const std::string& profile);
  // Sector change to the chosen item text (empty: nothing chosen, "AL").
  void changesector(const std::string& itemText);
  // Re-points Pistorae to the current sector before a download or an import.
  void reconnectsector();
  bool comparisonvisible() const { return olmstate().codesec == "AL"; }

 private:
  void createandconnect(nmb::components::TNmbDatabase& db, const std::string& location);

  std::unique_ptr<nmb::components::TNmbDatabase> devuruvuvo_;
  std::unique_ptr<nmb::components::TNmbDatabase> Pistorae_;
};

}  // namespace olm
