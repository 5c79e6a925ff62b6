// TNmbDataValue: the 32-byte holder in which values travel in memory.
//
// Layout: a 16-bit column-type word, a flag byte, then an 8-byte-aligned
// 24-byte payload. A holder with type word 0 and no flags is "empty" (no type
// assigned yet); the first write stamps the writing type's code into it.
// Bit 15 of the type word marks a reference: the payload then points either
// at a field in some record buffer (read and written in place, in the stored
// layout) or at another holder. Values up to the payload size are inline;
// strings, memos and blobs keep a pointer and a length, either to bytes the
// holder owns or to bytes owned by someone else (a record buffer, a literal).
//
// The holder only stores; what its bytes mean is known to the data type
// object (NmbTypes.h) that reads and writes it. Holders live on the stack or
// in arrays; they are movable but not copyable (copying a value goes through
// its type's CopyTo), and release what they own when destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace nmb {

// A point in time as the engine handles it: packed date and milliseconds
// since midnight (0 to 86399999).
struct TNmbTimeStamp {
  int32_t Date = 0;
  int32_t Time = 0;
  bool operator==(const TNmbTimeStamp&) const = default;
};

// A GUID in its in-memory layout (also its stored layout, little-endian).
struct TNmbGuid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
  bool operator==(const TNmbGuid&) const = default;
};
static_assert(sizeof(TNmbGuid) == 16);

class TNmbDataValue {
 public:
  static constexpr uint16_t kReferenceBit = 0x8000;
  static constexpr uint16_t kNullTypeWord = 0x7FFF;

  TNmbDataValue() noexcept { Zero(); }
  ~TNmbDataValue() { Release(); }
  TNmbDataValue(const TNmbDataValue&) = delete;
  TNmbDataValue& operator=(const TNmbDataValue&) = delete;
  TNmbDataValue(TNmbDataValue&& other) noexcept;
  TNmbDataValue& operator=(TNmbDataValue&& other) noexcept;

  // Releases what the holder owns and makes it empty.
  void InitValue() noexcept {
    Release();
    Zero();
  }

  bool IsEmpty() const { return FColType == 0 && FFlags == 0; }
  // The column-type word without the reference bit. The type of the NULL
  // literal (-1) is kept as kNullTypeWord, since bit 15 marks references.
  int16_t ColumnType() const {
    uint16_t w = FColType & ~kReferenceBit;
    return w == kNullTypeWord ? int16_t{-1} : static_cast<int16_t>(w);
  }
  bool IsReference() const { return (FColType & kReferenceBit) != 0; }
  bool IsAddressReference() const { return IsReference() && (FFlags & kFlagHolderRef) == 0; }
  bool IsHolderReference() const { return IsReference() && (FFlags & kFlagHolderRef) != 0; }

  // ---- Low-level access for the data type objects. ----
  // Every Set* first releases owned bytes and stamps `code`.

  bool NullFlag() const { return (FFlags & kFlagNull) != 0; }
  void SetNullRaw(int16_t code);
  void SetIntRaw(int16_t code, int64_t v);
  void SetDoubleRaw(int16_t code, double v);
  void SetTimeStampRaw(int16_t code, TNmbTimeStamp v);
  void SetGuidRaw(int16_t code, const TNmbGuid& v);
  void SetObjectRaw(int16_t code, void* obj);
  // A Memo, WideMemo or Blob value as it sits in a record: the number of its
  // first block in the memo or blob file.
  void SetBlockRefRaw(int16_t code, int32_t block);
  // Copies `n` bytes into a buffer the holder owns.
  void SetBytesOwned(int16_t code, const void* p, size_t n);
  // Keeps a pointer to bytes owned elsewhere; they must outlive the holder's use.
  void SetBytesRef(int16_t code, const void* p, size_t n);
  void SetWideOwned(int16_t code, std::u16string_view s);
  void SetWideRef(int16_t code, const char16_t* p, size_t units);
  void SetAddressRef(int16_t code, uint8_t* addr);
  void SetHolderRef(int16_t code, TNmbDataValue* holder);

  int64_t Int() const { return FPayload.I; }
  double Double() const { return FPayload.D; }
  TNmbTimeStamp TimeStamp() const;
  TNmbGuid Guid() const;
  void* Object() const { return FPayload.Obj; }
  std::string_view Bytes() const { return {static_cast<const char*>(FPayload.S.P), FPayload.S.Len}; }
  std::u16string_view Wide() const { return {static_cast<const char16_t*>(FPayload.S.P), FPayload.S.Len}; }
  bool OwnsBytes() const { return (FFlags & kFlagOwned) != 0; }
  bool IsBlockRef() const { return (FFlags & kFlagBlockRef) != 0; }
  // Whether the payload is a pointer and a length (of UTF-16 units when wide).
  bool HasBytes() const { return (FFlags & kFlagBytes) != 0; }
  bool IsWide() const { return (FFlags & kFlagWide) != 0; }
  // Makes this holder an independent copy of the inline holder `src`: bytes
  // it points to are copied into a buffer this holder owns.
  void CopyFrom(const TNmbDataValue& src);
  uint8_t* Address() const { return FPayload.Addr; }
  TNmbDataValue* Holder() const { return FPayload.Holder; }

 private:
  static constexpr uint8_t kFlagNull = 1;
  static constexpr uint8_t kFlagOwned = 2;
  static constexpr uint8_t kFlagHolderRef = 4;
  static constexpr uint8_t kFlagAssigned = 8;
  static constexpr uint8_t kFlagBlockRef = 16;
  static constexpr uint8_t kFlagBytes = 32;
  static constexpr uint8_t kFlagWide = 64;

  void Zero() noexcept { std::memset(static_cast<void*>(this), 0, sizeof(TNmbDataValue)); }
  // Inline: most holders own nothing, and every holder made and dropped
  // asks.
  void Release() noexcept {
    if ((FFlags & kFlagOwned) != 0) ReleaseOwned();
  }
  void ReleaseOwned() noexcept;
  // The type word of a column type code (-1 becomes kNullTypeWord).
  static uint16_t TypeWord(int16_t code) { return code == -1 ? kNullTypeWord : static_cast<uint16_t>(code); }
  void Stamp(int16_t code, uint8_t flags);

  uint16_t FColType;
  uint8_t FFlags;
  uint8_t FReserved[5];
  union alignas(8) TPayload {
    int64_t I;
    double D;
    void* Obj;
    uint8_t* Addr;
    TNmbDataValue* Holder;
    struct {
      const void* P;
      size_t Len;  // bytes, or UTF-16 code units for wide strings
    } S;
    uint8_t Raw[24];
  } FPayload;
};
static_assert(sizeof(TNmbDataValue) == 32);

}  // namespace nmb
