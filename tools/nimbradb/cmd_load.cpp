// nimbradb load / dump: tab-separated rows into and out of a table, through
// the table layer's record operations (no SQL).
//
// The text of a value is the engine's text form of its type, escaped as
// NmbToolText.h says (the same text a query prints); a Blob value is "\x"
// and hexadecimal digits. An empty field is NULL unless --null names another
// marker.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "NmbEndian.h"
#include "NmbMessages.h"
#include "NmbRecordValues.h"
#include "NmbText.h"
#include "NmbTool.h"
#include "NmbToolText.h"
#include "ShellSession.h"

using namespace nmb;

namespace {

// Always yields tabs + 1 fields: "" gives one empty field and "a\t" gives "a" and "".
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return fields;
}

// Shared by load and dump; Key and Transaction are only set for load and Index only for dump,
// since ParseArgs lets the other command's options fall through to the unknown-option branch.
struct TLoadOptions {
  std::string Location, Table, File;
  std::string Key;
  // Unset, an empty field means NULL; set, only an exact match with this text does, and an empty
  // field is an empty string.
  std::optional<std::string> Null;
  std::string Index;
  bool Transaction = false;
  bool Exclusive = false;
};

// Options taking a value consume the next argument and fail when there is none; any other "--"
// word fails; everything else is positional and must number exactly `positional`, for example dump
// with a third name fails.
bool ParseArgs(const TNmbToolArgs& args, TLoadOptions& o, size_t positional, bool load) {
  std::vector<std::string> pos;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    if (load && a == "--key") {
      if (!value(o.Key)) return false;
    } else if (!load && a == "--index") {
      if (!value(o.Index)) return false;
    } else if (a == "--null") {
      std::string n;
      if (!value(n)) return false;
      o.Null = n;
    } else if (load && a == "--transaction") {
      o.Transaction = true;
    } else if (a == "--exclusive") {
      o.Exclusive = true;
    } else if (a.rfind("--", 0) == 0) {
      return false;
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() != positional) return false;
  // Both callers ask for at least two positionals, so pos[0] and pos[1] exist once the count
  // matched.
  o.Location = pos[0];
  o.Table = pos[1];
  if (positional > 2) o.File = pos[2];
  return true;
}

// The unique index whose columns are exactly `columns` (any order of
// naming, ignoring case), or -1.
int FindKeyIndex(TNmbBaseTable& t, const std::vector<std::string>& columns) {
  // Index items are compared by position with the named columns, case ignored, after each item is
  // trimmed of spaces and stripped of a leading '-', enclosing braces and a leading '$' in that
  // order: " -{$Name} " becomes "Name".
  for (int k = 0; k < t.IndexCount(); ++k) {
    if (!t.IndexIsUnique(k)) continue;
    std::vector<std::string> items = NmbSplitCommaList(t.IndexSpec(k, true));
    if (items.size() != columns.size()) continue;
    bool same = true;
    for (size_t i = 0; i < items.size() && same; ++i) {
      std::string item = items[i];
      size_t b = item.find_first_not_of(' ');
      item = b == std::string::npos ? "" : item.substr(b);
      while (!item.empty() && item.back() == ' ') item.pop_back();
      if (!item.empty() && item[0] == '-') item.erase(0, 1);
      if (item.size() >= 2 && item.front() == '{' && item.back() == '}') item = item.substr(1, item.size() - 2);
      if (!item.empty() && item[0] == '$') item.erase(0, 1);
      same = NmbSameText(item, columns[i]);
    }
    if (same) return k;
  }
  return -1;
}

// Opens the table for writing, maps the header line to columns, resolves --key, optionally begins
// a transaction, then for each line either replaces the row its key finds or appends one; returns
// 0 or 1.
int RunLoad(const TLoadOptions& o) {
  TShellSession s(o.Location, o.Exclusive);
  TNmbCatalog& c = s.Catalog();
  TNmbLastError& err = s.Services().LastError;
  // Prints the session's message for the error last recorded, with `context` naming where it
  // arose.
  auto fail = [&](const std::string& context) {
    std::fprintf(stderr, "%s\n", s.Message(context, -100).c_str());
    return 1;
  };
  int16_t idx = c.TryOpenTable(o.Table, "", kNmbRightsWrite, true, true);
  if (idx < 0) return fail("nimbradb load " + o.Table);
  TNmbBaseTable& t = *c.GetBaseTable(idx);
  const TNmbColumnDefs& cols = t.Schema().Columns;

  std::ifstream file;
  std::istream* in = &std::cin;
  // A file name of "-" reads rows from standard input.
  if (o.File != "-") {
    std::error_code ec;
    if (std::filesystem::is_directory(o.File, ec)) {
      err.SetLastError(135, {"\"" + o.File + "\" is a folder, not a file of rows"});
      return fail("nimbradb load");
    }
    file.open(o.File, std::ios::binary);
    if (!file) {
      err.SetLastError(nmbErrFileNotFound, {o.File});
      return fail("nimbradb load");
    }
    in = &file;
  }
  std::string line;
  if (!std::getline(*in, line)) {
    err.SetLastError(57, {});
    return fail("line 1");
  }
  // A trailing carriage return is dropped so files with CRLF line ends load the same.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<int> columnOf;
  bool givesRecordId = false;
  for (const std::string& name : SplitTabs(line)) {
    int col = cols.Find(name);
    if (col < 0) {
      err.SetLastError(14, {name});
      return fail("line 1");
    }
    // A column named twice would take one of two values silently.
    for (int earlier : columnOf)
      if (earlier == col) {
        err.SetLastError(71, {name});
        return fail("line 1");
      }
    // When a RecordId column is loaded, InitRecord is called with false and AdjustRecordId runs
    // after the values are set.
    givesRecordId = givesRecordId || cols.GetColumnDef(col).GetColumnType() == nmbRecordId;
    columnOf.push_back(col);
  }
  int keyIndex = -1;
  if (!o.Key.empty()) {
    keyIndex = FindKeyIndex(t, NmbSplitCommaList(o.Key));
    if (keyIndex < 0) {
      err.SetLastError(6, {o.Key});
      return fail("nimbradb load --key");
    }
  }
  // Begun only after the header and key checks, so those failures have nothing to roll back.
  if (o.Transaction && c.BeginTransaction() < 0) return fail("nimbradb load --transaction");

  bool progress = isatty(STDERR_FILENO);
  std::vector<uint8_t> rec(static_cast<size_t>(t.GetRecordSize()));
  std::vector<uint8_t> orig(rec.size());
  std::string value;
  int64_t lineNo = 1;
  int64_t rows = 0;
  // The message is built from the error recorded at this point before the transaction is rolled
  // back; the newline first ends the progress line.
  auto stop = [&](int64_t at) {
    std::string msg = s.Message("line " + std::to_string(at), -100);
    if (o.Transaction) c.EndTransaction(false);
    if (progress) std::fputc('\n', stderr);
    std::fprintf(stderr, "%s\n", msg.c_str());
    return 1;
  };
  while (std::getline(*in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields = SplitTabs(line);
    // A line with three names in the header needs exactly two tabs; any other count stops the
    // load.
    if (fields.size() != columnOf.size()) {
      err.SetLastError(57, {});
      return stop(lineNo);
    }
    try {
      // The values go into a record image first: its key finds the row to
      // replace; without one a new record is appended.
      TNmbPendingBlobs blobs;
      // Fills the given record image from the line's fields; a Blob field is decoded from "\x"
      // hex, any other from escaped text, and a field that fails to decode throws.
      auto setAll = [&](std::vector<uint8_t>& into, TNmbPendingBlobs& bl) {
        for (size_t i = 0; i < fields.size(); ++i) {
          std::optional<std::string> v;
          bool isNull = o.Null ? fields[i] == *o.Null : fields[i].empty();
          if (!isNull) {
            bool blob = cols.GetColumnDef(columnOf[i]).GetColumnType() == nmbBlob;
            if (!(blob ? NmbToolBlobBytes(fields[i], value) : NmbToolUnescape(fields[i], value)))
              throw ENmbEngine::Fmt(45, {std::string("\\")});
            v = value;
          }
          NmbSetFieldText(t, into.data(), columnOf[i], v, bl);
        }
      };
      // Stays 0 without --key or when the key matches no row, which appends; a positive value is
      // the record number to replace.
      int32_t found = 0;
      if (keyIndex >= 0) {
        // A separate image is used for the lookup, so `rec` is untouched and the blobs it collects
        // are thrown away.
        std::vector<uint8_t> probe(rec.size());
        if (t.InitRecord(probe.data(), false) < 0) throw ENmbEngine::AlreadyRecorded();
        TNmbPendingBlobs ignored;
        setAll(probe, ignored);
        found = t.LookupKey(keyIndex, probe.data());
        if (found < 0) throw ENmbEngine::AlreadyRecorded();
      }
      if (found > 0) {
        if (t.ReadRecord(found, orig.data()) < 0) throw ENmbEngine::AlreadyRecorded();
        // The new image starts as the stored row, so columns the file does not name keep their
        // stored values; `orig` goes to ReplaceRecord as the row before the change.
        rec = orig;
        setAll(rec, blobs);
        if (t.ReplaceRecord(rec.data(), orig.data(), blobs, found) < 0) throw ENmbEngine::AlreadyRecorded();
      } else {
        if (t.InitRecord(rec.data(), !givesRecordId) < 0) throw ENmbEngine::AlreadyRecorded();
        setAll(rec, blobs);
        if (givesRecordId) t.AdjustRecordId(rec.data());
        if (t.AppendRecord(rec.data(), blobs) < 0) throw ENmbEngine::AlreadyRecorded();
      }
    } catch (const ENmbEngine& e) {
      err.SetLastError(e);
      return stop(lineNo);
    }
    ++rows;
    // Every 1000 rows, for example after rows 1000 and 2000, the table is flushed when no
    // transaction is open and the progress count is redrawn.
    if (rows % 1000 == 0) {
      // Without a transaction the rows reach the files every 1000 rows, so a
      // process killed during a load loses at most the rows since then.
      if (!o.Transaction && t.Flush() < 0) return stop(lineNo);
      if (progress) std::fprintf(stderr, "\rloaded %lld rows", static_cast<long long>(rows));
    }
  }
  // The commit is checked before the final flush, which runs with or without a transaction.
  if (o.Transaction && c.EndTransaction(true) < 0) return stop(lineNo);
  if (t.Flush() < 0) return fail("nimbradb load");
  if (progress) std::fputc('\n', stderr);
  std::printf("%lld rows\n", static_cast<long long>(rows));
  return 0;
}

// Prints a header line of every column in schema order, then one line per row in record order, or
// in the order of the index given by --index; returns 0 or 1.
int RunDump(const TLoadOptions& o) {
  TShellSession s(o.Location, o.Exclusive);
  TNmbCatalog& c = s.Catalog();
  // With write rights where the files allow it: a transaction a dead session
  // left behind is rolled back before the rows are read.
  int16_t idx = c.TryOpenTable(o.Table, "", kNmbRightsWrite, true, false);
  if (idx < 0) {
    std::fprintf(stderr, "%s\n", s.Message("nimbradb dump " + o.Table, -100).c_str());
    return 1;
  }
  TNmbBaseTable& t = *c.GetBaseTable(idx);
  const TNmbColumnDefs& cols = t.Schema().Columns;
  std::string out;
  for (int col = 0; col < cols.GetCount(); ++col) out += (col ? "\t" : "") + cols.GetColumnDef(col).Name;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::vector<uint8_t> rec(static_cast<size_t>(t.GetRecordSize()));
  auto writeRow = [&](int32_t recNo) {
    if (t.ReadRecord(recNo, rec.data()) < 0) throw ENmbEngine::AlreadyRecorded();
    out.clear();
    for (int col = 0; col < cols.GetCount(); ++col) {
      if (col) out += '\t';
      std::optional<std::string> v = NmbToolFieldText(t, rec.data(), col);
      // A NULL prints as the --null text, or as nothing when none was given.
      out += v ? *v : o.Null.value_or("");
    }
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
  };
  try {
    if (t.BeginRead(true) < 0) throw ENmbEngine::AlreadyRecorded();
    // Ends the read on every exit from the try block, including an exception thrown by writeRow.
    struct TEndRead {
      TNmbBaseTable& T;
      ~TEndRead() { T.EndRead(); }
    } endRead{t};
    if (o.Index.empty()) {
      // Follows the record-number chain until it yields a number that is not positive.
      for (int32_t n = t.GetFirstRecordNo(); n > 0; n = t.GetNextRecordNo(n)) writeRow(n);
    } else {
      int k = t.FindIndex(o.Index);
      if (k < 0) throw ENmbEngine::Fmt(36, {o.Index});
      TNmbIndexFile* ix = t.OpenIndex(k);
      if (!ix) throw ENmbEngine::AlreadyRecorded();
      std::vector<uint8_t> item;
      int64_t seen = 0;
      // The first 4 bytes of each index item are its record number, little-endian; Naechster_Index
      // gets a copy of the current item because it writes the next one into `item`.
      for (int r = ix->Erster_Index(item); r == 0; r = ix->Naechster_Index(std::vector<uint8_t>(item), item)) {
        // More items than the table has records can only come from a loop, so the walk stops with
        // error 95.
        if (++seen > t.RecordCount()) throw ENmbEngine::Fmt(95, {o.Index});  // a loop in a damaged tree
        writeRow(LoadLE<int32_t>(std::span<const uint8_t>(item.data(), 4)));
      }
    }
  } catch (const ENmbEngine& e) {
    s.Services().LastError.SetLastError(e);
    // Flushing first keeps every row already written ahead of the error message.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", s.Message("nimbradb dump " + o.Table, -100).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

// Needs LOCATION, TABLE and FILE; any exception escaping RunLoad prints its message and gives 1.
int NmbToolLoad(const TNmbToolArgs& args) {
  TLoadOptions o;
  if (!ParseArgs(args, o, 3, true)) {
    std::fprintf(stderr,
                 "usage: nimbradb load LOCATION TABLE FILE [--key COLUMNS] [--transaction] [--null TEXT] "
                 "[--exclusive]\n");
    return 1;
  }
  try {
    return RunLoad(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

// Needs LOCATION and TABLE only; any exception escaping RunDump prints its message and gives 1.
int NmbToolDump(const TNmbToolArgs& args) {
  TLoadOptions o;
  if (!ParseArgs(args, o, 2, false)) {
    std::fprintf(stderr, "usage: nimbradb dump LOCATION TABLE [--index NAME] [--null TEXT] [--exclusive]\n");
    return 1;
  }
  try {
    return RunDump(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
