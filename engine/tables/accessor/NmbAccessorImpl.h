// What the accessor's source files share: the failure guard and the table
// lock guard.
#pragma once

#include <new>
#include <optional>

#include "NmbAccessor.h"
#include "NmbError.h"
#include "NmbPageMan.h"
#include "NmbServices.h"
#include "NmbTypeErrors.h"

namespace nmb {

// Engine codes the accessor raises by number.
enum : int {
  kAccErrNotADataField = 14,
  kAccErrNoPermission = 34,
  kAccErrIndexInvalid = 36,
  kAccErrNumberExpected = 55,
  kAccErrNoRecordId = 64,
  kAccErrIndexCorrupt = 95,
  kAccErrNoWriteRight = 160,
  kAccErrBlobExpected = 168,
  kAccErrNotEditing = 181,
};

template <typename F>
int32_t TNmbAccessor::Guarded(F&& f) {
  try {
    return static_cast<int32_t>(f());
  } catch (const ENmbEngine& e) {
    if (e.Code() == kNmbErrAlreadyRecorded) {
      int c = Err().Get().Code;
      return -(c > 0 ? c : static_cast<int>(nmbErrException));
    }
    return Err().SetLastError(e);
  } catch (const ENmbConvertError& e) {
    return Err().SetLastError(e.Code(), std::string(e.what()));
  } catch (const ENmbPageManager& e) {
    return Err().SetLastError(nmbErrWriteFile, {std::string(e.what())});
  } catch (const std::bad_alloc&) {
    return Err().SetLastError(nmbErrException, {std::string("out of memory")});
  }
}

// A read or upgrade lock on a table for the life of the guard; taking it
// replays other sessions' changes (record moves) into the listeners.
class TNmbAccessorLock {
 public:
  enum TKind { lkRead, lkUpgrade };
  TNmbAccessorLock(TNmbBaseTable& t, TKind kind) : t_(t), kind_(kind) {
    int16_t rc = kind == lkRead ? t.BeginRead(true) : t.BeginUpgrade(true);
    if (rc < 0) throw ENmbEngine::AlreadyRecorded();
  }
  ~TNmbAccessorLock() {
    if (!released_) End();
  }
  // Ends the lock now, with the end's result: a negated code when it was the
  // session's last lock on the table and the changes made under it could not
  // be written to the files.
  int16_t Release() {
    released_ = true;
    return End();
  }
  TNmbAccessorLock(const TNmbAccessorLock&) = delete;
  TNmbAccessorLock& operator=(const TNmbAccessorLock&) = delete;

 private:
  int16_t End() { return kind_ == lkRead ? t_.EndRead() : t_.EndUpgrade(); }
  TNmbBaseTable& t_;
  TKind kind_;
  bool released_ = false;
};

// Throws "already recorded" for a negated code, else returns it.
inline int64_t NmbAccMust(int64_t rc) {
  if (rc < 0) throw ENmbEngine::AlreadyRecorded();
  return rc;
}

struct TNmbAccessor::TPending {
  int FieldNo = 0;
  std::string Bytes;  // Memo text or Blob content (without format code)
  std::u16string Wide;
  bool IsWide = false;
  bool Transient = false;  // read only for a transfer, not to be written
  // A Blob value's own format code (a linked blob's odd code, a value read
  // from the record); none: the column's.
  std::optional<int16_t> Format;
};

struct TNmbAccessor::TPosition {
  int32_t RecNo;
  int32_t SeqNo;
  std::vector<uint8_t> Key;
  int BmPos;
  TNmbAccessType Access;
  int IndexNo;
  bool Reverse;
  bool HasRange;
  TNmbRangeBound Lower, Upper;
  std::vector<uint8_t> LowerItem, UpperItem;
  bool Deleted;
  bool MovedIn;
};

}  // namespace nmb
