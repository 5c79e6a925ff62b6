#include "umainlogic.h"

#include <filesystem>

#include "olmfolders.h"

namespace olm {

namespace {

// A sector folder is created when missing; when that fails (a file in the
// way), creating its database reports the error.
void makesectorfolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directory(path, ec);
}

}  // namespace

TOlmMainLogic::TOlmMainLogic(nmb::components::TComponent* owner)
    : devuruvuvo_(std::make_unique<nmb::components::TNmbDatabase>(owner)),
      Pistorae_(std::make_unique<nmb::components::TNmbDatabase>(owner)) {
  devuruvuvo_->SetName("devuruvuvo");
  devuruvuvo_->SetDatabaseName("Devuruvuvo");
  Pistorae_->SetName("Pistorae");
  Pistorae_->SetDatabaseName("Pistorae");
  for (nmb::components::TNmbDatabase* db : {devuruvuvo_.get(), Pistorae_.get()}) {
    db->SetDatabaseType(nmb::dbtDirectory);
    db->SetExclusive(false);
    db->SetReadOnly(false);
    db->SetFlushMode(nmb::components::tfmDefault);
    db->SetIndexPageSize(4096);
    db->SetBlobBlockSize(512);
  }
}

void TOlmMainLogic::createandconnect(nmb::components::TNmbDatabase& db, const std::string& location) {
  db.SetLocation(location);
  db.CreateDatabase();
  db.SetConnected(true);
}

void TOlmMainLogic::startup(const std::string& profile) {
  TOlmState& st = olmstate();
  devuruvuvo_->SetConnected(false);
  Pistorae_->SetConnected(false);
  st.repdata = olmDataFolder(profile);
  olmForceFolder(st.repdata);

  makesectorfolder(st.repdata + "/AL");
  createandconnect(*devuruvuvo_, st.repdata);
  createandconnect(*Pistorae_, st.repdata + "/AL");
  if (creertables) creertables("AL");
  Pistorae_->SetConnected(false);

  for (const char* code : {"CC", "FS", "MA", "SB", "SS", "TM", "GS"}) {
    makesectorfolder(st.repdata + "/" + code);
    createandconnect(*Pistorae_, st.repdata + "/" + code);
    if (creertables) creertables(code);
    Pistorae_->SetConnected(false);
  }
  changesector("");
}

void TOlmMainLogic::changesector(const std::string& itemText) {
  TOlmState& st = olmstate();
  if (st.repdata.empty()) return;
  Pistorae_->SetConnected(false);
  st.codesec = itemText.empty() ? "AL" : itemText.substr(0, 2);
  Pistorae_->SetLocation(st.repdata + "/" + st.codesec);
  Pistorae_->SetConnected(true);
  std::pair<int, int> first{0, 0};
  if (reselect) first = reselect();
  st.idliste = first.first;
  st.noliste = first.second;
}

void TOlmMainLogic::reconnectsector() {
  TOlmState& st = olmstate();
  Pistorae_->SetConnected(false);
  Pistorae_->SetLocation(st.repdata + "/" + st.codesec);
  Pistorae_->SetConnected(true);
}

}  // namespace olm
