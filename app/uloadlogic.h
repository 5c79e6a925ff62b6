// The import of a points list without a window: an archive of three
// tab-separated members (or the one-file comma-separated form) read, checked
// whole, and written into the sector database of its own sector, each row
// upserted by its key through a live keyed query.
//
// The import window and the download window own the display; they hand a
// TOlmImportView that receives the captions, the counts and the log, and
// whose pump() processes pending events. `pistora --import` hands one that
// writes to standard error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NmbDataSet.h"
#include "olmstate.h"
#include "olmtext.h"

namespace olm {

// The header values the import window shows, as read.
struct TOlmHeaderCaptions {
  std::string season, listnumber, listname, validfrom, validto;
};

class TOlmImportView {
 public:
  virtual ~TOlmImportView() = default;
  // The panel with the list's captions is shown.
  virtual void showheader(const TOlmHeaderCaptions& captions) {}
  // Status panels 1 to 3: activity, total lines, processed lines (all three
  // empty when the activity is empty).
  virtual void status(const std::string& activity, int total, int processed) {}
  // A message for the download window's log.
  virtual void log(const std::string& message) {}
  // Processes pending events (the interrupt button among them).
  virtual void pump() {}
};

// What an import did.
struct TOlmImportResult {
  std::string sector;
  bool interrupted = false;
  int lists = 0, competitors = 0, points = 0;  // rows posted
  // Lines skipped and values stored as NULL, as "member: line" texts.
  std::vector<std::string> skipped, nulled;
  // The message shown at the end.
  std::string message;
};

class TOlmImport {
 public:
  // `alias` names the sector database the queries use; `pointsector` is
  // asked to point it at the given sector's folder before anything is
  // written (the archive's own sector).
  TOlmImport(TOlmState& state, std::string alias, std::function<void(const std::string& code)> pointsector);
  ~TOlmImport();

  // Imports the archive or one-file list at `path`. Raises EOlmImport (or
  // the database's error) with a clear message; a check that fails before
  // writing leaves the database unchanged. `pardown`: started by the
  // download window (its log receives the loading messages).
  TOlmImportResult run(const std::string& path, TOlmImportView& view, bool pardown = false);

  // Asks a running import to stop after the record it is writing.
  bool interrompre = false;
  // No import is running.
  bool termine = true;
  bool estbase = false;
  int saisonbase = 0;
  bool pardown = false;
  std::string fichierzip;

  // Milliseconds between two calls of the view's pump().
  int pumpinterval = 30;

  // The checked content of an archive, ready to be written.
  struct TLoaded;

 private:
  void loadarchive(const std::string& path, TLoaded& l, TOlmImportResult& r);
  void loadcsv(const std::string& path, TLoaded& l, TOlmImportResult& r);
  void write(TLoaded& l, TOlmImportView& view, TOlmImportResult& r);
  void writebase(TLoaded& l);
  void writeheader(TLoaded& l);
  bool writecompetitors(TLoaded& l, TOlmImportView& view, TOlmImportResult& r);
  bool writepoints(TLoaded& l, TOlmImportView& view, TOlmImportResult& r);
  // Opens the keyed query: Edit when it has a row, Insert otherwise.
  void upsert(const std::vector<std::string>& sql);
  // Posts the record being written, counts it and lets the view catch up;
  // false when the user asked to stop.
  bool postrecord(TOlmImportView& view, const std::string& activity, int total, int& processed, int& rows);
  void tick(TOlmImportView& view, const std::string& activity, int total, int processed, bool force);

  TOlmState& state_;
  std::string alias_;
  std::function<void(const std::string&)> pointsector_;
  std::unique_ptr<nmb::components::TNmbQuery> q_;
  long long lastpump_ = 0;
};

// The end message: "Your database has been updated", with the skipped
// lines and the values stored as NULL when there were any.
std::string olmImportMessage(const TOlmImportResult& r);

}  // namespace olm
