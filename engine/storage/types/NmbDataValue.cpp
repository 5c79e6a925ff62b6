#include "NmbDataValue.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace nmb {

namespace {

// Owned payload bytes come from the C heap: the holder is a plain record
// whose buffer is released by Release(), never by a destructor of its own.
void* AllocPayload(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

TNmbDataValue::TNmbDataValue(TNmbDataValue&& other) noexcept {
  std::memcpy(static_cast<void*>(this), &other, sizeof(TNmbDataValue));
  other.Zero();
}

TNmbDataValue& TNmbDataValue::operator=(TNmbDataValue&& other) noexcept {
  if (this != &other) {
    Release();
    std::memcpy(static_cast<void*>(this), &other, sizeof(TNmbDataValue));
    other.Zero();
  }
  return *this;
}

void TNmbDataValue::ReleaseOwned() noexcept {
  std::free(const_cast<void*>(FPayload.S.P));
  FFlags = static_cast<uint8_t>(FFlags & ~kFlagOwned);
}

void TNmbDataValue::Stamp(int16_t code, uint8_t flags) {
  Release();
  std::memset(&FPayload, 0, sizeof(FPayload));
  // Reference stamps arrive with bit 15 set (never as -1): see TypeWord.
  const uint16_t word = code == -1 ? kNullTypeWord : static_cast<uint16_t>(code);
  // The type word, the flags and the first reserved byte (zero) in one
  // store: IsEmpty and the flag tests read them as one word, and a load that
  // spans two narrower stores cannot take its bytes from them on the way.
  const uint32_t head = word | (uint32_t{static_cast<uint8_t>(flags | kFlagAssigned)} << 16);
  static_assert(offsetof(TNmbDataValue, FFlags) == offsetof(TNmbDataValue, FColType) + 2);
  static_assert(offsetof(TNmbDataValue, FReserved) == offsetof(TNmbDataValue, FColType) + 3);
  std::memcpy(reinterpret_cast<uint8_t*>(this) + offsetof(TNmbDataValue, FColType), &head, sizeof head);
}

TNmbTimeStamp TNmbDataValue::TimeStamp() const {
  TNmbTimeStamp v;
  std::memcpy(&v, FPayload.Raw, sizeof v);
  return v;
}

TNmbGuid TNmbDataValue::Guid() const {
  TNmbGuid v;
  std::memcpy(&v, FPayload.Raw, sizeof v);
  return v;
}

void TNmbDataValue::SetNullRaw(int16_t code) { Stamp(code, kFlagNull); }

void TNmbDataValue::SetIntRaw(int16_t code, int64_t v) {
  Stamp(code, 0);
  FPayload.I = v;
}

void TNmbDataValue::SetDoubleRaw(int16_t code, double v) {
  Stamp(code, 0);
  FPayload.D = v;
}

void TNmbDataValue::SetTimeStampRaw(int16_t code, TNmbTimeStamp v) {
  Stamp(code, 0);
  std::memcpy(FPayload.Raw, &v, sizeof v);
}

void TNmbDataValue::SetGuidRaw(int16_t code, const TNmbGuid& v) {
  Stamp(code, 0);
  std::memcpy(FPayload.Raw, &v, sizeof v);
}

void TNmbDataValue::SetObjectRaw(int16_t code, void* obj) {
  Stamp(code, 0);
  FPayload.Obj = obj;
}

void TNmbDataValue::SetBlockRefRaw(int16_t code, int32_t block) {
  Stamp(code, kFlagBlockRef);
  FPayload.I = block;
}

void TNmbDataValue::SetBytesOwned(int16_t code, const void* p, size_t n) {
  // Allocate before releasing: `p` may point into the bytes this holder owns.
  void* buf = AllocPayload(n);
  if (n) std::memcpy(buf, p, n);
  Stamp(code, kFlagOwned | kFlagBytes);
  FPayload.S.P = buf;
  FPayload.S.Len = n;
}

void TNmbDataValue::SetBytesRef(int16_t code, const void* p, size_t n) {
  Stamp(code, kFlagBytes);
  FPayload.S.P = p;
  FPayload.S.Len = n;
}

void TNmbDataValue::SetWideOwned(int16_t code, std::u16string_view s) {
  void* buf = AllocPayload(s.size() * sizeof(char16_t));
  if (!s.empty()) std::memcpy(buf, s.data(), s.size() * sizeof(char16_t));
  Stamp(code, kFlagOwned | kFlagBytes | kFlagWide);
  FPayload.S.P = buf;
  FPayload.S.Len = s.size();
}

void TNmbDataValue::SetWideRef(int16_t code, const char16_t* p, size_t units) {
  Stamp(code, kFlagBytes | kFlagWide);
  FPayload.S.P = p;
  FPayload.S.Len = units;
}

void TNmbDataValue::CopyFrom(const TNmbDataValue& src) {
  if (this == &src) {
    if (HasBytes() && !OwnsBytes()) {
      if (IsWide())
        SetWideOwned(ColumnType(), Wide());
      else
        SetBytesOwned(ColumnType(), Bytes().data(), Bytes().size());
    }
    return;
  }
  if (src.HasBytes()) {
    if (src.IsWide())
      SetWideOwned(src.ColumnType(), src.Wide());
    else
      SetBytesOwned(src.ColumnType(), src.Bytes().data(), src.Bytes().size());
    return;
  }
  Release();
  std::memcpy(static_cast<void*>(this), &src, sizeof(TNmbDataValue));
}

void TNmbDataValue::SetAddressRef(int16_t code, uint8_t* addr) {
  Stamp(static_cast<int16_t>(TypeWord(code) | kReferenceBit), 0);
  FPayload.Addr = addr;
}

void TNmbDataValue::SetHolderRef(int16_t code, TNmbDataValue* holder) {
  Stamp(static_cast<int16_t>(TypeWord(code) | kReferenceBit), kFlagHolderRef);
  FPayload.Holder = holder;
}

}  // namespace nmb
