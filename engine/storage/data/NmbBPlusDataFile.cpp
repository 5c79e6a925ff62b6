// The B+ data file: first-page fields, index names and schema block as in
// NmbBPlusDataFileFormat.h, records as items of a TNmbBPlusTree.
//
// Sync contract: records, the tree's pages and header and the next record id
// are written into cached pages only; nothing reaches the operating system
// before Flush. Flush writes the modified tiles in ascending order with tile
// 0 (the first-page fields, the tree header and the next record id) last, and
// UpdateDir pushes the file through to disk. A process killed after Flush
// returns keeps every change before it; one killed earlier loses the changes
// since the previous Flush and the file reads as it was then. When a flush
// shrinks the file (the tree freed its last pages, or Clear), the file is cut
// before tile 0 is written: a kill in between leaves a tree header whose page
// count the shorter file cannot hold, which the next Open reports as damage
// instead of reading past the end. A power loss during Flush can leave any
// mix of old and new tiles; the tree's checks report that as damage.
#include "NmbBPlusDataFile.h"

#include <cstring>

#include "NmbEndian.h"
#include "NmbTypeCharset.h"
#include "NmbTypeCodes.h"
#include "NmbTypeErrors.h"

namespace nmb {

namespace {

constexpr int kIdSize = 4;

// The record id a key starts with. A key shorter than an id (only a damaged
// page holds one) sorts before every id, so that the order stays total and
// nothing is read beyond the key.
int32_t KeyOf(std::span<const uint8_t> key) { return key.size() >= kIdSize ? LoadLE<int32_t>(key) : INT32_MIN; }

bool LessById(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t, void*) { return KeyOf(a) < KeyOf(b); }

struct TIdKey {
  explicit TIdKey(int32_t id) { StoreLE<int32_t>(Bytes, id); }
  std::span<const uint8_t> Span() const { return Bytes; }
  uint8_t Bytes[kIdSize];
};

}  // namespace

TNmbBPlusDataFile::~TNmbBPlusDataFile() { Close(); }

void TNmbBPlusDataFile::Close() {
  tree_.reset();  // its page sites go before the storage closes
  id_column_.clear();
  found_.clear();
  walk_id_ = -1;
  TNmbDataFile::Close();
}

template <typename F>
auto TNmbBPlusDataFile::Run(bool write, F&& f) -> decltype(f()) {
  using R = decltype(f());
  return Guard(write, [&]() -> R {
    try {
      return f();
    } catch (const ENmbBPlusTreeDamaged& e) {
      return static_cast<R>(TreeDamaged(e.Detail));
    }
  });
}

int16_t TNmbBPlusDataFile::TreeDamaged(const std::string& detail) {
  return Record(ENmbEngine(nmbErrReadFile,
                           ENmbEngine::Fmt(nmbErrReadFile, {file_name_}).Message() + ": B+ tree damaged: " + detail));
}

int16_t TNmbBPlusDataFile::Open(bool readOnly, bool exclusive, const std::string& password, TNmbStoredSchema& schema) {
  if (!OpenStorage(readOnly, exclusive)) return static_cast<int16_t>(-err_.Get().Code);
  int16_t rc = Run(false, [&]() -> int16_t {
    uint8_t fixed[kNmbBpOffIndexNames];
    if (FileSize() < static_cast<int64_t>(sizeof fixed)) return Corrupt();
    ReadBytes(0, fixed, sizeof fixed);
    std::span<const uint8_t> h(fixed);
    if (LoadLE<uint32_t>(h.subspan(kNmbBpOffMagic)) != kNmbBPlusDataMagic) return Record(nmbErrOldVersion, {});
    if (LoadLE<int16_t>(h.subspan(kNmbBpOffLevel)) != kNmbBPlusDataLevel) return Corrupt();
    level_ = kNmbBPlusDataLevel;
    uint8_t enc = h[kNmbBpOffEncryption];
    if (enc >= nmbEncProtection && enc <= nmbEncRijndael) return Record(nmbErrNotSupported, {NmbEncryptionName(enc)});
    encryption_ = nmbEncNone;  // any other value means none
    next_record_id_ = LoadLE<int32_t>(h.subspan(kNmbBpOffNextRecordId));
    if (next_record_id_ < 0) return Corrupt();
    // The tree may not switch the storage to other pages than the ones the
    // first page and the schema are read with.
    if (LoadLE<int32_t>(h.subspan(kNmbBpOffTree + bpt::kHdrPageSize)) != kNmbBPlusDataPageSize) return Corrupt();
    if (int16_t r = ReadIndexNamesAt(kNmbBpOffIndexNames); r < 0) return r;
    TNmbStoredSchema parsed;
    if (int16_t r = ReadSchemaAt(kNmbBpOffSchemaLength, password, parsed); r < 0) return r;
    const TNmbStoredColumn& first = parsed.Columns.front();
    if (first.Type != nmbRecordId || first.Size != kIdSize || record_size_ > kNmbBPlusMaxRecordSize) return Corrupt();
    // The schema block ends where the tree's pages begin.
    if (first_record_ % kNmbBPlusDataPageSize != 0) return Corrupt();
    const int64_t firstPage = first_record_ / kNmbBPlusDataPageSize;
    if (firstPage > INT32_MAX) return Corrupt();
    walk_id_ = -1;
    tree_ = std::make_unique<TNmbBPlusTree>(*client_, kNmbBpOffTree, 0, LessById);
    tree_->Open(nullptr, static_cast<int32_t>(firstPage));
    id_column_ = first.Name;
    schema = std::move(parsed);
    return 0;
  });
  if (rc < 0) Close();
  return rc;
}

int16_t TNmbBPlusDataFile::NewFile(int level, uint8_t encryption, const TNmbStoredSchema& schema,
                                   const std::vector<std::string>& indexNames, int32_t firstRecordId) {
  Close();
  if (level >= 1 && level < kNmbBPlusDataLevel) return Record(nmbErrNotSupportedAtLevel, {file_name_, "B+ data file"});
  if (level != kNmbBPlusDataLevel) return Record(nmbErrNotSupportedAtLevel, {file_name_, "Table level"});
  if (encryption >= nmbEncProtection && encryption <= nmbEncRijndael)
    return Record(nmbErrNotSupported, {NmbEncryptionName(encryption)});
  std::string why = NmbCheckStoredSchema(schema, level);
  if (!why.empty()) {
    if (schema.Columns.empty() || schema.Columns.size() > kNmbMaxDataColumns || why.rfind("record size", 0) == 0)
      return Record(nmbErrTooManyColumns, {});
    return Record(nmbErrText, {"Invalid table schema of \"" + file_name_ + "\": " + why});
  }
  const TNmbStoredColumn& first = schema.Columns.front();
  if (first.Type != nmbRecordId || first.Size != kIdSize)
    return Record(nmbErrText, {"First column must be a record id"});
  int recordSize = 0;
  for (const auto& c : schema.Columns) recordSize += c.Size;
  if (recordSize > kNmbBPlusMaxRecordSize)
    return Record(nmbErrText, {"A record of \"" + file_name_ + "\" takes " + std::to_string(recordSize) +
                               " bytes; a B+ data file holds at most " + std::to_string(kNmbBPlusMaxRecordSize)});
  if (firstRecordId < 0) return Record(nmbErrValueOutOfRange, {std::to_string(firstRecordId)});
  if (static_cast<int>(indexNames.size()) > kNmbIndexNameSlots) return Record(67, {});
  for (const std::string& n : indexNames)
    if (n.empty() || NmbUtf8ToUtf16(n).size() > static_cast<size_t>(kNmbIndexNameMaxChars)) return Record(58, {n});
  if (fs_->FileExists(file_name_)) return Record(nmbErrAlreadyExists, {file_name_});
  if (!CreateStorage()) return static_cast<int16_t>(-err_.Get().Code);
  level_ = level;
  encryption_ = nmbEncNone;
  int16_t rc = Run(true, [&]() -> int16_t {
    uint8_t fixed[kNmbBpOffTree] = {};
    std::span<uint8_t> h(fixed);
    StoreLE<uint32_t>(h.subspan(kNmbBpOffMagic), kNmbBPlusDataMagic);
    StoreLE<int16_t>(h.subspan(kNmbBpOffLevel), static_cast<int16_t>(level));
    StoreLE<int32_t>(h.subspan(kNmbBpOffNextRecordId), firstRecordId);
    h[kNmbBpOffEncryption] = nmbEncNone;
    WriteBytes(0, fixed, sizeof fixed);
    next_record_id_ = firstRecordId;
    index_names_ = indexNames;
    WriteIndexNamesAt(kNmbBpOffIndexNames);
    if (int16_t r = WriteSchemaAt(kNmbBpOffSchemaLength, schema); r < 0) return r;
    // Tree page 1 is the storage page right after the padded schema block.
    walk_id_ = -1;
    tree_ = std::make_unique<TNmbBPlusTree>(*client_, kNmbBpOffTree, 0, LessById);
    tree_->New(kNmbBPlusDataPageSize, nullptr, static_cast<int32_t>(first_record_ / kNmbBPlusDataPageSize));
    WriteHeaderInt32(kNmbBpOffNextRecordId, next_record_id_);
    id_column_ = first.Name;
    client_->Flush();
    return 0;
  });
  if (rc < 0) {
    tree_.reset();
    DiscardNewFile();
  }
  return rc;
}

int16_t TNmbBPlusDataFile::Clear() {
  if (!IsOpen()) return Record(nmbErrWriteFile, {file_name_});
  return Run(true, [&]() -> int16_t {
    tree_->Clear();
    return 0;
  });
}

int16_t TNmbBPlusDataFile::Invalidate() {
  if (!IsOpen()) return 0;
  return Run(false, [&]() -> int16_t {
    client_->Invalidate();
    tree_->Update();
    int32_t id = ReadNextRecordId();
    return id < 0 ? static_cast<int16_t>(id) : int16_t(0);
  });
}

void TNmbBPlusDataFile::Undo() {
  if (!IsOpen()) return;
  Run(false, [&]() -> int16_t {
    tree_->Undo();  // gives up the storage's unflushed pages, then re-reads the header
    int32_t id = ReadNextRecordId();
    return id < 0 ? static_cast<int16_t>(id) : int16_t(0);
  });
}

int16_t TNmbBPlusDataFile::Truncate() {
  if (!IsOpen()) return 0;
  return Run(true, [&]() -> int16_t {
    if (client_->PageCount() > tree_->StoragePageCount()) client_->SetPageCount(tree_->StoragePageCount());
    return 0;
  });
}

bool TNmbBPlusDataFile::FoundId(int32_t& id) {
  if (found_.size() != static_cast<size_t>(record_size_)) {
    TreeDamaged("an item of " + std::to_string(found_.size()) + " bytes where records have " +
                std::to_string(record_size_));
    return false;
  }
  id = LoadLE<int32_t>(found_);
  if (id < 0) {
    TreeDamaged("record id " + std::to_string(id) + " is negative");
    return false;
  }
  return true;
}

int32_t TNmbBPlusDataFile::GetFirstRecordNo() {
  if (!IsOpen()) return kNmbNoRecord;
  int32_t r = Run(false, [&]() -> int32_t {
    int32_t id;
    walk_id_ = -1;
    if (tree_->FindFirst(found_) != 0 || !FoundId(id)) return kNmbNoRecord;
    RememberWalk(id);
    return id;
  });
  return r < 0 ? kNmbNoRecord : r;
}

int32_t TNmbBPlusDataFile::GetLastRecordNo() {
  if (!IsOpen()) return kNmbNoRecord;
  int32_t r = Run(false, [&]() -> int32_t {
    int32_t id;
    walk_id_ = -1;
    if (tree_->FindLast(found_) != 0 || !FoundId(id)) return kNmbNoRecord;
    RememberWalk(id);
    return id;
  });
  return r < 0 ? kNmbNoRecord : r;
}

int32_t TNmbBPlusDataFile::GetNextRecordNo(int32_t recNo) {
  if (!IsOpen() || recNo < 0 || recNo == INT32_MAX) return kNmbNoRecord;
  int32_t r = Run(false, [&]() -> int32_t {
    int32_t id;
    walk_id_ = -1;
    if (tree_->Find(TIdKey(recNo + 1).Span(), found_) != 0 || !FoundId(id)) return kNmbNoRecord;
    // Ids out of order would let a walk go round for ever.
    if (id <= recNo) return TreeDamaged("record " + std::to_string(id) + " follows " + std::to_string(recNo));
    RememberWalk(id);
    return id;
  });
  return r < 0 ? kNmbNoRecord : r;
}

int32_t TNmbBPlusDataFile::GetPrevRecordNo(int32_t recNo) {
  if (!IsOpen() || recNo <= 0) return kNmbNoRecord;
  int32_t r = Run(false, [&]() -> int32_t {
    walk_id_ = -1;
    int rc = tree_->Find(TIdKey(recNo).Span(), found_);
    if (rc == 0) {
      // The item before the first one not less than recNo.
      std::vector<uint8_t> at(found_);
      rc = tree_->FindPrev(at, found_);
    } else {
      rc = tree_->FindLast(found_);
    }
    int32_t id;
    if (rc != 0 || !FoundId(id)) return kNmbNoRecord;
    if (id >= recNo) return TreeDamaged("record " + std::to_string(id) + " precedes " + std::to_string(recNo));
    RememberWalk(id);
    return id;
  });
  return r < 0 ? kNmbNoRecord : r;
}

int16_t TNmbBPlusDataFile::ReadRecord(int32_t recNo, uint8_t* buffer) {
  if (!IsOpen() || recNo < 0) return NotFound();
  return Run(false, [&]() -> int16_t {
    // Right after a walk step onto this record, found_ holds it already.
    if (!WalkedTo(recNo)) {
      walk_id_ = -1;
      if (tree_->Find(TIdKey(recNo).Span(), found_) != 0 || KeyOf(found_) != recNo) return NotFound();
      int32_t id;
      if (!FoundId(id)) return static_cast<int16_t>(-err_.Get().Code);
      RememberWalk(id);
    }
    std::memcpy(buffer, found_.data(), found_.size());
    return 0;
  });
}

int16_t TNmbBPlusDataFile::WriteRecord(int32_t recNo, const uint8_t* buffer) {
  if (!IsOpen() || recNo < 0) return NotFound();
  if (LoadLE<int32_t>(std::span<const uint8_t>(buffer, kIdSize)) != recNo) return Record(49, {"Buffer"});
  return Run(true, [&]() -> int16_t {
    walk_id_ = -1;
    if (tree_->Find(TIdKey(recNo).Span(), found_) != 0 || KeyOf(found_) != recNo) return NotFound();
    // The tree has no in-place update: the old item goes and the new one,
    // of the same size, takes its place.
    if (!tree_->Delete(TIdKey(recNo).Span())) return NotFound();
    tree_->Insert(std::span<const uint8_t>(buffer, static_cast<size_t>(record_size_)));
    return 0;
  });
}

int32_t TNmbBPlusDataFile::InsertRecord(const uint8_t* buffer) {
  if (!IsOpen()) return Record(nmbErrWriteFile, {file_name_});
  if (!CanAppend()) return Record(nmbErrCapacityReached, {file_name_});
  const int32_t id = LoadLE<int32_t>(std::span<const uint8_t>(buffer, kIdSize));
  if (id < 0) return Record(nmbErrValueOutOfRange, {std::to_string(id)});
  return Run(true, [&]() -> int32_t {
    walk_id_ = -1;
    if (!tree_->InsertUnique(std::span<const uint8_t>(buffer, static_cast<size_t>(record_size_))))
      return Record(30, {id_column_});
    return id;
  });
}

int16_t TNmbBPlusDataFile::DeleteRecord(int32_t recNo) {
  if (!IsOpen() || recNo < 0) return NotFound();
  return Run(true, [&]() -> int16_t { return tree_->Delete(TIdKey(recNo).Span()) ? int16_t(0) : NotFound(); });
}

}  // namespace nmb
