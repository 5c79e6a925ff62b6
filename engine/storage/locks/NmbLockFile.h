// The lock file and move file of one table, as used by one session.
//
// TNmbLockFile is how sessions in one process or in several learn about
// each other on a shared table: the lock file holds the table-wide lock
// counts and one slot per session, the move file lists record renumberings
// the other sessions must replay (layouts in NmbLockFormat.h; protocol at the
// top of NmbLockFile.cpp). Each object opens the lock file through its own
// handle, so the byte-range locks of two objects exclude each other even in
// one process.
//
// Thread-safety: none. The table layer uses one object per table and session
// under the table's locking mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "NmbLockFormat.h"
#include "NmbStream.h"
#include "kxFileSystem.h"

namespace nmb {

enum TNmbTableLockType : uint8_t { tltNone = 0, tltRead = 1, tltUpgrade = 2, tltWrite = 3 };

// The decoded lock file header.
struct TNmbLockHeader {
  uint32_t Tag = kNmbLockTag;
  uint16_t Version = kNmbLockVersion;
  int64_t ChangeCount = 0;
  int16_t IndexCount = 0;
  int16_t ReadLocks = 0;
  int16_t UpgradeLocks = 0;
  int16_t WriteLocks = 0;
  int16_t LockWaiters = 0;
  int16_t WriteWaiters = 0;
  int16_t ItemCount = 0;
  int16_t SessionCount = 0;
};

// The decoded first 55 bytes of a session slot (and the vital sign when read).
struct TNmbLockSlot {
  int64_t SessionId = 0;
  std::string SessionName;
  uint8_t TableLock = tltNone;
  uint8_t DesiredLock = tltNone;
  int32_t EditRecord = 0;
  uint8_t VitalSign = 0;
};

void NmbEncodeLockHeader(const TNmbLockHeader& h, uint8_t* out);  // 30 bytes
TNmbLockHeader NmbDecodeLockHeader(const uint8_t* in);            // 30 bytes
// Empty when the header can be used; else what is wrong with it.
std::string NmbCheckLockHeader(const TNmbLockHeader& h);
void NmbEncodeLockSlot(const TNmbLockSlot& s, uint8_t* out);  // 55 bytes
TNmbLockSlot NmbDecodeLockSlot(const uint8_t* in);            // 55 bytes
std::string NmbCheckLockSlot(const TNmbLockSlot& s);

// File name extensions by table level (6 is the current level) and kind.
std::string NmbLockFileExt(int tableLevel, bool isRelTable);
std::string NmbMoveFileExt(int tableLevel, bool isRelTable);

// One slot as GetLockInfo reports it.
struct TNmbTableUsageEntry {
  std::string SessionName;
  int32_t SessionId = 0;  // low 32 bits
  bool InUse = false;
  int Lock = 0;  // 0 none, 1 read, 2 upgrade, -1 write
  int Reserved = 0;
  int32_t EditRecord = 0;
};

struct TNmbTableUsage {
  static constexpr int kMaxEntries = 1000;
  int ItemCount = 0;
  int UserCount = 0;
  int ReadLocks = 0;
  int UpgradeLocks = 0;
  int WriteLocks = 0;
  int WaitCount = 0;
  int WriteWaitCount = 0;
  int64_t UpdateCount = 0;
  std::vector<TNmbTableUsageEntry> Entries;  // at most kMaxEntries
};

class TNmbLockFile {
 public:
  // Raised under the header lock after a session check removed dead
  // sessions; the table layer undoes their redo log here.
  using THijackEvent = std::function<void(TNmbLockFile&)>;

  // `fs` must outlive the object.
  explicit TNmbLockFile(TkxFileSystem* fs);
  // Logs out; errors on the way are swallowed.
  ~TNmbLockFile();
  TNmbLockFile(const TNmbLockFile&) = delete;
  TNmbLockFile& operator=(const TNmbLockFile&) = delete;

  // Opens or creates the lock file `baseFileName` + its extension, takes a
  // slot and opens the move file. REQUIRES: logged out, SessionId() != 0.
  // Raises ENmbEngine 185 (invalid lock file), 115 (cannot create), 106
  // (other open failure), 104 (header lock not had in time).
  void LogIn(const std::string& baseFileName, int tableLevel, bool isRelTable);
  // Frees the slot; the last session deletes the lock and move files.
  void LogOut();
  bool LoggedIn() const { return slot_ >= 0; }

  // REQUIRES: `from` == TableLock(). True when `to` was had; with
  // `immediate` false, waits up to TableWaitRounds() rounds of 2-6 ms.
  bool LockTable(TNmbTableLockType from, TNmbTableLockType to, bool immediate);
  // Gives up `from` and takes `to` (none, read or upgrade) without a check.
  void UnlockTable(TNmbTableLockType from, TNmbTableLockType to);
  // UnlockTable only when sessions wait; true when it did.
  bool UnlockTableIfRequired(TNmbTableLockType from, TNmbTableLockType to);

  // True when this session is the only one; it then keeps the header lock,
  // so every other session stops at its next access until UnlockExclusive.
  bool LockExclusive();
  void UnlockExclusive();
  bool HoldsExclusive() const { return exclusive_; }

  bool LockRecord(int32_t recordNo);
  void UnlockRecord(int32_t recordNo);
  void SwitchRecordLock(int32_t fromRecNo, int32_t toRecNo);
  int32_t GetLockedRecord() const { return slot_copy_.EditRecord; }

  // True when another session released an upgrade or write lock since this
  // session last took notice (SessionChangeCount below the header's count).
  bool CheckUpdate();

  void AddRecordMove(int32_t fromRecNo, int32_t toRecNo);
  // The next move made by another session since login; raises ENmbEngine 52
  // for a record number not above 0.
  bool ReadRecordMove(int32_t& fromRecNo, int32_t& toRecNo);

  int16_t ReadLockWaiters();
  void WriteIndexCount(int16_t indexCount);
  void GetLockInfo(TNmbTableUsage& usage);

  // Recounts the header from the slots and removes dead sessions; true when
  // one was removed (OnHijack has then run).
  bool CheckSessions();

  int64_t SessionId() const { return session_id_; }
  void SetSessionId(int64_t id) { session_id_ = id; }
  const std::string& SessionName() const { return session_name_; }
  void SetSessionName(const std::string& name) { session_name_ = name; }
  int64_t SessionChangeCount() const { return session_change_count_; }
  void SetSessionChangeCount(int64_t c) { session_change_count_ = c; }
  int64_t TableChangeCount() const { return header_.ChangeCount; }
  int16_t TableIndexCount() const { return header_.IndexCount; }
  int32_t TableRecordCount() const { return 0; }  // the file keeps none
  TNmbTableLockType TableLock() const { return table_lock_; }
  int SessionCount() const { return header_.SessionCount; }
  int SlotNo() const { return slot_; }
  const std::string& LockFileName() const { return lock_name_; }
  const std::string& MoveFileName() const { return move_name_; }
  void SetOnHijack(THijackEvent e) { on_hijack_ = std::move(e); }

  // Waiting limits: rounds of 2-6 ms for a table lock (4000) and for the
  // header lock (5000; then code 104).
  int TableWaitRounds() const { return table_wait_rounds_; }
  void SetWaitRounds(int tableRounds, int headerRounds) {
    table_wait_rounds_ = tableRounds;
    header_wait_rounds_ = headerRounds;
  }

 private:
  class THeaderLock;  // RAII Enter/Leave
  friend class THeaderLock;

  void Enter();
  void Leave();
  // One attempt to take the header lock and check that the handle still
  // names the file at the path: 1 entered, 0 the path names another file
  // (or none) now.
  int EnterOnce();
  bool PathStillOurs();
  void ReadHeaderAndSlot();
  void WriteHeader();
  void WriteSlot();
  TNmbLockSlot ReadSlotAt(int slot);
  void WriteSlotAt(int slot, const TNmbLockSlot& s);
  bool ApplyRule(TNmbTableLockType from, TNmbTableLockType to);
  void ReleaseInHeader(TNmbTableLockType lock);
  bool EditLockFree(int32_t recordNo);
  void CreateLockFile();
  void OpenMoveFile();
  void Sleep();
  [[noreturn]] void Damaged(const std::string& why);
  [[noreturn]] void WriteFailed(const std::string& name);

  TkxFileSystem* fs_;
  int64_t session_id_ = 0;
  std::string session_name_;
  std::unique_ptr<TkxFileSystemNmbStream> lock_;
  std::unique_ptr<TkxFileSystemNmbStream> move_;
  std::string lock_name_;
  std::string move_name_;
  int64_t session_change_count_ = 0;
  TNmbLockHeader header_;  // copy read at Enter
  TNmbTableLockType table_lock_ = tltNone;
  int slot_ = -1;
  TNmbLockSlot slot_copy_;
  // slot_copy_ holds an edit record the file does not have yet (only while
  // the write lock is held; see invariant 6 in the .cpp).
  bool slot_dirty_ = false;
  // The other slots' edit records as read last while the write lock was
  // held; they can only have been given up since.
  std::vector<int32_t> others_edits_;
  bool others_edits_known_ = false;
  int64_t move_position_ = 0;
  int nest_ = 0;  // header lock nesting
  bool exclusive_ = false;
  bool stale_wait_ = false;  // a failed wait left the desired lock in the slot
  THijackEvent on_hijack_;
  int table_wait_rounds_ = 4000;
  int header_wait_rounds_ = 5000;
  std::mt19937 rng_;
};

}  // namespace nmb
