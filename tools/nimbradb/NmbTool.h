// Sub-commands of the engine developers' command-line tool.
//
// Each command gets its arguments after the command word, prints its result
// on stdout and returns the process exit status (0 success, 1 failure, with
// the message on stderr, also for a usage error).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

using TNmbToolArgs = std::vector<std::string>;

int NmbToolCreate(const TNmbToolArgs& args);
int NmbToolInfo(const TNmbToolArgs& args);
int NmbToolCf(const TNmbToolArgs& args);
int NmbToolParse(const TNmbToolArgs& args);
int NmbToolEncode(const TNmbToolArgs& args);
int NmbToolDecode(const TNmbToolArgs& args);
int NmbToolInspect(const TNmbToolArgs& args);
// The SQL shell: `nimbradb LOCATION ["SQL"]`; and the table listings.
int NmbToolShell(const TNmbToolArgs& args);
int NmbToolTables(const TNmbToolArgs& args);
int NmbToolSchema(const TNmbToolArgs& args);
int NmbToolCheck(const TNmbToolArgs& args);
// Tab-separated rows into and out of a table, through the record operations.
int NmbToolLoad(const TNmbToolArgs& args);
int NmbToolDump(const TNmbToolArgs& args);

// Prints the header, free list and (with `chains`) the value chains of a memo
// or blob file to `out`; the engine's message on `err` on damage (exit 1), a
// usage message for a file of another kind (exit 1).
int InspectBlockFile(const std::string& path, bool chains, std::ostream& out, std::ostream& err);

// Print a table's lock file (header, then one row per slot: session, alive
// or dead by its vital-sign byte, locks, edit record) and redo log (entries
// from the last to the first: kind, record or column number, payload
// length), tab-separated with header lines. Damage: message on `err`, 1.
int InspectLockFile(const std::string& path, std::ostream& out, std::ostream& err);
int InspectRedoLog(const std::string& path, int recordSize, std::ostream& out, std::ostream& err);
// Prints a transaction journal (.nmbj, .tjl, .rjl): its header, then one row
// per whole record (offset, kind, file role, size / tile / transaction id,
// payload length, commit record name), with a note on `err` for a torn tail.
// A file that is no journal: message on `err`, 1.
int InspectJournal(const std::string& path, std::ostream& out, std::ostream& err);

// Prints the header (definition, tree kind, height, item count, page size)
// and, with `keys`, every item of an index file (.nmbi, .ind) in key order to
// `out`; the engine's message on `err` on damage (exit 1).
int InspectIndexFile(const std::string& path, bool keys, std::ostream& out, std::ostream& err);
