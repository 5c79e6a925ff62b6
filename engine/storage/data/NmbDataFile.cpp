// The parts every data file shares: storage, byte ranges across pages, the
// index-name area, the schema block, record ids and error recording.
//
// Sync contract: nothing here writes to the file system directly. Every
// write goes into cached pages; Flush hands the modified tiles to the
// operating system (tile 0, which holds the counters, last) and UpdateDir
// pushes them through to disk. A process killed after Flush returns keeps
// everything written before it; a process killed before loses the changes
// since the previous Flush, and the header then still describes the records
// that were flushed.
#include "NmbDataFile.h"

#include <algorithm>

#include "NmbBPlusDataFileFormat.h"
#include "NmbEndian.h"
#include "NmbText.h"
#include "NmbTypeCharset.h"
#include "NmbTypeCodes.h"
#include "NmbTypeErrors.h"

namespace nmb {

// Only stores its arguments; no storage is opened, so IsOpen() stays false while level_ keeps its
// initial -1.
TNmbDataFile::TNmbDataFile(TNmbLastError& err, TkxFileSystem* fs, int16_t sessionHdl, std::string fileName,
                           TNmbPageManager& pm)
    : err_(err), pm_(pm), fs_(fs), session_(sessionHdl), file_name_(std::move(fileName)) {}

// Goes through Close, which closes the storage without flushing, so changes not yet passed to
// Flush are not written by destruction.
TNmbDataFile::~TNmbDataFile() { Close(); }

void TNmbDataFile::Close() {
  // The page sites are dropped before the storage they were created from is closed.
  site_.reset();
  header_.reset();
  index_names_.clear();
  if (client_) {
    // Failures while closing are swallowed so that Close, called from the destructor, never
    // throws.
    try {
      if (client_->IsOpen()) client_->Close();
    } catch (const std::exception&) {
    }
    client_.reset();
  }
  // Back to the closed state: IsOpen() is false, and last_obtained_ of -1 means no id can be
  // revoked until a new one is obtained.
  level_ = -1;
  last_obtained_ = -1;
  record_size_ = 0;
  first_record_ = 0;
}

bool TNmbDataFile::OpenStorage(bool readOnly, bool exclusive) {
  // Any storage already held is dropped first, so opening twice never leaves a second client
  // behind.
  Close();
  client_ = std::make_unique<TNmbClientStorage>(pm_, nullptr, session_, fs_);
  client_->SetFileName(file_name_);
  // The page size is set before Open; the check after Open catches a storage the page manager
  // already holds with another size.
  client_->SetPageSize(kNmbDataPageSize);
  try {
    client_->Open(readOnly, exclusive);
  } catch (const ENmbStorageNotFound&) {
    client_.reset();
    Record(nmbErrFileNotFound, {file_name_});
    return false;
  } catch (const ENmbPageManager&) {
    client_.reset();
    Record(nmbErrCannotOpenFile, {file_name_});
    return false;
  }
  if (client_->GetPageSize() != kNmbDataPageSize) {  // opened elsewhere with other pages
    client_->Close();
    client_.reset();
    Record(nmbErrCannotOpenFile, {file_name_});
    return false;
  }
  // site_ moves over record pages while header_ stays on page 0, so reading a counter does not
  // move the site a record operation is using.
  site_ = client_->CreatePageSite();
  header_ = client_->CreatePageSite();
  return true;
}

// Like OpenStorage, but creates a new storage; no size check follows because this object set the
// size itself.
bool TNmbDataFile::CreateStorage() {
  Close();
  client_ = std::make_unique<TNmbClientStorage>(pm_, nullptr, session_, fs_);
  client_->SetFileName(file_name_);
  client_->SetPageSize(kNmbDataPageSize);
  try {
    client_->NewStorage();
  } catch (const ENmbPageManager&) {
    client_.reset();
    Record(nmbErrCannotOpenFile, {file_name_});
    return false;
  }
  site_ = client_->CreatePageSite();
  header_ = client_->CreatePageSite();
  return true;
}

// Undo drops the cached pages of the failed creation before the file is deleted; the delete runs
// even when no storage was ever opened.
void TNmbDataFile::DiscardNewFile() {
  if (client_ && client_->IsOpen()) {
    site_.reset();
    header_.reset();
    try {
      client_->Undo();
    } catch (const std::exception&) {
    }
  }
  Close();
  fs_->DeleteFile(file_name_);
}

// 0 on a closed file, so the size checks in ReadSchemaAt and ReadIndexNamesAt then report
// corruption.
int64_t TNmbDataFile::FileSize() const { return client_ ? client_->GetSize() : 0; }

// Follows GetNextRecordNo until `most` records are read or a number of 0 or less ends the run.
// Example: most 3, records 5 and 9, then none: returns 2 with recNos {5, 9}.
int32_t TNmbDataFile::ReadRecordRun(int32_t first, int32_t most, int count, uint8_t* buffer, int32_t* recNos) {
  int32_t n = 0;
  for (int32_t r = first; n < most && r > 0; r = GetNextRecordNo(r)) {
    // The buffer offset is computed in 64 bits; an error ends the run and is returned in place of
    // the count already read.
    if (int16_t rc = ReadRecordPrefix(r, buffer + int64_t(n) * record_size_, count); rc < 0) return rc;
    recNos[n++] = r;
  }
  return n;
}

// Splits the range at page boundaries: offset 4090 with count 10 copies 6 bytes from page 0 at
// 4090, then 4 bytes from page 1 at 0. A page is loaded only when the site is not already on it.
void TNmbDataFile::ReadBytes(int64_t offset, void* dest, int count) {
  auto* out = static_cast<uint8_t*>(dest);
  while (count > 0) {
    int64_t page = offset / kNmbDataPageSize;
    int at = static_cast<int>(offset % kNmbDataPageSize);
    int n = std::min(count, kNmbDataPageSize - at);
    if (site_->PageNo() != page) site_->LoadPage(page);
    site_->CopyTo(at, out, n);
    out += n;
    offset += n;
    count -= n;
  }
}

void TNmbDataFile::WriteBytes(int64_t offset, const void* src, int count) {
  auto* in = static_cast<const uint8_t*>(src);
  while (count > 0) {
    int64_t page = offset / kNmbDataPageSize;
    int at = static_cast<int>(offset % kNmbDataPageSize);
    int n = std::min(count, kNmbDataPageSize - at);
    if (site_->PageNo() != page) {
      // A page at or beyond the page count is initialised rather than loaded, which grows the
      // file; existing pages are loaded so that bytes outside the range keep their content.
      if (page >= client_->PageCount())
        site_->InitPage(page);
      else
        site_->LoadPage(page);
    }
    site_->CopyFrom(in, n, at);
    in += n;
    offset += n;
    count -= n;
  }
}

// A counter that crosses the end of page 0 is read byte-wise through site_: at offset 4094, two
// bytes come from page 0 and two from page 1.
int32_t TNmbDataFile::ReadHeaderInt32(int64_t offset) {
  if (offset + 4 > kNmbDataPageSize) {  // a counter behind a long header (levels 2-4)
    uint8_t b[4];
    ReadBytes(offset, b, 4);
    return LoadLE<int32_t>(b);
  }
  // Everything else is read through header_, which stays on page 0.
  if (header_->PageNo() != 0) header_->LoadPage(0);
  return header_->ReadInt32(static_cast<int>(offset));
}

void TNmbDataFile::WriteHeaderInt32(int64_t offset, int32_t v) {
  if (offset + 4 > kNmbDataPageSize) {
    uint8_t b[4];
    StoreLE<int32_t>(b, v);
    WriteBytes(offset, b, 4);
    return;
  }
  if (header_->PageNo() != 0) header_->LoadPage(0);
  header_->WriteInt32(static_cast<int>(offset), v);
}

// Each helper returns what SetLastError returns, the negated code that callers pass up unchanged.
int16_t TNmbDataFile::Record(const ENmbEngine& e) { return err_.SetLastError(e); }
int16_t TNmbDataFile::Record(int code, std::initializer_list<TNmbArg> args) { return err_.SetLastError(code, args); }
int16_t TNmbDataFile::ReadError() { return Record(nmbErrReadFile, {file_name_}); }
int16_t TNmbDataFile::WriteError() { return Record(nmbErrWriteFile, {file_name_}); }
int16_t TNmbDataFile::Corrupt() { return Record(nmbErrHeaderCorrupt, {}); }

// The length field and the block are both checked against the file size before the block is
// allocated and read.
int16_t TNmbDataFile::ReadSchemaAt(int64_t lengthOffset, const std::string& password, TNmbStoredSchema& schema) {
  int64_t size = FileSize();
  if (lengthOffset + 4 > size) return Corrupt();
  int32_t length = 0;
  ReadBytes(lengthOffset, &length, 4);
  int64_t start = lengthOffset + 4;
  if (length < 0 || start + length > size) return Corrupt();
  std::vector<uint8_t> block(static_cast<size_t>(length));
  ReadBytes(start, block.data(), length);
  TNmbStoredSchema parsed;
  // The block is parsed into a local, so `schema`, the record size and the first record offset
  // change only on success.
  if (int16_t rc = SchemaFaultError(NmbReadSchemaBlock(block, level_, parsed), password); rc < 0) return rc;
  record_size_ = parsed.RecordSize;
  // Records start right after the block: lengthOffset 100 and length 300 give start 104 and first
  // record 404.
  first_record_ = start + length;
  schema = std::move(parsed);
  return 0;
}

// sfNone leaves the switch and goes on to the password check below.
int16_t TNmbDataFile::SchemaFaultError(TNmbSchemaFault fault, const std::string& password) {
  switch (fault) {
    case sfNone:
      break;
    case sfCredentials:
      return Record(nmbErrInvalidCredentials, {});
    case sfPassword:
      return Record(nmbErrNotSupported, {"Table passwords"});
    case sfCorrupt:
      return Corrupt();
  }
  // No password is stored; a password given for the table cannot match.
  if (!password.empty()) return Record(nmbErrInvalidCredentials, {});
  return 0;
}

int16_t TNmbDataFile::WriteSchemaAt(int64_t lengthOffset, const TNmbStoredSchema& schema) {
  std::vector<uint8_t> block = NmbWriteSchemaBlock(schema, level_, NmbNewCheckString());
  int64_t start = lengthOffset + 4;
  // The block is padded with zeros up to the offset NmbFirstRecordOffset gives, and the padded
  // length is stored, so ReadSchemaAt's start + length finds the same first record offset.
  int64_t first = NmbFirstRecordOffset(start, static_cast<int64_t>(block.size()));
  block.resize(static_cast<size_t>(first - start), 0);
  int32_t length = static_cast<int32_t>(block.size());
  WriteBytes(lengthOffset, &length, 4);
  WriteBytes(start, block.data(), length);
  record_size_ = 0;
  for (const auto& c : schema.Columns) record_size_ += c.Size;
  first_record_ = first;
  return 0;
}

// The area is a 2-byte count followed by fixed slots, each a 2-byte character count and UTF-16
// units; the list is replaced only after every slot has passed its checks.
int16_t TNmbDataFile::ReadIndexNamesAt(int64_t offset) {
  std::vector<uint8_t> area(kNmbIndexNameAreaSize);
  if (offset + kNmbIndexNameAreaSize > FileSize()) return Corrupt();
  ReadBytes(offset, area.data(), kNmbIndexNameAreaSize);
  int16_t count = LoadLE<int16_t>(area);
  if (count < 0 || count > MaxIndexNames()) return Corrupt();
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::span<const uint8_t> slot(area.data() + 2 + i * kNmbIndexNameSlotSize, kNmbIndexNameSlotSize);
    int16_t n = LoadLE<int16_t>(slot);
    if (n < 0 || n > kNmbIndexNameMaxChars) return Corrupt();
    std::u16string w(static_cast<size_t>(n), u'\0');
    for (int k = 0; k < n; ++k)
      w[static_cast<size_t>(k)] = static_cast<char16_t>(LoadLE<uint16_t>(slot.subspan(2 + 2 * k)));
    names.push_back(NmbUtf16ToUtf8(w));
    // An index name becomes part of a file name: one that could reach
    // outside the table's folder is damage, not a name.
    const std::string& name = names.back();
    if (name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos) return Corrupt();
  }
  index_names_ = std::move(names);
  return 0;
}

void TNmbDataFile::WriteIndexNamesAt(int64_t offset) {
  // Zero-filled, so unused slots and the tail of each name are zero; the whole area is written
  // each time.
  std::vector<uint8_t> area(kNmbIndexNameAreaSize, 0);
  StoreLE<int16_t>(area, static_cast<int16_t>(index_names_.size()));
  for (size_t i = 0; i < index_names_.size(); ++i) {
    std::span<uint8_t> slot(area.data() + 2 + i * kNmbIndexNameSlotSize, kNmbIndexNameSlotSize);
    std::u16string w = NmbUtf8ToUtf16(index_names_[i]);
    StoreLE<int16_t>(slot, static_cast<int16_t>(w.size()));
    for (size_t k = 0; k < w.size(); ++k) StoreLE<uint16_t>(slot.subspan(2 + 2 * k), static_cast<uint16_t>(w[k]));
  }
  WriteBytes(offset, area.data(), kNmbIndexNameAreaSize);
}

int16_t TNmbDataFile::ReadIndexNames() {
  if (!IsOpen()) return Record(nmbErrReadFile, {file_name_});
  if (level_ < 5) return 0;  // levels 2-4: read with the header, and never changed here
  return Guard(false, [&]() -> int16_t { return ReadIndexNamesAt(IndexNamesOffset()); });
}

int16_t TNmbDataFile::WriteIndexNames(const std::vector<std::string>& names) {
  if (!IsOpen()) return Record(nmbErrWriteFile, {file_name_});
  if (static_cast<int>(names.size()) > MaxIndexNames()) return Record(67, {});
  // Every name is checked before Guard runs, so a refused list writes nothing; length is counted
  // in UTF-16 units, and an empty name is refused.
  for (const std::string& n : names)
    if (n.empty() || NmbUtf8ToUtf16(n).size() > static_cast<size_t>(kNmbIndexNameMaxChars)) return Record(58, {n});
  // At levels 2 to 4 Guard refuses before the lambda runs, so the in-memory list stays as it was.
  return Guard(true, [&]() -> int16_t {
    index_names_ = names;
    WriteIndexNamesAt(IndexNamesOffset());
    return 0;
  });
}

// Compares with NmbSameText and removes only the first match; nothing is written to the file.
void TNmbDataFile::DeleteIndexName(const std::string& name) {
  auto it = std::find_if(index_names_.begin(), index_names_.end(),
                         [&](const std::string& n) { return NmbSameText(n, name); });
  if (it != index_names_.end()) index_names_.erase(it);
}

// A layout without a counter (negative offset) returns the cached value; a negative stored value
// counts as corrupt because negative results mean errors.
int32_t TNmbDataFile::ReadNextRecordId() {
  if (!IsOpen()) return Record(nmbErrReadFile, {file_name_});
  return Guard(false, [&]() -> int32_t {
    if (NextRecordIdOffset() < 0) return next_record_id_;  // a file without a counter
    int32_t id = ReadHeaderInt32(NextRecordIdOffset());
    if (id < 0) return Corrupt();
    next_record_id_ = id;
    return id;
  });
}

int16_t TNmbDataFile::WriteNextRecordId() {
  if (!IsOpen()) return Record(nmbErrWriteFile, {file_name_});
  return Guard(true, [&]() -> int16_t {
    WriteHeaderInt32(NextRecordIdOffset(), next_record_id_);
    return 0;
  });
}

// Clearing last_obtained_ keeps an id obtained earlier from being revoked against the new counter.
int16_t TNmbDataFile::SetNextRecordId(int32_t id) {
  if (id < 0) return Record(nmbErrValueOutOfRange, {std::to_string(id)});
  next_record_id_ = id;
  last_obtained_ = -1;
  return WriteNextRecordId();
}

// Reads the counter from the file each time. Example: stored 41 returns 41 and writes 42; if that
// write fails, the cached value goes back to 41.
int32_t TNmbDataFile::ObtainNewRecordId() {
  int32_t id = ReadNextRecordId();
  if (id < 0) return id;
  if (id >= kNmbMaxRecordId) return Record(nmbErrCapacityReached, {file_name_});
  next_record_id_ = id + 1;
  int16_t rc = WriteNextRecordId();
  if (rc < 0) {
    next_record_id_ = id;
    return rc;
  }
  last_obtained_ = id;
  return id;
}

// Example: 41 obtained, counter 42: the counter returns to 41; a second revoke of 41 finds
// last_obtained_ at -1 and changes nothing.
int16_t TNmbDataFile::RevokeRecordId(int32_t id) {
  int32_t next = ReadNextRecordId();
  if (next < 0) return static_cast<int16_t>(next);
  // Only the id this file handed out last, once: after it is given back the
  // counter equals the id before it plus one, which must not give that one
  // back too, since its record may exist.
  if (id != last_obtained_ || id < 0 || id >= kNmbMaxRecordId || next != id + 1) return 0;
  last_obtained_ = -1;
  next_record_id_ = id;
  return WriteNextRecordId();
}

// A closed file has nothing to flush and is not an error; a page-manager failure becomes the write
// error.
int16_t TNmbDataFile::Flush() {
  if (!IsOpen()) return 0;
  try {
    client_->Flush();
  } catch (const ENmbPageManager&) {
    return WriteError();
  }
  return 0;
}

// Failures of Undo are swallowed; a closed file is left alone.
void TNmbDataFile::Undo() {
  if (!IsOpen()) return;
  try {
    client_->Undo();
  } catch (const std::exception&) {
  }
}

int16_t TNmbDataFile::UpdateDir() {
  if (!IsOpen()) return 0;
  try {
    client_->UpdateDir();
  } catch (const ENmbPageManager&) {
    return WriteError();
  }
  return 0;
}

int64_t TNmbDataFile::StorageSize() const { return FileSize(); }

// An empty schema, or a level below 6, always gives the heap file; the B+ file also needs the
// whole record, the sum of all column sizes, to fit.
TNmbDataFileClass NmbChooseDataFileClass(int level, const TNmbStoredSchema& schema) {
  if (level < 6 || schema.Columns.empty()) return dfcHeap;
  const TNmbStoredColumn& first = schema.Columns.front();
  if (first.Type != nmbRecordId || first.Size != 4 || first.Name != "_XXX") return dfcHeap;
  int size = 0;
  for (const auto& c : schema.Columns) size += c.Size;
  return size <= kNmbBPlusMaxRecordSize ? dfcBPlus : dfcHeap;
}

// Any code not listed, no encryption included, gives "No encryption".
std::string NmbEncryptionName(uint8_t code) {
  switch (code) {
    case nmbEncProtection:
      return "Protection encryption";
    case nmbEncClassic:
      return "Classic encryption";
    case nmbEncFast:
      return "Fast encryption";
    case nmbEncBlowfish:
      return "Blowfish encryption";
    case nmbEncRijndael:
      return "Rijndael encryption";
    default:
      return "No encryption";
  }
}

}  // namespace nmb
