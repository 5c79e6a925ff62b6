// TNmbHeapDataFile: the normal data file, fixed-size records in an array
// numbered 1 to count without gaps (layout in NmbDataFileFormat.h).
//
// Deleting cannot leave a hole: the table layer copies the last record over
// the one to delete (re-indexing it under its new number), then calls
// DeleteRecord, which only shortens the array. Deleting the last record needs
// no copy.
//
// Levels 5 and 6 are created and read. Levels 2 to 4 are read (layout in
// NmbOldHeaderFormat.h); any change to such a file is refused (code 187).
// Levels 1 to 3 cannot be created (code 117), level 4 is not created (187),
// level 1 is not read (187).
#pragma once

#include "NmbDataFile.h"
#include "NmbOldHeaderFormat.h"

namespace nmb {

class TNmbHeapDataFile : public TNmbDataFile {
 public:
  using TNmbDataFile::TNmbDataFile;

  int16_t Open(bool readOnly, bool exclusive, const std::string& password, TNmbStoredSchema& schema) override;
  int16_t NewFile(int level, uint8_t encryption, const TNmbStoredSchema& schema,
                  const std::vector<std::string>& indexNames, int32_t firstRecordId) override;

  int16_t Clear() override;
  int16_t Invalidate() override;
  bool CanAppend() const override { return record_count_ < kNmbMaxRecordCount; }
  bool CanDelete() const override { return false; }
  int32_t GetFirstRecordNo() override { return record_count_ > 0 ? 1 : kNmbNoRecord; }
  int32_t GetNextRecordNo(int32_t recNo) override;
  int32_t GetPrevRecordNo(int32_t recNo) override;
  int32_t GetLastRecordNo() override { return record_count_ > 0 ? record_count_ : kNmbNoRecord; }
  int16_t ReadRecord(int32_t recNo, uint8_t* buffer) override;
  int16_t ReadRecordPrefix(int32_t recNo, uint8_t* buffer, int count) override;
  int32_t ReadRecordRun(int32_t first, int32_t most, int count, uint8_t* buffer, int32_t* recNos) override;
  int16_t WriteRecord(int32_t recNo, const uint8_t* buffer) override;
  int32_t InsertRecord(const uint8_t* buffer) override;
  int16_t DeleteRecord(int32_t recNo) override;
  int64_t RecordCount() const override { return record_count_; }
  int16_t Truncate() override;
  // Also re-reads the record count and the next record id from the file.
  void Undo() override;

 protected:
  int64_t NextRecordIdOffset() const override { return level_ >= 5 ? kNmbDfOffNextRecordId : old_next_id_offset_; }
  int64_t IndexNamesOffset() const override { return kNmbDfOffIndexNames; }

 private:
  int64_t RecordOffset(int32_t recNo) const { return first_record_ + int64_t(recNo - 1) * record_size_; }
  int RecordCountOffset() const {
    return level_ >= 5 ? kNmbDfOffRecordCount : level_ == 2 ? kNmbOldRecordCountLevel2 : kNmbOldRecordCountLevel3;
  }
  // Reads the count from the header and checks it against the file size.
  int16_t LoadRecordCount();
  // Writes `count` into the header and sizes the storage to hold it.
  void StoreRecordCount(int32_t count);
  int16_t NotFound() { return Record(nmbErrRecordNotFound, {}); }
  // Levels 2 to 4: parses the header into the schema and the counters.
  int16_t OpenOldLevel(const std::string& password, TNmbStoredSchema& schema);

  int32_t record_count_ = 0;
  // Levels 2-4: the counter in the 4 bytes before the records, -1 without a
  // RecordId column.
  int64_t old_next_id_offset_ = -1;
  int64_t known_pages_ = 0;  // pages the records need, as last made sure of
};

}  // namespace nmb
