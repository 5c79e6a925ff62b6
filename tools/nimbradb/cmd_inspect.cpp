// nimbradb inspect: what a table's data file, memo file or blob file holds.
//
//   nimbradb inspect FILE [--records]      a data file
//   nimbradb inspect FILE [--chains]       a memo (.nmbm, .mmo) or blob (.nmbb, .blb) file
//   nimbradb inspect FILE [--keys]         an index file (.nmbi, .ind)
//   nimbradb inspect FILE                  a lock file (.nmbl, .net, .rnt)
//   nimbradb inspect FILE                  a transaction journal (.nmbj, .tjl, .rjl)
//   nimbradb inspect FILE [--record-size N] a redo log (.nmbr, .tra, .rtr); the record
//                                          size comes from the table beside it if not given
//
// For a data file:
// Prints tab-separated tables, each with a header line and separated by an
// empty line: the header fields, the columns, the keys, the check
// constraints, the foreign keys and the index names; with --records also
// every record, one line each, in the columns' text forms (NULL as an empty
// field; Memo, WideMemo and Blob fields as their block number; tab, newline,
// carriage return and backslash escaped as \t, \n, \r and \\). FILE is an
// absolute location. A B+ data file (recognised by its magic) also shows its
// tree header, and its records in record-id order. A file the engine refuses,
// or a record it finds damaged, gives its message on stderr and exit status 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "NmbBPlusDataFile.h"
#include "NmbEndian.h"
#include "NmbHeapDataFile.h"
#include "NmbText.h"
#include "NmbTool.h"
#include "NmbToolText.h"
#include "NmbTypes.h"

using namespace nmb;

namespace {

std::string TypeText(const TNmbStoredColumn& c) {
  std::string name(NmbColumnTypeName(c.Type));
  switch (c.Type) {
    case nmbString:
    case nmbWideString:
      return name + "(" + std::to_string(c.MaxLength) + ")";
    case nmbFloat:
      return name + "(scale " + std::to_string(c.Scale) + ")";
    case nmbTime:
      return name + "(precision " + std::to_string(c.Precision) + ")";
    case nmbEnum:
      return name + "(" + c.EnumItems + ")";
    case nmbLink:
    case nmbRelation:
      return name + "(" + c.LinkedTable + ")";
    default:
      return name;
  }
}

bool HoldsBlockNumber(int type) { return type == nmbMemo || type == nmbWideMemo || type == nmbBlob; }

void Row(std::initializer_list<std::string> fields) {
  std::string line;
  bool first = true;
  for (const std::string& f : fields) {
    if (!first) line += '\t';
    line += NmbToolEscape(f);
    first = false;
  }
  std::printf("%s\n", line.c_str());
}

// Memo, blob, lock and redo files are told apart from data files by their
// extension.
bool HasExtension(const std::string& file, std::initializer_list<const char*> exts) {
  for (const char* ext : exts)
    if (file.size() > std::strlen(ext) && NmbSameText(file.substr(file.size() - std::strlen(ext)), ext)) return true;
  return false;
}
bool IsBlockFileName(const std::string& file) { return HasExtension(file, {".nmbm", ".mmo", ".nmbb", ".blb"}); }
bool IsLockFileName(const std::string& file) { return HasExtension(file, {".nmbl", ".net", ".rnt"}); }
bool IsRedoLogName(const std::string& file) { return HasExtension(file, {".nmbr", ".tra", ".rtr"}); }
bool IsIndexFileName(const std::string& file) { return HasExtension(file, {".nmbi", ".ind"}); }
bool IsJournalName(const std::string& file) { return HasExtension(file, {".nmbj", ".tjl", ".rjl"}); }

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// Whether the file starts with the B+ data file's magic; any other file,
// unreadable ones included, is left to the heap file to accept or refuse.
bool IsBPlusDataFile(TkxFileSystem& fs, const std::string& file) {
  TkxHandle h = fs.OpenFile(file, kxOpenRead);
  if (h == kxInvalidHandle) return false;
  uint8_t magic[4];
  bool read = fs.FileRead(h, magic, sizeof magic, 0) == static_cast<int64_t>(sizeof magic);
  fs.CloseFile(h);
  return read && LoadLE<uint32_t>(std::span<const uint8_t>(magic)) == kNmbBPlusDataMagic;
}

// The data file class that `file` holds, by its magic.
std::unique_ptr<TNmbDataFile> MakeDataFile(TNmbLastError& err, TkxOSFileSystem& os, const std::string& file) {
  TNmbPageManager::Instance().RegisterClient(1, 65536);
  if (IsBPlusDataFile(os, file)) return std::make_unique<TNmbBPlusDataFile>(err, &os, 1, file);
  return std::make_unique<TNmbHeapDataFile>(err, &os, 1, file);
}

// A redo log's entries need the table's record size: taken from the data file
// beside the log (same base name) unless --record-size gives it.
int RedoRecordSize(const std::string& log) {
  std::string base = log.substr(0, log.rfind('.'));
  TkxOSFileSystem os("/");
  for (const char* ext : {".nmbt", ".dat"}) {
    if (!os.FileExists(base + ext)) continue;
    TNmbLastError err;
    std::unique_ptr<TNmbDataFile> f = MakeDataFile(err, os, base + ext);
    TNmbStoredSchema s;
    if (f->Open(true, false, "", s) < 0) return -1;
    return f->RecordSize();
  }
  return -1;
}

}  // namespace

int NmbToolInspect(const TNmbToolArgs& args) {
  std::string file;
  bool records = false, chains = false, keys = false;
  int recordSize = -1;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--records")
      records = true;
    else if (a == "--chains")
      chains = true;
    else if (a == "--keys")
      keys = true;
    else if (a == "--record-size" && i + 1 < args.size())
      recordSize = std::atoi(args[++i].c_str());
    else if (file.empty())
      file = a;
    else
      file = "\x01";
  }
  if (file.empty() || file == "\x01") {
    std::fprintf(stderr, "usage: nimbradb inspect FILE [--records|--chains|--keys|--record-size N]\n");
    return 1;
  }
  if (IsBlockFileName(file)) return InspectBlockFile(file, chains, std::cout, std::cerr);
  if (IsLockFileName(file)) return InspectLockFile(file, std::cout, std::cerr);
  if (IsIndexFileName(file)) return InspectIndexFile(file, keys, std::cout, std::cerr);
  if (IsJournalName(file)) return InspectJournal(file, std::cout, std::cerr);
  if (IsRedoLogName(file)) {
    if (recordSize <= 0) recordSize = RedoRecordSize(file);
    if (recordSize <= 0) {
      std::fprintf(stderr, "The record size of \"%s\" is not known: give --record-size N or keep the table beside it\n",
                   file.c_str());
      return 1;
    }
    return InspectRedoLog(file, recordSize, std::cout, std::cerr);
  }
  TNmbLastError err;
  if (file[0] != '/') return Fail(NmbFormatEngineMessage(nmbErrInvalidFileName, {}));
  TkxOSFileSystem os("/");
  std::unique_ptr<TNmbDataFile> opened = MakeDataFile(err, os, file);
  TNmbDataFile& f = *opened;
  TNmbStoredSchema s;
  if (f.Open(true, false, "", s) < 0) return Fail(err.Get().Msg);
  const TNmbBPlusTree* tree = nullptr;
  if (auto* b = dynamic_cast<TNmbBPlusDataFile*>(&f)) tree = b->Tree();

  Row({"field", "value"});
  Row({"level", std::to_string(f.Level())});
  Row({"encryption", NmbEncryptionName(f.Encryption())});
  Row({"record count", std::to_string(f.RecordCount())});
  Row({"next record id", std::to_string(f.NextRecordId())});
  Row({"record size", std::to_string(f.RecordSize())});
  if (tree) {
    Row({"class", "B+ tree"});
    Row({"first tree page", std::to_string(tree->FirstPage())});
    Row({"tree page count", std::to_string(tree->PageCount())});
    Row({"tree height", std::to_string(tree->Height())});
    Row({"tree root", std::to_string(tree->RootPage())});
    Row({"tree freed-list head", std::to_string(tree->FreedListHead())});
    Row({"tree page size", std::to_string(tree->GetPageSize())});
    Row({"tree item count", std::to_string(tree->ItemCount())});
  } else {
    Row({"first record", std::to_string(f.FirstRecordOffset())});
  }
  Row({"collation", s.Collation});
  Row({"capacity", std::to_string(s.Capacity)});
  Row({"record-id specification", s.RecordIdSpec});
  std::printf("\n");
  Row({"no", "column", "type", "size", "options", "null indicator", "computed"});
  for (size_t i = 0; i < s.Columns.size(); ++i) {
    const TNmbStoredColumn& c = s.Columns[i];
    Row({std::to_string(i + 1), c.Name, TypeText(c), std::to_string(c.Size), std::to_string(c.Options),
         (c.Options & kNmbColNullByte) ? "yes" : "no", c.Computed});
  }
  if (!s.UserTypes.empty()) {
    std::printf("\n");
    Row({"user type", "type", "super type"});
    for (const auto& u : s.UserTypes)
      Row({u.Name, std::string(NmbColumnTypeName(u.Type)), std::string(NmbColumnTypeName(u.SuperType))});
  }
  std::printf("\n");
  Row({"key", "primary", "columns"});
  for (const auto& k : s.Keys) Row({k.Name, k.IsPrimary ? "yes" : "no", k.Columns});
  std::printf("\n");
  Row({"check", "condition"});
  for (const auto& c : s.Checks) Row({c.Name, c.Condition});
  std::printf("\n");
  Row({"foreign key", "columns", "parent table", "parent columns", "update action", "delete action"});
  for (const auto& k : s.ForeignKeys)
    Row({k.Name, k.Columns, k.ParentTable, k.ParentColumns, std::to_string(k.UpdateAction),
         std::to_string(k.DeleteAction)});
  std::printf("\n");
  Row({"index"});
  for (const std::string& n : f.IndexNames()) Row({n});
  if (!records) return 0;

  try {
    std::vector<const TNmbDataType*> types;
    std::vector<int> offsets;
    std::string header;
    for (size_t i = 0; i < s.Columns.size(); ++i) {
      types.push_back(NmbStoredColumnType(s.Columns[i], f.Level()));
      offsets.push_back(s.ColumnOffset(i));
      header += (i ? "\t" : "") + NmbToolEscape(s.Columns[i].Name);
    }
    std::printf("\n%s\n", header.c_str());
    std::vector<uint8_t> rec(static_cast<size_t>(f.RecordSize()));
    err.ClearLastError();  // a walk that meets damage records it and ends
    for (int32_t n = f.GetFirstRecordNo(); n != kNmbNoRecord; n = f.GetNextRecordNo(n)) {
      if (f.ReadRecord(n, rec.data()) < 0) return Fail(err.Get().Msg);
      std::string line;
      for (size_t i = 0; i < types.size(); ++i) {
        const TNmbStoredColumn& c = s.Columns[i];
        TNmbDataValue v;
        types[i]->ReadField(rec, static_cast<size_t>(offsets[i]), static_cast<size_t>(c.Size), v);
        std::string text;
        if (c.Type == nmbRelation || types[i]->IsNull(v))
          text = "";
        else if (HoldsBlockNumber(c.Type))
          text = std::to_string(types[i]->GetInteger(v));
        else
          text = types[i]->ConvertToString(v);
        line += (i ? "\t" : "") + NmbToolEscape(text);
      }
      std::printf("%s\n", line.c_str());
    }
    if (err.Get().Code != 0) return Fail(err.Get().Msg);
  } catch (const ENmbEngine& e) {
    return Fail(e.what());
  } catch (const ENmbConvertError& e) {
    return Fail(e.what());
  }
  return 0;
}
