// The redo log of a table: before-images of the running transaction.
//
// TNmbRedoLog writes one entry per record change before the change is made,
// and reads them back from the last to the first so that the changes can be
// undone, by the writing session itself or, after it died, by another
// session (layout in NmbRedoFormat.h).
//
// Thread-safety: none; one object per table and session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NmbRedoFormat.h"
#include "kxFileSystem.h"

namespace nmb {

// One memo, blob or wide-memo value handed in with an update or delete.
struct TNmbBlobData {
  int32_t FieldNo = 0;   // column number; values with 0 or less are not logged
  std::string AnsiData;  // single-byte memo or blob bytes
  std::u16string WideData;
  bool IsWide = false;  // a wide-memo value: logged as WideData
};
using TNmbBlobDataList = std::vector<TNmbBlobData>;

std::string NmbRedoLogExt(int tableLevel, bool isRel);

class TNmbRedoLog {
 public:
  // `tableName` is the base name without extension. `fs` must outlive the
  // object. REQUIRES: recordSize > 0.
  TNmbRedoLog(TkxFileSystem* fs, const std::string& tableName, int tableLevel, bool isRel, int recordSize);
  ~TNmbRedoLog();
  TNmbRedoLog(const TNmbRedoLog&) = delete;
  TNmbRedoLog& operator=(const TNmbRedoLog&) = delete;

  // Creates the log and keeps it open and owned. 0, or a negated engine
  // code: -72 when a log exists already (recover it first), -115 when it
  // cannot be created, -3 when the header cannot be written.
  int NewFile();
  // Opens an existing log for undo and owns it. 0, or negated: -37 missing,
  // -130 another living session has it open, -1 wrong magic or no header,
  // -2 read failure. The read position becomes the end of the last whole
  // entry; bytes after it (a torn tail) are skipped (SkippedTailBytes).
  int Open();
  void Close();
  // Closes and deletes the log: the commit point of a transaction and the
  // end of every undo. 0, or -3 when the file could not be deleted.
  int Erase();
  bool IsOpen() const { return handle_ >= 0; }
  // A buffered log hands its entries to the operating system in batches,
  // before reading back and at Close: for a transaction whose journal undoes
  // it by itself when its session dies, so that the log only serves the
  // session's own rollback. A failed batch write stays pending and is
  // reported by the append that made it and by the next read.
  void SetBuffered(bool on) { buffered_ = on; }

  // Each appends its entry (for update and delete with the blob entries
  // after it) and hands it to the operating system before returning, unless
  // the log is buffered. 0, or a negated engine code: -3 the write failed
  // (the log is cut back to its previous end where possible), -43 a record or
  // column number out of range.
  [[nodiscard]] int LogInsert(int32_t recordNo);
  [[nodiscard]] int LogUpdate(int32_t recordNo, const uint8_t* recBuffer, const TNmbBlobDataList& blobs);
  [[nodiscard]] int LogDelete(int32_t recordNo, const uint8_t* recBuffer, const TNmbBlobDataList& blobs);

  // Steps back to the previous insert, update or delete entry, collecting the
  // blob entries after it; false at the start. Raises ENmbEngine 52 when the
  // log is damaged (an entry that does not fit there).
  bool ReadPriorAction();

  TNmbTableActionKind LastActionKind() const { return last_kind_; }
  int32_t LastActionRecordNo() const { return last_record_no_; }
  const std::vector<uint8_t>& LastActionRecBuffer() const { return last_record_; }
  // Indexed by column number - 1; FieldNo 0 in columns without a value.
  const TNmbBlobDataList& LastActionBlobs() const { return last_blobs_; }

  const std::string& FileName() const { return name_; }
  int RecordSize() const { return record_size_; }
  int64_t Position() const { return position_; }
  int64_t SkippedTailBytes() const { return skipped_tail_; }

 private:
  int Append(TNmbTableActionKind kind, int32_t recordNo, const uint8_t* rec, const TNmbBlobDataList* blobs);
  int WritePending();
  static constexpr size_t kBatch = 256 * 1024;
  // The end of the longest beginning of the file that chains back to the
  // header, or a negated engine code.
  int64_t FindWholeEnd(int64_t size);
  [[noreturn]] void Damaged(int64_t at, const char* why);
  void CloseHandle();

  TkxFileSystem* fs_;
  std::string name_;
  int record_size_;
  TkxHandle handle_ = kxInvalidHandle;
  int64_t position_ = 0;  // reading back: start of the last entry read
  int64_t end_ = 0;       // end of the last whole entry in the file: appends go here
  bool buffered_ = false;
  std::vector<uint8_t> pending_;  // entries not yet written, after end_
  int64_t skipped_tail_ = 0;
  TNmbTableActionKind last_kind_ = takInsert;
  int32_t last_record_no_ = 0;
  std::vector<uint8_t> last_record_;
  TNmbBlobDataList last_blobs_;
};

}  // namespace nmb
