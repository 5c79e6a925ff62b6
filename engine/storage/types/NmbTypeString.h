// Text types: Char (0), String (1), Memo (7), WideString (18), WideMemo (19).
//
// Char holds one character in one byte: at level 1 of code page 437, above
// of Windows-1252; a character without a position there cannot be stored. String and Memo values
// are UTF-8, WideString and WideMemo values UTF-16; maximum lengths count
// bytes or UTF-16 code units, and a longer text is cut to the maximum at a
// character boundary. Memo and WideMemo have no length limit; in a record
// they are a block reference into the memo or blob file, which the holder
// carries as an integer (SetInteger/GetInteger) when read from a field.
// Texts compare under the type's collation (NmbCollation.h).
#pragma once

#include "NmbTypes.h"

namespace nmb {

class TNmbCharType : public TNmbDataType {
 public:
  TNmbCharType(int level, bool nullable);

  int64_t GetDataSize() const override;
  std::string SqlName() const override;
  std::unique_ptr<TNmbDataType> Create(int level, bool nullable) const override;
  void GetDefault(TNmbDataValue& v) const override;
  void GetMaximum(TNmbDataValue& v) const override;
  void GetMinimum(TNmbDataValue& v) const override;
  bool CanCompareTo(const TNmbDataType* other) const override;

 protected:
  void DecodeValue(std::span<const uint8_t> bytes, TNmbDataValue& out) const override;
  void EncodeValue(const TNmbDataValue& v, std::span<uint8_t> bytes) const override;
  void DoSetAnsiString(TNmbDataValue& v, std::string_view s, bool byReference) const override;
  std::string DoGetAnsiString(const TNmbDataValue& v) const override;
  void DoSetWideString(TNmbDataValue& v, std::u16string_view s) const override;
  std::u16string DoGetWideString(const TNmbDataValue& v) const override;
  int DoCompare(const TNmbDataValue& self, const TNmbDataValue& other, const TNmbDataType* otherType) const override;
  std::string DoToString(const TNmbDataValue& v) const override;
  void DoFromString(TNmbDataValue& v, std::string_view text) const override;

 private:
  // Stores one code point after checking that the field can hold it.
  void SetCodePoint(TNmbDataValue& v, char32_t cp) const;
  // The character of a stored byte and the byte of a character (-1 when the
  // level's code page has none): code page 437 at level 1, else Windows-1252.
  char32_t CodePointOf(uint8_t b) const;
  int PositionOf(char32_t cp) const;
};

// Common part of the string types: maximum length and collation.
class TNmbStringType : public TNmbDataType {
 public:
  int32_t MaxLength() const { return FMaxLength; }
  bool IsUnlimited() const { return FMaxLength == kNmbUnlimitedLength; }
  bool IsMemo() const { return ColumnType() == nmbMemo || ColumnType() == nmbWideMemo; }
  const TNmbCollation* Collation() const { return FCollation; }
  const std::string& CollationName() const { return FCollationName; }
  int32_t LocaleId() const;
  uint8_t CompareOptions() const;

  std::string Key() const override;
  bool CanCompareTo(const TNmbDataType* other) const override;
  // Cuts the value to at most `length` bytes or code units (at a character boundary).
  virtual void SetLength(TNmbDataValue& v, size_t length) const = 0;
  // Length of the value in bytes (String, Memo) or code units (wide types).
  virtual size_t GetLength(const TNmbDataValue& v) const = 0;
  // Length of a stored field's value (indicator included in `field`).
  size_t GetLength(std::span<const uint8_t> field) const;
  // A text of the maximum length (at most 255 characters for unlimited
  // types) that sorts after every other text of the type.
  virtual std::string GetMaximumFill() const;
  // LIKE: "%" any run, "_" one character, `escape` (0 for none) makes the
  // next pattern character literal. Characters compare under the collation.
  bool Matches(const TNmbDataValue& v, std::u16string_view pattern, char16_t escape = 0) const;

 protected:
  TNmbStringType(int code, int level, bool nullable, int32_t maxLength, const TNmbCollation* collation,
                 std::string collationName);
  int DoCompare(const TNmbDataValue& self, const TNmbDataValue& other, const TNmbDataType* otherType) const override;
  void DoSetInteger(TNmbDataValue& v, int64_t x) const override;
  int64_t DoGetInteger(const TNmbDataValue& v) const override;
  // Memo/WideMemo fields: the 4-byte block reference.
  void DecodeBlockRef(std::span<const uint8_t> bytes, TNmbDataValue& out) const;
  void EncodeBlockRef(const TNmbDataValue& v, std::span<uint8_t> bytes) const;
  // Raises 189 for a String or WideString without a length limit: its values
  // have no bound, so no record field can hold them.
  void RequireStoredLength() const;

  int32_t FMaxLength;
  const TNmbCollation* FCollation;
  std::string FCollationName;
};

// String (1) and Memo (7): UTF-8 text.
class TNmbAnsiStringType : public TNmbStringType {
 public:
  TNmbAnsiStringType(int code, int level, bool nullable, int32_t maxLength, const TNmbCollation* collation,
                     std::string collationName);
  // The text a stored field (not a memo's) holds in `bytes`, its value
  // bytes: a one-byte field one character or none, a longer one a length
  // (one byte up to kNmbStringShortFieldMax bytes, else two) and the text.
  // False when the length runs past the field or beyond `maxLength` (-1: no
  // limit).
  static bool StoredText(std::span<const uint8_t> bytes, int64_t maxLength, std::string_view& text);

  int64_t GetDataSize() const override;
  std::string SqlName() const override;
  std::unique_ptr<TNmbDataType> Create(int level, bool nullable) const override;
  void GetDefault(TNmbDataValue& v) const override;
  void GetMaximum(TNmbDataValue& v) const override;
  void GetMinimum(TNmbDataValue& v) const override;
  size_t GetSize(const TNmbDataValue& v) const override;
  void SetLength(TNmbDataValue& v, size_t length) const override;
  size_t GetLength(const TNmbDataValue& v) const override;
  using TNmbStringType::GetLength;

 protected:
  void DecodeValue(std::span<const uint8_t> bytes, TNmbDataValue& out) const override;
  void EncodeValue(const TNmbDataValue& v, std::span<uint8_t> bytes) const override;
  void CheckFieldSize(size_t valueSize) const override;
  bool HasOneFieldSize() const override { return IsMemo(); }
  void DoSetAnsiString(TNmbDataValue& v, std::string_view s, bool byReference) const override;
  std::string DoGetAnsiString(const TNmbDataValue& v) const override;
  std::string_view DoGetPAnsiChar(const TNmbDataValue& v) const override;
  void DoSetWideString(TNmbDataValue& v, std::u16string_view s) const override;
  std::u16string DoGetWideString(const TNmbDataValue& v) const override;
  std::string DoToString(const TNmbDataValue& v) const override;
  void DoFromString(TNmbDataValue& v, std::string_view text) const override;
};

// WideString (18) and WideMemo (19): UTF-16 text.
class TNmbWideStringType : public TNmbStringType {
 public:
  TNmbWideStringType(int code, int level, bool nullable, int32_t maxLength, const TNmbCollation* collation,
                     std::string collationName);

  int64_t GetDataSize() const override;
  std::string SqlName() const override;
  std::unique_ptr<TNmbDataType> Create(int level, bool nullable) const override;
  void GetDefault(TNmbDataValue& v) const override;
  void GetMaximum(TNmbDataValue& v) const override;
  void GetMinimum(TNmbDataValue& v) const override;
  size_t GetSize(const TNmbDataValue& v) const override;
  void SetLength(TNmbDataValue& v, size_t length) const override;
  size_t GetLength(const TNmbDataValue& v) const override;
  using TNmbStringType::GetLength;

 protected:
  void DecodeValue(std::span<const uint8_t> bytes, TNmbDataValue& out) const override;
  void EncodeValue(const TNmbDataValue& v, std::span<uint8_t> bytes) const override;
  void CheckFieldSize(size_t valueSize) const override;
  bool HasOneFieldSize() const override { return IsMemo(); }
  void DoSetAnsiString(TNmbDataValue& v, std::string_view s, bool byReference) const override;
  std::string DoGetAnsiString(const TNmbDataValue& v) const override;
  void DoSetWideString(TNmbDataValue& v, std::u16string_view s) const override;
  std::u16string DoGetWideString(const TNmbDataValue& v) const override;
  std::string DoToString(const TNmbDataValue& v) const override;
  void DoFromString(TNmbDataValue& v, std::string_view text) const override;
};

// The maximum length a String (1) or WideString (18) field of `fieldSize`
// bytes holds; the size is taken without the indicator byte. 0 when the
// field is too small for any character.
int32_t NmbStringMaxLengthForFieldSize(int code, int fieldSize, bool hasIndicator);

}  // namespace nmb
