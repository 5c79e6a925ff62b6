// Inspecting a table's lock file and redo log (for `nimbradb inspect`).
//
// Both print tab-separated tables, each with a header line. A file that is
// damaged prints the engine's message on `err` and returns 1.
//
// The lock file is read under its header lock when that can be had at once
// (otherwise as it stands, with a note on `err`); a slot is alive when its
// vital-sign byte is held by another handle, probed with a lock that is
// dropped again at once. The redo log is opened for reading back, which is
// refused while its writer is alive.
#include <cstdint>
#include <ostream>
#include <vector>

#include "NmbEndian.h"
#include "NmbError.h"
#include "NmbLockFile.h"
#include "NmbRedoLog.h"
#include "NmbTool.h"
#include "kxFileSystem.h"

using namespace nmb;

namespace {

// Maps a slot's table-lock code to the word shown in the lock and desired columns; a code outside
// the four known ones prints "?".
const char* LockName(int lock) {
  switch (lock) {
    case tltNone:
      return "none";
    case tltRead:
      return "read";
    case tltUpgrade:
      return "upgrade";
    case tltWrite:
      return "write";
    default:
      return "?";
  }
}

// Maps an action kind to the word in the kind column; for a blob row the caller passes takBlob or
// takWideMemo itself, according to whether the data is wide.
const char* KindName(int kind) {
  switch (kind) {
    case takInsert:
      return "insert";
    case takUpdate:
      return "update";
    case takDelete:
      return "delete";
    case takBlob:
      return "blob";
    case takWideMemo:
      return "widememo";
    default:
      return "?";
  }
}

// Strips a known extension, so the redo log can be named by its own path.
std::string WithoutExt(const std::string& path, const std::string& ext) {
  // Assumes `path` ends with `ext`, as it does when `ext` was taken from the same path; for
  // example "/d/t.rtr" with ".rtr" gives "/d/t".
  return path.substr(0, path.size() - ext.size());
}

}  // namespace

// Returns 0, or 1 when the file cannot be opened, its header is short or fails its check, or a
// slot read fails; a slot that fails its check is reported, still sets 1, and the remaining slots
// are listed.
int InspectLockFile(const std::string& path, std::ostream& out, std::ostream& err) {
  TkxOSFileSystem fsys(".");
  std::string full = fsys.ExpandFileName(path);
  bool probe = true;
  // Read-write is tried first because the liveness probe takes locks on this handle; if that open
  // fails, a read-only open follows and probing is switched off.
  TkxHandle h = fsys.OpenFile(full, kxOpenReadWrite | kxShareDenyNone);
  if (h < 0) {
    probe = false;  // a read-only file: liveness cannot be probed
    h = fsys.OpenFile(full, kxOpenRead | kxShareDenyNone);
  }
  if (h < 0) {
    err << ENmbEngine::Fmt(nmbErrCannotOpenFile, {full}).what() << "\n";
    return 1;
  }
  // Closes the handle on every return below, including the early error returns.
  struct TClose {
    TkxFileSystem& fs;
    TkxHandle h;
    ~TClose() { fs.CloseFile(h); }
  } closer{fsys, h};
  // Note the argument order, length before start. Failing to get the lock is not an error: the
  // header and slots are read as they stand.
  bool locked = probe && fsys.LockFile(h, true, kNmbHeaderLockLength, kNmbHeaderLockStart);
  if (!locked) err << "note: header lock not held; the counts may be changing\n";
  int64_t size = fsys.GetFileSize(h);
  uint8_t hb[kNmbLockHeaderSize];
  // The size is checked first, so a file shorter than a header reports an invalid lock file rather
  // than a read failure.
  if (size < kNmbLockHeaderSize || fsys.FileRead(h, hb, kNmbLockHeaderSize, 0) != kNmbLockHeaderSize) {
    err << ENmbEngine::Fmt(nmbErrLockFileInvalid, {full}).what() << "\n";
    return 1;
  }
  TNmbLockHeader hd = NmbDecodeLockHeader(hb);
  std::string why = NmbCheckLockHeader(hd);
  if (!why.empty()) {
    err << ENmbEngine::Fmt(nmbErrLockFileInvalid, {full}).what() << " (" << why << ")\n";
    return 1;
  }
  out << "version\tchange_count\tindex_count\tread_locks\tupgrade_locks\twrite_locks\tlock_waiters\twrite_"
         "waiters\titem_count\tsession_count\n";
  out << hd.Version << "\t" << hd.ChangeCount << "\t" << hd.IndexCount << "\t" << hd.ReadLocks << "\t"
      << hd.UpgradeLocks << "\t" << hd.WriteLocks << "\t" << hd.LockWaiters << "\t" << hd.WriteWaiters << "\t"
      << hd.ItemCount << "\t" << hd.SessionCount << "\n\n";
  out << "slot\tsession_id\tname\talive\tlock\tdesired\tedit_record\n";
  int rc = 0;
  // ItemCount comes from the header and may promise more slots than the file holds; each slot's
  // end is checked against the size, so a truncated file ends the listing with a note.
  for (int i = 0; i < hd.ItemCount; ++i) {
    if (NmbLockSlotOffset(i) + kNmbLockSlotSize > size) {
      err << "note: the file ends inside slot " << i << "; " << hd.ItemCount - i << " slots missing\n";
      break;
    }
    uint8_t sb[kNmbLockSlotDataSize];
    // Only the slot's data part is read, starting at the slot's offset, which is why the bounds
    // check above uses the full slot size.
    if (fsys.FileRead(h, sb, kNmbLockSlotDataSize, NmbLockSlotOffset(i)) != kNmbLockSlotDataSize) {
      err << ENmbEngine::Fmt(nmbErrReadFile, {full}).what() << "\n";
      return 1;
    }
    TNmbLockSlot s = NmbDecodeLockSlot(sb);
    why = NmbCheckLockSlot(s);
    if (!why.empty()) {
      err << ENmbEngine::Fmt(nmbErrLockFileInvalid, {full}).what() << " (slot " << i << ": " << why << ")\n";
      rc = 1;
      continue;
    }
    // "-" is an empty slot (session id 0), "?" an occupied slot that could not be probed,
    // otherwise "dead" or "alive".
    const char* alive = "-";
    if (s.SessionId != 0) {
      alive = "?";
      if (probe) {
        int64_t v = NmbVitalSignOffset(i);
        // Tries a one-byte lock on the slot's vital-sign byte. If it is granted, no other handle
        // holds that byte, so the session is dead and the lock is dropped at once; if it is
        // refused, another handle holds it.
        if (fsys.LockFile(h, true, v + 1, v)) {
          fsys.UnlockFile(h, true, v + 1, v);
          alive = "dead";
        } else {
          alive = "alive";
        }
        fsys.GetLastError();
      }
    }
    out << i << "\t" << s.SessionId << "\t" << s.SessionName << "\t" << alive << "\t" << LockName(s.TableLock) << "\t"
        << LockName(s.DesiredLock) << "\t" << s.EditRecord << "\n";
  }
  // Released only when it was taken above; the error returns before this point leave it to the
  // closing of the handle.
  if (locked) fsys.UnlockFile(h, true, kNmbHeaderLockLength, kNmbHeaderLockStart);
  return rc;
}

// Returns 0 after listing every whole entry, or 1 for a non-positive record size, an extension
// other than the three known ones, a failed open, or an engine error while reading.
int InspectRedoLog(const std::string& path, int recordSize, std::ostream& out, std::ostream& err) {
  if (recordSize <= 0) {
    err << ENmbEngine::Fmt(43, {std::to_string(recordSize)}).what() << "\n";
    return 1;
  }
  TkxOSFileSystem fsys(".");
  std::string full = fsys.ExpandFileName(path);
  std::string ext = kxExtractFileExt(full);
  int level = 6;
  bool rel = false;
  // The extension chooses the arguments for the log: ".rtr" gives level 5 with the flag set,
  // ".tra" level 5 without it, ".nmbr" level 6.
  if (ext == ".rtr")
    level = 5, rel = true;
  else if (ext == ".tra")
    level = 5;
  else if (ext != ".nmbr") {
    err << ENmbEngine::Fmt(nmbErrInvalidFileName, {full}).what() << "\n";
    return 1;
  }
  // The log is addressed by its path without extension, for example "/d/t.tra" becomes "/d/t".
  TNmbRedoLog log(&fsys, WithoutExt(full, ext), level, rel, recordSize);
  int rc = log.Open();
  if (rc != 0) {
    // A result of -1 becomes the cannot-open error; any other nonzero result is negated into an
    // engine code, for example -7 gives code 7.
    int code = rc == -1 ? nmbErrCannotOpenFile : -rc;
    err << ENmbEngine::Fmt(code, {full}).what() << "\n";
    return 1;
  }
  // Position at this point is where the whole entries end, so the note gives the offset from which
  // the torn tail starts.
  if (log.SkippedTailBytes() > 0)
    err << "note: " << log.SkippedTailBytes() << " bytes after offset " << log.Position()
        << " are not whole entries (a torn tail) and are skipped\n";
  out << "offset\tkind\tnumber\tpayload_length\n";
  try {
    // Each line shows the log position as it stands after ReadPriorAction returns, followed by one
    // indented line per blob of that action.
    while (log.ReadPriorAction()) {
      out << log.Position() << "\t" << KindName(log.LastActionKind()) << "\t" << log.LastActionRecordNo() << "\t"
          << log.LastActionRecBuffer().size() << "\n";
      for (const TNmbBlobData& b : log.LastActionBlobs()) {
        // Blobs with no positive field number get no line; wide data counts two bytes per element,
        // so the length is always in bytes.
        if (b.FieldNo <= 0) continue;
        size_t n = b.IsWide ? b.WideData.size() * 2 : b.AnsiData.size();
        out << "\t" << KindName(b.IsWide ? takWideMemo : takBlob) << "\t" << b.FieldNo << "\t" << n << "\n";
      }
    }
  } catch (const ENmbEngine& e) {
    // Lines printed before the failure remain on `out`; only the message goes to `err`.
    err << e.what() << "\n";
    return 1;
  }
  return 0;
}

namespace {

// The 32-bit FNV-1a hash that ends each journal record.
uint32_t JournalHash(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

const char* JournalKindName(uint8_t kind) {
  switch (kind) {
    case 1:
      return "file";
    case 2:
      return "tile";
    case 3:
      return "transaction";
    default:
      return "?";
  }
}

}  // namespace

// Reads the whole file into memory, checks an 8-byte header (magic, then version), and lists
// records from offset 8 until the bytes run out or a record fails; a torn tail is noted but still
// returns 0.
int InspectJournal(const std::string& path, std::ostream& out, std::ostream& err) {
  TkxOSFileSystem fsys(".");
  std::string full = fsys.ExpandFileName(path);
  int h = fsys.OpenFile(full, kxOpenRead | kxShareDenyNone);
  if (h < 0) {
    fsys.GetLastError();
    err << ENmbEngine::Fmt(nmbErrCannotOpenFile, {full}).what() << "\n";
    return 1;
  }
  std::vector<uint8_t> bytes;
  int64_t size = fsys.GetFileSize(h);
  // An empty file skips the read and is then rejected by the header check.
  if (size > 0) {
    bytes.resize(static_cast<size_t>(size));
    if (fsys.FileRead(h, bytes.data(), size, 0) != size) {
      fsys.CloseFile(h);
      err << ENmbEngine::Fmt(2, {full}).what() << "\n";
      return 1;
    }
  }
  fsys.CloseFile(h);
  constexpr uint32_t kJournalMagic = 0x4A424D4Eu;
  if (bytes.size() < 8 || LoadLE<uint32_t>(std::span<const uint8_t>(bytes.data(), 4)) != kJournalMagic) {
    err << "\"" << full << "\" is no transaction journal (its header is missing or has another magic)\n";
    return 1;
  }
  uint32_t version = LoadLE<uint32_t>(std::span<const uint8_t>(bytes.data() + 4, 4));
  out << "magic\tversion\tsize\n"
      << "JBMN\t" << version << "\t" << bytes.size() << "\n\n";
  out << "offset\tkind\trole\tnumber\tpayload_length\tdetail\n";
  // Records up to a torn tail: one cut short by the end of the file or one
  // whose hash does not match (see NmbJournal.h).
  constexpr size_t kFixed = 1 + 1 + 8 + 4;
  // A record is a kind byte, a role byte, an 8-byte number at 2, a 4-byte payload length at 10,
  // the payload, and a 4-byte hash; with a 5-byte payload it spans 14 + 5 + 4 = 23 bytes.
  size_t at = 8;
  while (at < bytes.size()) {
    const uint8_t* p = bytes.data() + at;
    size_t left = bytes.size() - at;
    if (left < kFixed + 4) break;
    uint32_t n = LoadLE<uint32_t>(std::span<const uint8_t>(p + 10, 4));
    // `left` is at least 18 here, so the subtraction cannot wrap; a length that would run past the
    // end counts as a torn record.
    if (n > left - kFixed - 4) break;
    uint32_t hash = LoadLE<uint32_t>(std::span<const uint8_t>(p + kFixed + n, 4));
    // The hash covers the fixed part and the payload, not the hash field itself.
    if (hash != JournalHash(p, kFixed + n)) break;
    int64_t number = LoadLE<int64_t>(std::span<const uint8_t>(p + 2, 8));
    std::string detail;
    // Only kind 3 has its payload printed, as raw text, in the detail column.
    if (p[0] == 3) detail = std::string(reinterpret_cast<const char*>(p + kFixed), n);
    out << at << "\t" << JournalKindName(p[0]) << "\t" << static_cast<int>(p[1]) << "\t" << number << "\t" << n << "\t"
        << detail << "\n";
    at += kFixed + n + 4;
  }
  // Whatever stopped the loop early is reported as bytes skipped; the exit code stays 0.
  if (at < bytes.size())
    err << "note: " << bytes.size() - at << " bytes after offset " << at
        << " are not whole records (a torn tail) and are skipped\n";
  return 0;
}
