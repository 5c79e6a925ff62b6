// The heap data file of levels 5 and 6, and reading levels 2 to 4.
//
// Sync contract: records and header fields are written into cached pages
// only. Flush writes the modified tiles, tile 0 (magic, record count, next
// record id) last, so that a process killed during a flush leaves a header
// whose count covers only records that reached the file when the file grew.
// A kill before Flush loses the changes since the previous Flush. Shrinking
// the record array (DeleteRecord, Clear) lowers the page count, and the flush
// truncates the file before it writes tile 0: a kill between the two leaves
// a count that the shorter file cannot hold, which the next Open reports as
// damaged rather than reading past the end. UpdateDir pushes the file through
// to disk.
#include "NmbHeapDataFile.h"

#include <algorithm>

#include "NmbEndian.h"
#include "NmbOldHeader.h"
#include "NmbTypeCharset.h"
#include "NmbTypeErrors.h"

namespace nmb {

namespace {

int64_t PagesFor(int64_t bytes) { return (bytes + kNmbDataPageSize - 1) / kNmbDataPageSize; }

}  // namespace

int16_t TNmbHeapDataFile::Open(bool readOnly, bool exclusive, const std::string& password, TNmbStoredSchema& schema) {
  if (!OpenStorage(readOnly, exclusive)) return static_cast<int16_t>(-err_.Get().Code);
  int16_t rc = Guard(false, [&]() -> int16_t {
    int64_t size = FileSize();
    uint8_t fixed[kNmbDfOffIndexNames];
    if (size < static_cast<int64_t>(sizeof fixed)) return Corrupt();
    ReadBytes(0, fixed, sizeof fixed);
    std::span<const uint8_t> h(fixed);
    if (LoadLE<uint32_t>(h.subspan(kNmbDfOffMagic)) != kNmbDataMagic) return Record(nmbErrOldVersion, {});
    int16_t level = LoadLE<int16_t>(h.subspan(kNmbDfOffLevel));
    if (level > 6 || level < 1) return Corrupt();
    if (level < 2) return Record(nmbErrNotSupported, {"Reading tables of level " + std::to_string(level)});
    if (level < 5) {
      // Never changed here: opened read-only, so that not even the storage's
      // rounding of the file to whole tiles reaches it.
      if (!readOnly && !OpenStorage(true, exclusive)) return static_cast<int16_t>(-err_.Get().Code);
      return OpenOldLevel(password, schema);
    }
    level_ = level;
    uint8_t enc = h[kNmbDfOffEncryption];
    if (enc >= nmbEncProtection && enc <= nmbEncRijndael) return Record(nmbErrNotSupported, {NmbEncryptionName(enc)});
    encryption_ = nmbEncNone;  // any other value means none
    next_record_id_ = LoadLE<int32_t>(h.subspan(kNmbDfOffNextRecordId));
    if (next_record_id_ < 0) return Corrupt();
    if (int16_t r = ReadIndexNamesAt(kNmbDfOffIndexNames); r < 0) return r;
    if (int16_t r = ReadSchemaAt(kNmbDfOffSchemaLength, password, schema); r < 0) return r;
    return LoadRecordCount();
  });
  if (rc < 0) Close();
  return rc;
}

int16_t TNmbHeapDataFile::OpenOldLevel(const std::string& password, TNmbStoredSchema& schema) {
  TNmbOldHeader h;
  TNmbReadAt read = [this](int64_t offset, void* dest, int count) { ReadBytes(offset, dest, count); };
  if (int16_t rc = SchemaFaultError(NmbReadOldHeader(read, FileSize(), h), password); rc < 0) return rc;
  level_ = h.Level;
  encryption_ = nmbEncNone;
  record_size_ = h.Schema.RecordSize;
  first_record_ = h.FirstRecord;
  // Without a RecordId column the file has no counter (reading it gives 0).
  old_next_id_offset_ = h.HasRecordId ? h.FirstRecord - 4 : -1;
  next_record_id_ = h.NextRecordId;
  index_names_ = std::move(h.IndexNames);
  schema = std::move(h.Schema);
  return LoadRecordCount();
}

int16_t TNmbHeapDataFile::LoadRecordCount() {
  int32_t count = ReadHeaderInt32(RecordCountOffset());
  if (count < 0 || first_record_ + int64_t(count) * record_size_ > FileSize()) return Corrupt();
  record_count_ = count;
  known_pages_ = PagesFor(first_record_ + int64_t(count) * record_size_);
  return 0;
}

void TNmbHeapDataFile::StoreRecordCount(int32_t count) {
  WriteHeaderInt32(RecordCountOffset(), count);
  record_count_ = count;
  known_pages_ = PagesFor(first_record_ + int64_t(count) * record_size_);
  client_->SetPageCount(known_pages_);
}

int16_t TNmbHeapDataFile::NewFile(int level, uint8_t encryption, const TNmbStoredSchema& schema,
                                  const std::vector<std::string>& indexNames, int32_t firstRecordId) {
  Close();
  if (level >= 1 && level <= 3) return Record(nmbErrNotSupportedAtLevel, {file_name_, "Table level"});
  if (level == 4) return Record(nmbErrNotSupported, {"Creating tables of level 4"});
  if (level < 1 || level > 6) return Record(nmbErrNotSupportedAtLevel, {file_name_, "Table level"});
  if (encryption >= nmbEncProtection && encryption <= nmbEncRijndael)
    return Record(nmbErrNotSupported, {NmbEncryptionName(encryption)});
  std::string why = NmbCheckStoredSchema(schema, level);
  if (!why.empty()) {
    if (schema.Columns.empty() || schema.Columns.size() > kNmbMaxDataColumns || why.rfind("record size", 0) == 0)
      return Record(nmbErrTooManyColumns, {});
    return Record(nmbErrText, {"Invalid table schema of \"" + file_name_ + "\": " + why});
  }
  if (firstRecordId < 0) return Record(nmbErrValueOutOfRange, {std::to_string(firstRecordId)});
  if (static_cast<int>(indexNames.size()) > kNmbIndexNameSlots) return Record(67, {});
  if (fs_->FileExists(file_name_)) return Record(nmbErrAlreadyExists, {file_name_});
  if (!CreateStorage()) return static_cast<int16_t>(-err_.Get().Code);
  level_ = level;
  encryption_ = nmbEncNone;
  int16_t rc = Guard(true, [&]() -> int16_t {
    uint8_t fixed[kNmbDfOffIndexNames] = {};
    std::span<uint8_t> h(fixed);
    StoreLE<uint32_t>(h.subspan(kNmbDfOffMagic), kNmbDataMagic);
    StoreLE<int16_t>(h.subspan(kNmbDfOffLevel), static_cast<int16_t>(level));
    h[kNmbDfOffEncryption] = nmbEncNone;
    StoreLE<int32_t>(h.subspan(kNmbDfOffRecordCount), 0);
    StoreLE<int32_t>(h.subspan(kNmbDfOffNextRecordId), firstRecordId);
    WriteBytes(0, fixed, sizeof fixed);
    next_record_id_ = firstRecordId;
    for (const std::string& n : indexNames)
      if (n.empty() || NmbUtf8ToUtf16(n).size() > static_cast<size_t>(kNmbIndexNameMaxChars)) return Record(58, {n});
    index_names_ = indexNames;
    WriteIndexNamesAt(kNmbDfOffIndexNames);
    if (int16_t r = WriteSchemaAt(kNmbDfOffSchemaLength, schema); r < 0) return r;
    StoreRecordCount(0);
    client_->Flush();
    return 0;
  });
  if (rc < 0) DiscardNewFile();
  return rc;
}

int16_t TNmbHeapDataFile::Clear() {
  if (!IsOpen()) return Record(nmbErrWriteFile, {file_name_});
  return Guard(true, [&]() -> int16_t {
    StoreRecordCount(0);
    return 0;
  });
}

int16_t TNmbHeapDataFile::Invalidate() {
  if (!IsOpen()) return 0;
  return Guard(false, [&]() -> int16_t {
    client_->Invalidate();
    if (int32_t id = ReadNextRecordId(); id < 0) return static_cast<int16_t>(id);
    return LoadRecordCount();
  });
}

int32_t TNmbHeapDataFile::GetNextRecordNo(int32_t recNo) {
  return recNo >= 0 && recNo < record_count_ ? recNo + 1 : kNmbNoRecord;
}

int32_t TNmbHeapDataFile::GetPrevRecordNo(int32_t recNo) {
  if (recNo > record_count_ + 1 || recNo <= 1) return kNmbNoRecord;
  return recNo - 1;
}

int16_t TNmbHeapDataFile::ReadRecord(int32_t recNo, uint8_t* buffer) {
  if (recNo < 1 || recNo > record_count_) return NotFound();
  return Guard(false, [&]() -> int16_t {
    ReadBytes(RecordOffset(recNo), buffer, record_size_);
    return 0;
  });
}

int16_t TNmbHeapDataFile::ReadRecordPrefix(int32_t recNo, uint8_t* buffer, int count) {
  if (recNo < 1 || recNo > record_count_) return NotFound();
  return Guard(false, [&]() -> int16_t {
    ReadBytes(RecordOffset(recNo), buffer, std::clamp(count, 0, record_size_));
    return 0;
  });
}

int32_t TNmbHeapDataFile::ReadRecordRun(int32_t first, int32_t most, int count, uint8_t* buffer, int32_t* recNos) {
  if (first < 1 || first > record_count_ || most < 1) return 0;
  // A heap's records are numbered 1 to the count without gaps.
  const int32_t n = std::min(most, record_count_ - first + 1);
  const int bytes = std::clamp(count, 0, record_size_);
  return Guard(false, [&]() -> int32_t {
    for (int32_t i = 0; i < n; ++i) {
      ReadBytes(RecordOffset(first + i), buffer + int64_t(i) * record_size_, bytes);
      recNos[i] = first + i;
    }
    return n;
  });
}

int16_t TNmbHeapDataFile::WriteRecord(int32_t recNo, const uint8_t* buffer) {
  if (recNo < 1 || recNo > record_count_) return NotFound();
  return Guard(true, [&]() -> int16_t {
    WriteBytes(RecordOffset(recNo), buffer, record_size_);
    return 0;
  });
}

int32_t TNmbHeapDataFile::InsertRecord(const uint8_t* buffer) {
  if (!IsOpen()) return Record(nmbErrWriteFile, {file_name_});
  if (!CanAppend()) return Record(nmbErrCapacityReached, {file_name_});
  return Guard(true, [&]() -> int32_t {
    int32_t recNo = record_count_ + 1;
    WriteBytes(RecordOffset(recNo), buffer, record_size_);
    WriteHeaderInt32(RecordCountOffset(), recNo);
    record_count_ = recNo;
    // The page count only grows here; asking the storage (which takes the
    // page manager's lock) is needed only when a record enters a new page.
    int64_t pages = PagesFor(first_record_ + int64_t(recNo) * record_size_);
    if (pages > known_pages_) {
      if (pages > client_->PageCount()) client_->SetPageCount(pages);
      known_pages_ = pages;
    }
    return recNo;
  });
}

int16_t TNmbHeapDataFile::DeleteRecord(int32_t recNo) {
  if (recNo < 1 || recNo > record_count_) return NotFound();
  return Guard(true, [&]() -> int16_t {
    StoreRecordCount(record_count_ - 1);
    return 0;
  });
}

void TNmbHeapDataFile::Undo() {
  if (!IsOpen()) return;
  TNmbDataFile::Undo();
  Guard(false, [&]() -> int16_t {
    if (int32_t id = ReadNextRecordId(); id < 0) return static_cast<int16_t>(id);
    return LoadRecordCount();
  });
}

int16_t TNmbHeapDataFile::Truncate() {
  if (!IsOpen()) return 0;
  return Guard(true, [&]() -> int16_t {
    known_pages_ = PagesFor(first_record_ + int64_t(record_count_) * record_size_);
    client_->SetPageCount(known_pages_);
    return 0;
  });
}

}  // namespace nmb
