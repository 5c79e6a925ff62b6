/*
 * Holds two directory databases: one at the data folder for the sector table, and one repointed
 * from sector folder to sector folder, with the list query bound to the latter and the sector
 * query bound to the former. Start-up creates each sector's folder, database and tables in turn,
 * keeping each sector's failure message without stopping, then opens the sector query and selects
 * AL. A sector change records the code in the shared state, closes the list query, moves the
 * database location, reconnects and reopens the lists, making the row under the cursor the current
 * list.
 */
#include "umainlogic.h"

#include <filesystem>

#include "olmfolders.h"
#include "ucreaficlogic.h"

namespace olm {

using nmb::components::TNmbDatabase;
using nmb::components::TNmbQuery;

namespace {

// A sector folder is created when missing; when that fails (a file in the
// way), creating its database reports the error.
void makesectorfolder(const std::string& path) {
  // The error_code overload does not throw, so an existing folder or a failure is silently passed
  // over here.
  std::error_code ec;
  std::filesystem::create_directory(path, ec);
}

}  // namespace

TOlmMainLogic::TOlmMainLogic(TOlmState& state, nmb::components::TComponent* owner)
    : state_(state),
      devuruvuvo_(std::make_unique<TNmbDatabase>(owner)),
      Pistorae_(std::make_unique<TNmbDatabase>(owner)),
      liste_(std::make_unique<TNmbQuery>(owner)),
      Sector_(std::make_unique<TNmbQuery>(owner)) {
  devuruvuvo_->SetName("devuruvuvo");
  devuruvuvo_->SetDatabaseName("Devuruvuvo");
  Pistorae_->SetName("Pistorae");
  Pistorae_->SetDatabaseName("Pistorae");
  for (TNmbDatabase* db : {devuruvuvo_.get(), Pistorae_.get()}) {
    db->SetDatabaseType(nmb::dbtDirectory);
    db->SetExclusive(false);
    db->SetReadOnly(false);
    db->SetFlushMode(nmb::components::tfmDefault);
    db->SetIndexPageSize(4096);
    db->SetBlobBlockSize(512);
  }
  liste_->SetName("liste");
  liste_->SetDatabaseName("Pistorae");
  liste_->SetSQL(olmListeSql());
  liste_->RequestLive = true;
  Sector_->SetName("Sector");
  Sector_->SetDatabaseName("Devuruvuvo");
  // A replaceable hook; start-up skips table creation when it is empty.
  creertables = [this](const std::string& code) { TOlmSchema::creertables(*Pistorae_, code); };
}

TOlmMainLogic::~TOlmMainLogic() {
  // The queries go before the databases they are bound to.
  liste_.reset();
  Sector_.reset();
}

void TOlmMainLogic::createandconnect(TNmbDatabase& db, const std::string& location) {
  db.SetLocation(location);
  db.CreateDatabase();
  db.SetConnected(true);
}

void TOlmMainLogic::startup(const std::string& profile) {
  // Both databases are disconnected first, so start-up can run again with another profile.
  devuruvuvo_->SetConnected(false);
  Pistorae_->SetConnected(false);
  failures_.clear();
  state_.repdata = olmDataFolder(profile);
  olmForceFolder(state_.repdata);

  // Holds the most recent failure; it is rethrown only after every sector and the sector query
  // have been tried.
  std::exception_ptr last;
  // One sector: its folder, its database and its tables. A failure is kept
  // and the next sector is set up all the same.
  auto setup = [&](const std::string& code) {
    try {
      // With repdata "/d" and code "CC", the folder and the database location are "/d/CC".
      makesectorfolder(state_.repdata + "/" + code);
      createandconnect(*Pistorae_, state_.repdata + "/" + code);
      if (creertables) creertables(code);
      // Each sector disconnects after its set-up so that the next location change applies.
      Pistorae_->SetConnected(false);
    } catch (const std::exception& e) {
      failures_[code] = e.what();
      last = std::current_exception();
      // An error while disconnecting is swallowed so that the sector's own failure stays the one
      // recorded.
      try {
        Pistorae_->SetConnected(false);
      } catch (...) {
      }
    }
  };
  try {
    // A failure of the main database does not stop the sectors; the sector table and query are
    // then skipped below.
    createandconnect(*devuruvuvo_, state_.repdata);
  } catch (const std::exception&) {
    last = std::current_exception();
  }
  setup("AL");
  for (const char* code : {"CC", "FS", "MA", "SB", "SS", "TM", "GS"}) setup(code);

  if (devuruvuvo_->Connected()) {
    // Outside any try: an error here leaves start-up at once, skipping the AL selection and the
    // rethrow.
    TOlmSchema::creersector(*devuruvuvo_);
    try {
      Sector_->Close();
      Sector_->SetSQL({"Select * from A_sector", "where fispoints>0", "order by Displayorder"});
      Sector_->Open();
    } catch (const std::exception& e) {
      last = std::current_exception();
    }
  }
  // AL is selected only when its own set-up succeeded.
  if (failures_.count("AL") == 0) changesector("");
  if (last) std::rethrow_exception(last);
}

void TOlmMainLogic::repoint(const std::string& location) {
  // The list query closes before its database disconnects.
  liste_->Close();
  Pistorae_->SetConnected(false);
  Pistorae_->SetLocation(location);
  if (onrepointed) onrepointed();
  Pistorae_->SetConnected(true);
}

void TOlmMainLogic::changesector(const std::string& itemText) {
  // Before start-up has set the data folder, a sector change does nothing.
  if (state_.repdata.empty()) return;
  // "FS" followed by any text gives "FS"; an empty text gives "AL". The list id and number are
  // zeroed so that a failure leaves no current list.
  state_.codesec = itemText.empty() ? "AL" : itemText.substr(0, 2);
  state_.idliste = 0;
  state_.noliste = 0;
  try {
    repoint(state_.repdata + "/" + state_.codesec);
    reselect();
  } catch (const std::exception&) {
    auto it = failures_.find(state_.codesec);
    // The sector failed at start-up: its first message tells more.
    if (it != failures_.end()) throw nmb::components::EDatabaseError(it->second);
    throw;
  }
  // Success forgets the sector's start-up failure, so later errors are rethrown as they are.
  failures_.erase(state_.codesec);
}

std::vector<std::string> olmListeSql() {
  return {"select* from A_listdef", "order by seasoncode desc,listnumber desc", ""};
}

void TOlmMainLogic::reselect() {
  liste_->Close();
  liste_->Open();
  TOlmListChoice first = currentlist(false);
  state_.idliste = first.fisid;
  state_.noliste = first.listnumber;
}

void TOlmMainLogic::reconnectsector() { repoint(state_.repdata + "/" + state_.codesec); }

TOlmListChoice TOlmMainLogic::currentlist(bool choose) {
  TOlmListChoice c;
  if (liste_->Active() && !liste_->IsEmpty()) {
    c.fisid = liste_->FieldByName("fisid").AsInteger();
    c.listnumber = liste_->FieldByName("listnumber").AsInteger();
    c.seasoncode = liste_->FieldByName("seasoncode").AsInteger();
    c.pnom = liste_->FieldByName("listname").AsString();
  }
  c.pseason = std::to_string(c.seasoncode);
  // List number 0 shows as "Base"; with no row, all fields keep the defaults of TOlmListChoice.
  c.pno = c.listnumber == 0 ? "Base" : std::to_string(c.listnumber);
  if (choose) {
    state_.idliste = c.fisid;
    state_.noliste = c.listnumber;
  }
  return c;
}

}  // namespace olm
