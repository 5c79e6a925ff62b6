// TNmbDataFile: the data file of one table, holding its header, its stored
// schema and its records, read and written through the page manager with
// 4096-byte pages (so a byte range may span pages).
//
// Two classes share this base: TNmbHeapDataFile keeps fixed-size records in
// an array numbered 1 to count; a B+ data file keeps them as items of a tree
// keyed by record id. The base owns what both have: the page storage and its
// page sites, the list of index names and its area, the schema block with
// its length, the next-record-id counter, and the translation of page-manager
// failures into the engine's read and write errors.
//
// Errors: every operation returns 0 (or its result) or a negated engine code
// after recording the message in the session's last error. A record number
// that is not one of the file's records is refused with code 19.
//
// State: created closed (Level() == -1); Open or NewFile opens the storage
// and its page sites; Close drops the sites, clears the index names and
// closes the storage without flushing. Not thread-safe per object: one
// table component uses it at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NmbDataFileFormat.h"
#include "NmbError.h"
#include "NmbPageMan.h"
#include "NmbSchemaBlock.h"

namespace nmb {

class TNmbDataFile {
 public:
  // `err` is the last-error record of the session that owns the file.
  TNmbDataFile(TNmbLastError& err, TkxFileSystem* fs, int16_t sessionHdl, std::string fileName,
               TNmbPageManager& pm = TNmbPageManager::Instance());
  virtual ~TNmbDataFile();
  TNmbDataFile(const TNmbDataFile&) = delete;
  TNmbDataFile& operator=(const TNmbDataFile&) = delete;

  // Opens an existing file and fills `schema` and the index names. A
  // non-empty `password` must match the table's.
  virtual int16_t Open(bool readOnly, bool exclusive, const std::string& password, TNmbStoredSchema& schema) = 0;
  // Creates the file (which must not exist) for a table of `level` with
  // `encryption` (TNmbEncryption), the given schema and index names, and
  // `firstRecordId` as next record id. On failure nothing is left behind.
  virtual int16_t NewFile(int level, uint8_t encryption, const TNmbStoredSchema& schema,
                          const std::vector<std::string>& indexNames, int32_t firstRecordId) = 0;
  // Virtual so that a class holding more on the storage drops it first.
  virtual void Close();
  bool IsOpen() const { return level_ > 0; }
  // The page storage of the file while open, else null.
  TNmbClientStorage* Storage() const { return client_.get(); }

  // ---- Records. ----
  virtual int16_t Clear() = 0;
  // Drops cached pages and re-reads what other processes may have changed.
  virtual int16_t Invalidate() = 0;
  virtual bool CanAppend() const = 0;
  virtual bool CanDelete() const = 0;
  // Record numbers in file order; kNmbNoRecord when there is none.
  virtual int32_t GetFirstRecordNo() = 0;
  virtual int32_t GetNextRecordNo(int32_t recNo) = 0;
  virtual int32_t GetPrevRecordNo(int32_t recNo) = 0;
  virtual int32_t GetLastRecordNo() = 0;
  // REQUIRES: `buffer` holds RecordSize() bytes.
  virtual int16_t ReadRecord(int32_t recNo, uint8_t* buffer) = 0;
  // Reads at least the record's bytes [0, count) into `buffer` (a file may
  // read more, up to the whole record): the leading fields a filter tests
  // before the rest is worth reading. REQUIRES: `buffer` holds RecordSize()
  // bytes.
  virtual int16_t ReadRecordPrefix(int32_t recNo, uint8_t* buffer, int count) { return ReadRecord(recNo, buffer); }
  // Reads the records from `first` on in file order, at most `most` of
  // them, each as ReadRecordPrefix reads it, into `buffer` at steps of
  // RecordSize(), and their numbers into `recNos`. Returns how many were read
  // (from 1; 0 when `first` is no record), or a negated engine code.
  // REQUIRES: `buffer` holds most * RecordSize() bytes, `recNos` most numbers.
  virtual int32_t ReadRecordRun(int32_t first, int32_t most, int count, uint8_t* buffer, int32_t* recNos);
  virtual int16_t WriteRecord(int32_t recNo, const uint8_t* buffer) = 0;
  // The new record's number, or a negated engine code.
  virtual int32_t InsertRecord(const uint8_t* buffer) = 0;
  virtual int16_t DeleteRecord(int32_t recNo) = 0;
  virtual int64_t RecordCount() const = 0;
  // Gives back the pages beyond the records.
  virtual int16_t Truncate() = 0;

  // ---- Index names, in list order. ----
  const std::vector<std::string>& IndexNames() const { return index_names_; }
  // Re-reads the list from the file.
  int16_t ReadIndexNames();
  // Replaces the list and writes the area. At most MaxIndexNames() names of
  // at most 44 characters (else code 67 or 11, nothing written).
  int16_t WriteIndexNames(const std::vector<std::string>& names);
  // Removes a name (ignoring case) from the list; the caller rewrites the area.
  void DeleteIndexName(const std::string& name);
  int MaxIndexNames() const { return level_ >= 4 ? kNmbIndexNameSlots : kNmbIndexNameSlotsOld; }

  // ---- Record ids. ----
  // The counter's value, which is then increased; code 171 once the counter
  // reaches 2147483647, so ids never wrap.
  int32_t ObtainNewRecordId();
  // Gives back `id` when it is the id this file obtained last and the counter
  // still holds id + 1; any other id changes nothing.
  int16_t RevokeRecordId(int32_t id);
  int32_t ReadNextRecordId();  // from the file, or a negated code
  int16_t WriteNextRecordId();
  int16_t SetNextRecordId(int32_t id);
  int32_t NextRecordId() const { return next_record_id_; }

  // ---- Storage. ----
  int16_t Flush();
  // Discards the changes since the last Flush.
  virtual void Undo();
  int16_t UpdateDir();
  int64_t StorageSize() const;
  TkxFileSystem* GetFileSystem() const { return fs_; }
  const std::string& FileName() const { return file_name_; }

  int Level() const { return level_; }
  uint8_t Encryption() const { return encryption_; }
  int RecordSize() const { return record_size_; }
  int64_t FirstRecordOffset() const { return first_record_; }

 protected:
  // Where the fixed fields of the concrete layout lie.
  virtual int64_t NextRecordIdOffset() const = 0;
  virtual int64_t IndexNamesOffset() const = 0;

  // Opens the storage with 4096-byte pages; false after recording the error.
  bool OpenStorage(bool readOnly, bool exclusive);
  bool CreateStorage();
  // Closes and deletes a file whose creation failed.
  void DiscardNewFile();

  // Byte ranges of the file through the page sites. Raise ENmbPageManager.
  void ReadBytes(int64_t offset, void* dest, int count);
  void WriteBytes(int64_t offset, const void* src, int count);
  int32_t ReadHeaderInt32(int64_t offset);
  void WriteHeaderInt32(int64_t offset, int32_t v);
  int64_t FileSize() const;

  // The schema-length field at `lengthOffset`, the block after it; sets the
  // record size and the first record offset. A failed check is recorded.
  int16_t ReadSchemaAt(int64_t lengthOffset, const std::string& password, TNmbStoredSchema& schema);
  // Records what a refused header or schema means and returns it (0 for
  // sfNone and no password given: none is ever stored).
  int16_t SchemaFaultError(TNmbSchemaFault fault, const std::string& password);
  // Writes the block padded to the length the layout rule gives.
  int16_t WriteSchemaAt(int64_t lengthOffset, const TNmbStoredSchema& schema);
  // The index-name area of levels 5 and 6 (UTF-16 slots).
  int16_t ReadIndexNamesAt(int64_t offset);
  void WriteIndexNamesAt(int64_t offset);

  // Record the engine's errors for this file; each returns the negated code.
  int16_t ReadError();
  int16_t WriteError();
  int16_t Corrupt();
  int16_t Record(const ENmbEngine& e);
  int16_t Record(int code, std::initializer_list<TNmbArg> args);
  // Runs `f`, turning page-manager failures into the read or write error.
  template <typename F>
  auto Guard(bool write, F&& f) -> decltype(f());

  TNmbLastError& err_;
  TNmbPageManager& pm_;
  TkxFileSystem* fs_;
  int16_t session_;
  std::string file_name_;
  std::unique_ptr<TNmbClientStorage> client_;
  std::unique_ptr<TNmbStoragePageSite> site_;    // records and byte ranges
  std::unique_ptr<TNmbStoragePageSite> header_;  // page 0, for the counters
  std::vector<std::string> index_names_;
  int level_ = -1;
  uint8_t encryption_ = nmbEncNone;
  int record_size_ = 0;
  int64_t first_record_ = 0;
  int32_t next_record_id_ = 0;
  int32_t last_obtained_ = -1;  // the id ObtainNewRecordId gave last, until revoked
};

// Which class a new table's data file gets.
enum TNmbDataFileClass { dfcHeap, dfcBPlus };

// The B+ data file only at level 6 and up, when the first column is a
// RecordId column named "_XXX" and a record is no longer than the largest
// item a tree of 4096-byte pages accepts (kNmbBPlusMaxRecordSize), so that
// no record of a table chosen as B+ is ever refused by its tree; every other
// table gets the heap data file.
TNmbDataFileClass NmbChooseDataFileClass(int level, const TNmbStoredSchema& schema);

// The name of an encryption method ("Blowfish encryption", ...).
std::string NmbEncryptionName(uint8_t code);

template <typename F>
auto TNmbDataFile::Guard(bool write, F&& f) -> decltype(f()) {
  // Files of levels 2 to 4 are read only: no change reaches them.
  if (write && level_ > 0 && level_ < 5)
    return static_cast<decltype(f())>(
        Record(nmbErrNotSupported, {"Changing tables of level " + std::to_string(level_)}));
  try {
    return f();
  } catch (const ENmbPageManager&) {
    return static_cast<decltype(f())>(write ? WriteError() : ReadError());
  } catch (const ENmbEngine& e) {
    return static_cast<decltype(f())>(Record(e));
  }
}

}  // namespace nmb
