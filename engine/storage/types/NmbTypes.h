// Data type objects: the type of every column, parameter, variable and
// expression result.
//
// A type object knows its column type code, whether values may be NULL and
// the table level it belongs to. From these it derives the stored layout of a
// value (NmbTypeLayout.h), how NULL is represented, how two values compare,
// how a value converts to and from text and other types, and the type of an
// arithmetic result. Records, index keys and field accessors read and write
// column values only through these objects.
//
// Type objects are immutable and shared: the class-level functions
// (GetDataType and its siblings) return the one object for each distinct set
// of parameters, created on first use and kept for the life of the process,
// so two types are the same type exactly when they are the same object.
// Callers never free them. All functions here are thread-safe.
//
// Values travel in TNmbDataValue holders; every operation takes the holder
// and the type object that gives its bytes their meaning. A holder that
// references a record field (SetReference to an address) is read and written
// in place, in the stored layout. Getters and setters a type does not support
// raise "Type mismatch: %s"; failed checks write nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "NmbDataValue.h"
#include "NmbTypeCodes.h"
#include "NmbTypeErrors.h"
#include "NmbTypeLayout.h"

namespace nmb {

class TNmbStringType;
class TNmbFloatType;
class TNmbDateTimeType;
class TNmbEnumType;
class TNmbBinaryType;
class TNmbCollation;

enum TNmbDataBinaryOperator { dboPlus, dboMinus, dboMultiply, dboDivide, dboDiv, dboMod };
enum TNmbDataUnaryOperator { duoMinus };

// Results of CompareTo and Compare.
constexpr int kNmbCmpNull = 0;  // either value is NULL: compares with nothing
constexpr int kNmbCmpLess = 1;
constexpr int kNmbCmpEqual = 2;
constexpr int kNmbCmpGreater = 3;

struct TNmbEnumItem {
  std::string Name;
  int32_t Value = 0;
  bool operator==(const TNmbEnumItem&) const = default;
};

// The engine's name of a column type code ("Int16", "DateTime", ...); empty
// for codes without one.
std::string_view NmbColumnTypeName(int code);
// Whether a column of `code` may be nullable at `level`.
bool NmbMayBeNullable(int code, int level);
// Whether `code` carries a separate null indicator byte when nullable.
bool NmbTypeHasNullByte(int code);

class TNmbDataType {
 public:
  virtual ~TNmbDataType() = default;
  TNmbDataType(const TNmbDataType&) = delete;
  TNmbDataType& operator=(const TNmbDataType&) = delete;

  // ---- Class-level functions. ----

  // The plain type of `code`. Nullptr for codes 1, 8 and 18 (they need more
  // parameters) and for codes without a type; 6/13/17 get precision 4, 7/19 an
  // unlimited length, 3 scale 2. Nullability is reduced to what the level
  // allows. A level outside 1..6 raises.
  static const TNmbDataType* GetDataType(int code, bool nullable, int level);
  // String (1), Memo (7), WideString (18), WideMemo (19). A maximum length of 0
  // (and every Memo/WideMemo) means no limit; String lengths outside 1..32764
  // and WideString lengths outside 1..16382 raise code 189. An empty
  // collation name is the engine's own.
  static const TNmbStringType* GetStringType(int code, bool nullable, int level, int32_t maxLength,
                                             std::string_view collation = {});
  static const TNmbBinaryType* GetBinaryType(bool nullable, int level, int16_t blobFormat = 0);
  // Date (6), Time (13), DateTime (17). A precision outside 1..4 is 4.
  static const TNmbDateTimeType* GetDateTimeType(int code, bool nullable, int level, int precision = 4);
  static const TNmbFloatType* GetFloatType(bool nullable, int level, int scale = 2);
  // At most 255 items, names unique ignoring case; item values default to the ordinal.
  static const TNmbEnumType* GetEnumType(const std::vector<TNmbEnumItem>& items, bool nullable, int level,
                                         uint8_t flags = 0);
  // From a comma-separated text of names.
  static const TNmbEnumType* GetEnumType(std::string_view names, bool nullable, int level);
  static const TNmbDataType* GetNullType();

  // Compares two values of two types: kNmbCmpLess/Equal/Greater, or
  // kNmbCmpNull when either is NULL. Types that cannot be compared raise 44.
  static int Compare(const TNmbDataValue& v1, const TNmbDataValue& v2, const TNmbDataType* t1, const TNmbDataType* t2);
  static bool CanConvert(const TNmbDataType* from, const TNmbDataType* to);
  // Converts `src` of `srcType` into `dst` of `dstType`; a text that is no
  // value of the target raises ENmbConvertError.
  static void Convert(const TNmbDataValue& src, const TNmbDataType* srcType, TNmbDataValue& dst,
                      const TNmbDataType* dstType);

  // ---- Properties. ----

  int16_t ColumnType() const { return FColumnType; }
  int16_t Level() const { return FLevel; }
  bool Nullable() const { return FNullable; }
  // Whether the holder's column-type word (without the reference bit) is this type's code.
  bool IsValueOfType(const TNmbDataValue& v) const { return v.ColumnType() == FColumnType; }
  // Stored width in a record, with the null indicator byte when there is one.
  // A String or WideString without a length limit has no stored width: it
  // raises code 189 (a stored field needs a length in the allowed range).
  virtual int64_t GetDataSize() const = 0;
  // Whether the stored field carries a null indicator byte.
  bool GetHasNullByte() const { return FHasNullByte; }
  virtual std::string SqlName() const;
  virtual std::string NmpName() const;
  // An equal type for another level or nullability (not interned; see GetLevelType).
  virtual std::unique_ptr<TNmbDataType> Create(int level, bool nullable) const = 0;
  const TNmbDataType* GetNullableType(bool nullable) const;
  const TNmbDataType* GetLevelType(int level) const;

  // ---- Values. ----

  virtual void GetDefault(TNmbDataValue& v) const;
  virtual void GetMaximum(TNmbDataValue& v) const;
  virtual void GetMinimum(TNmbDataValue& v) const;
  // Bytes one value needs; for strings the current length plus prefix plus indicator.
  virtual size_t GetSize(const TNmbDataValue& v) const;
  // Copies the value into `dst` (owning its own bytes).
  virtual void CopyTo(const TNmbDataValue& src, TNmbDataValue& dst) const;
  // Makes `v` refer to a record field of this type at `address` (GetDataSize()
  // bytes, which must stay valid while `v` refers to them). Raises like
  // GetDataSize for a type without a stored width.
  void SetReference(TNmbDataValue& v, uint8_t* address) const;
  // Makes `v` refer to the value in `other`.
  void SetReference(TNmbDataValue& v, TNmbDataValue& other) const;
  void DoneValue(TNmbDataValue& v) const { v.InitValue(); }
  // Takes the value of `src` of `srcType`, converting as needed.
  void Assign(TNmbDataValue& dst, const TNmbDataValue& src, const TNmbDataType* srcType) const;
  bool IsNull(const TNmbDataValue& v) const;
  // Raises 47 ("\"%s\" does not accept NULL values") when not nullable.
  void SetNull(TNmbDataValue& v) const;

  void SetInteger(TNmbDataValue& v, int64_t x) const;
  int64_t GetInteger(const TNmbDataValue& v) const;
  void SetDouble(TNmbDataValue& v, double x) const;
  double GetDouble(const TNmbDataValue& v) const;
  void SetGuid(TNmbDataValue& v, const TNmbGuid& x) const;
  TNmbGuid GetGuid(const TNmbDataValue& v) const;
  void SetTime(TNmbDataValue& v, int64_t ticks) const;
  int64_t GetTime(const TNmbDataValue& v) const;
  void SetDate(TNmbDataValue& v, int32_t packed) const;
  int32_t GetDate(const TNmbDataValue& v) const;
  void SetTimeStamp(TNmbDataValue& v, TNmbTimeStamp x) const;
  TNmbTimeStamp GetTimeStamp(const TNmbDataValue& v) const;
  void SetAnsiString(TNmbDataValue& v, std::string_view s) const;
  void SetAnsiString(TNmbDataValue& v, const char* p, size_t n) const { SetAnsiString(v, std::string_view(p, n)); }
  // Refers to `s` without copying when it fits; `s` must outlive the value.
  void SetAnsiStringRef(TNmbDataValue& v, std::string_view s) const;
  std::string GetAnsiString(const TNmbDataValue& v) const;
  // The bytes of a String or Memo value in place (valid while the holder or
  // the referenced record is unchanged).
  std::string_view GetPAnsiChar(const TNmbDataValue& v) const;
  void SetWideString(TNmbDataValue& v, std::u16string_view s) const;
  void SetWideString(TNmbDataValue& v, const char16_t* p, size_t n) const {
    SetWideString(v, std::u16string_view(p, n));
  }
  std::u16string GetWideString(const TNmbDataValue& v) const;
  void SetObject(TNmbDataValue& v, void* obj) const;
  void* GetObject(const TNmbDataValue& v) const;
  void SetBytes(TNmbDataValue& v, std::span<const uint8_t> bytes) const;
  std::vector<uint8_t> GetBytes(const TNmbDataValue& v) const;

  // ---- Comparison and conversion. ----

  virtual bool CanCompareTo(const TNmbDataType* other) const;
  // kNmbCmpLess/Equal/Greater of this value against `other` of `otherType`,
  // kNmbCmpNull when either is NULL. REQUIRES: CanCompareTo(otherType).
  int CompareTo(const TNmbDataValue& self, const TNmbDataValue& other, const TNmbDataType* otherType) const;
  virtual bool CanConvertTo(const TNmbDataType* to) const;
  virtual bool CanConvertFrom(const TNmbDataType* from) const;
  void ConvertTo(const TNmbDataValue& src, TNmbDataValue& dst, const TNmbDataType* dstType) const;
  void ConvertFrom(TNmbDataValue& dst, const TNmbDataValue& src, const TNmbDataType* srcType) const;
  // The canonical text; NULL gives "".
  std::string ConvertToString(const TNmbDataValue& v) const;
  // Sets the value from text; nullopt (no text at all) sets NULL. A text that
  // is no value of the type raises ENmbConvertError, a value out of range
  // ENmbEngine 81; a too long string is cut to the maximum length.
  void ConvertFromString(TNmbDataValue& v, std::optional<std::string_view> text) const;

  // ---- Arithmetic. ----

  // The common type of this and `other`, or nullptr.
  const TNmbDataType* GetSuperType(const TNmbDataType* other) const;
  const TNmbDataType* GetResultDataType(TNmbDataUnaryOperator op) const;
  // The type of `this op other`, or nullptr when the operator does not apply.
  const TNmbDataType* GetResultDataTypeWith(TNmbDataBinaryOperator op, const TNmbDataType* other) const;
  // result := self op other, in `resultType` (from GetResultDataTypeWith).
  // A NULL operand gives NULL; overflow raises 43, division by zero 178.
  void CalculateWith(TNmbDataBinaryOperator op, const TNmbDataValue& self, const TNmbDataType* otherType,
                     const TNmbDataValue& other, const TNmbDataType* resultType, TNmbDataValue& result) const;
  void CalculateWith(TNmbDataUnaryOperator op, const TNmbDataValue& self, const TNmbDataType* resultType,
                     TNmbDataValue& result) const;

  // ---- Field codec. ----

  // Reads the field `field` (exactly the field's bytes, indicator included)
  // into `out`. Most types need a field of GetDataSize() bytes; String and
  // WideString take their prefix and capacity from the field size, Time
  // accepts 2-, 4- and 8-byte fields. Strings are referenced in place, not
  // copied. Stored bytes that no writer produces raise ENmbEngine 43.
  void ReadField(std::span<const uint8_t> field, TNmbDataValue& out) const;
  // Writes `v` (or NULL) into the field, indicator included.
  void WriteField(const TNmbDataValue& v, std::span<uint8_t> field) const;
  // The same on a whole record buffer: the field at `offset` of `size` bytes.
  void ReadField(std::span<const uint8_t> record, size_t offset, size_t size, TNmbDataValue& out) const;
  void WriteField(const TNmbDataValue& v, std::span<uint8_t> record, size_t offset, size_t size) const;

  // Parameters beyond code, level and nullability that make two types
  // different (registry key).
  virtual std::string Key() const { return {}; }

 protected:
  TNmbDataType(int code, int level, bool nullable);

  // The value bytes of a field (indicator stripped) into an inline holder,
  // which may keep pointers into `bytes`. Types without indicator set NULL
  // for their NULL value.
  virtual void DecodeValue(std::span<const uint8_t> bytes, TNmbDataValue& out) const = 0;
  // An inline holder into the value bytes of a field. A NULL value of a type
  // without indicator writes its NULL value; with an indicator, zeros.
  virtual void EncodeValue(const TNmbDataValue& v, std::span<uint8_t> bytes) const = 0;
  // Raises when a field whose value part (indicator stripped) has
  // `valueSize` bytes cannot hold this type.
  virtual void CheckFieldSize(size_t valueSize) const;
  // Whether every field of the type has the value size that GetDataSize
  // gives (false where CheckFieldSize accepts other sizes).
  virtual bool HasOneFieldSize() const { return true; }

  // Per-type operations on inline (resolved) holders. The defaults raise
  // "Type mismatch".
  virtual void DoSetInteger(TNmbDataValue& v, int64_t x) const;
  virtual int64_t DoGetInteger(const TNmbDataValue& v) const;
  virtual void DoSetDouble(TNmbDataValue& v, double x) const;
  virtual double DoGetDouble(const TNmbDataValue& v) const;
  virtual void DoSetGuid(TNmbDataValue& v, const TNmbGuid& x) const;
  virtual TNmbGuid DoGetGuid(const TNmbDataValue& v) const;
  virtual void DoSetTime(TNmbDataValue& v, int64_t x) const;
  virtual int64_t DoGetTime(const TNmbDataValue& v) const;
  virtual void DoSetDate(TNmbDataValue& v, int32_t x) const;
  virtual int32_t DoGetDate(const TNmbDataValue& v) const;
  virtual void DoSetTimeStamp(TNmbDataValue& v, TNmbTimeStamp x) const;
  virtual TNmbTimeStamp DoGetTimeStamp(const TNmbDataValue& v) const;
  virtual void DoSetAnsiString(TNmbDataValue& v, std::string_view s, bool byReference) const;
  virtual std::string DoGetAnsiString(const TNmbDataValue& v) const;
  virtual std::string_view DoGetPAnsiChar(const TNmbDataValue& v) const;
  virtual void DoSetWideString(TNmbDataValue& v, std::u16string_view s) const;
  virtual std::u16string DoGetWideString(const TNmbDataValue& v) const;
  virtual void DoSetObject(TNmbDataValue& v, void* obj) const;
  virtual void* DoGetObject(const TNmbDataValue& v) const;
  virtual void DoSetBytes(TNmbDataValue& v, std::span<const uint8_t> bytes) const;
  virtual std::vector<uint8_t> DoGetBytes(const TNmbDataValue& v) const;
  // Compares two non-NULL inline values: <0, 0, >0.
  virtual int DoCompare(const TNmbDataValue& self, const TNmbDataValue& other, const TNmbDataType* otherType) const;
  virtual std::string DoToString(const TNmbDataValue& v) const = 0;
  virtual void DoFromString(TNmbDataValue& v, std::string_view text) const = 0;

  // Raises "Type mismatch: <this>-><what>" (getters) or "<what>-><this>" (setters).
  [[noreturn]] void Mismatch(std::string_view what, bool setter) const;
  // Raises 81 for `value` outside [min, max].
  [[noreturn]] void RangeError(const std::string& value, const std::string& min, const std::string& max) const;
  // Sets NULL on an inline holder; raises 47 when not nullable.
  void SetNullInline(TNmbDataValue& v) const;

  // The holder `v` stands for: itself, the holder it refers to, or the field
  // it refers to decoded into `tmp`.
  const TNmbDataValue& Resolve(const TNmbDataValue& v, TNmbDataValue& tmp) const;
  // Applies `f` to the inline holder `v` stands for and writes a referenced
  // field back.
  template <typename F>
  void Modify(TNmbDataValue& v, F&& f) const;

 private:
  int16_t FColumnType;
  int16_t FLevel;
  bool FNullable;
  bool FHasNullByte;
  // The value size every field of the type has (known once interned), so
  // that reading and writing a field need not ask the type for it; -1 when
  // not known or when fields vary.
  int32_t FOneValueSize = -1;
  friend const TNmbDataType* NmbInternType(std::unique_ptr<TNmbDataType> candidate);
  void PrepareFieldCodec();
  // WriteField for a holder that holds its value itself.
  void WriteResolved(const TNmbDataValue& r, std::span<uint8_t> field) const;
  // The interned type that differs only in nullability, once looked up.
  mutable std::atomic<const TNmbDataType*> FOtherNullability{nullptr};
};

// The registry behind the class-level functions: returns the registered type
// equal to `candidate`, registering it when there is none.
const TNmbDataType* NmbInternType(std::unique_ptr<TNmbDataType> candidate);

}  // namespace nmb

// ---- Inline definitions. ----

namespace nmb {

template <typename F>
void TNmbDataType::Modify(TNmbDataValue& v, F&& f) const {
  TNmbDataValue* p = &v;
  for (int depth = 0; p->IsHolderReference(); ++depth) {
    if (depth > 16 || p->Holder() == nullptr) Mismatch("reference", true);
    p = p->Holder();
  }
  if (p->IsAddressReference()) {
    TNmbDataValue tmp;
    f(tmp);
    WriteField(tmp, std::span<uint8_t>(p->Address(), static_cast<size_t>(GetDataSize())));
    return;
  }
  f(*p);
}

}  // namespace nmb

// The type classes, so that the pointers the class-level functions return
// convert to TNmbDataType wherever this header is included.
#include "NmbTypeDateTime.h"
#include "NmbTypeMisc.h"
#include "NmbTypeNumeric.h"
#include "NmbTypeString.h"
