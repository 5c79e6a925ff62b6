// The remaining types: the NULL literal's type, Enum, Guid, Blob and Relation.
#pragma once

#include "NmbTypes.h"

namespace nmb {

// Type of the NULL literal (code -1): every value is NULL; it compares with
// everything (always kNmbCmpNull) and converts to every type as NULL.
class TNmbNullType : public TNmbDataType {
 public:
  TNmbNullType();
  int64_t GetDataSize() const override { return 0; }
  std::unique_ptr<TNmbDataType> Create(int level, bool nullable) const override;
  bool CanCompareTo(const TNmbDataType* other) const override { return true; }

 protected:
  void DecodeValue(std::span<const uint8_t> bytes, TNmbDataValue& out) const override;
  void EncodeValue(const TNmbDataValue& v, std::span<uint8_t> bytes) const override {}
  std::string DoToString(const TNmbDataValue& v) const override { return {}; }
  void DoFromString(TNmbDataValue& v, std::string_view text) const override;
};

// Enum (8): one of up to 255 named items, held and stored as its ordinal
// 1..n; ordinal 0 is NULL.
class TNmbEnumType : public TNmbDataType {
 public:
  TNmbEnumType(int level, bool nullable, std::vector<TNmbEnumItem> items, uint8_t flags);

  const std::vector<TNmbEnumItem>& Items() const { return FItems; }
  uint8_t Flags() const { return FFlags; }
  // The ordinal of the item named `name` (exact spelling first, then
  // ignoring ASCII case), or 0.
  int FindItem(std::string_view name) const;
  int64_t GetDataSize() const override;
  std::unique_ptr<TNmbDataType> Create(int level, bool nullable) const override;
  void GetDefault(TNmbDataValue& v) const override;
  void GetMaximum(TNmbDataValue& v) const override;
  void GetMinimum(TNmbDataValue& v) const override;
  bool CanCompareTo(const TNmbDataType* other) const override;
  std::string Key() const override;

 protected:
  void DecodeValue(std::span<const uint8_t> bytes, TNmbDataValue& out) const override;
  void EncodeValue(const TNmbDataValue& v, std::span<uint8_t> bytes) const override;
  void DoSetInteger(TNmbDataValue& v, int64_t x) const override;
  int64_t DoGetInteger(const TNmbDataValue& v) const override;
  void DoSetAnsiString(TNmbDataValue& v, std::string_view s, bool byReference) const override;
  std::string DoGetAnsiString(const TNmbDataValue& v) const override;
  int DoCompare(const TNmbDataValue& self, const TNmbDataValue& other, const TNmbDataType* otherType) const override;
  std::string DoToString(const TNmbDataValue& v) const override;
  void DoFromString(TNmbDataValue& v, std::string_view text) const override;

 private:
  std::vector<TNmbEnumItem> FItems;
  uint8_t FFlags;
};

// Guid (21), written as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
class TNmbGuidType : public TNmbDataType {
 public:
  TNmbGuidType(int level, bool nullable);
  int64_t GetDataSize() const override;
  std::unique_ptr<TNmbDataType> Create(int level, bool nullable) const override;
  void GetDefault(TNmbDataValue& v) const override;
  void GetMaximum(TNmbDataValue& v) const override;
  void GetMinimum(TNmbDataValue& v) const override;
  bool CanCompareTo(const TNmbDataType* other) const override;

 protected:
  void DecodeValue(std::span<const uint8_t> bytes, TNmbDataValue& out) const override;
  void EncodeValue(const TNmbDataValue& v, std::span<uint8_t> bytes) const override;
  void DoSetGuid(TNmbDataValue& v, const TNmbGuid& x) const override;
  TNmbGuid DoGetGuid(const TNmbDataValue& v) const override;
  int DoCompare(const TNmbDataValue& self, const TNmbDataValue& other, const TNmbDataType* otherType) const override;
  std::string DoToString(const TNmbDataValue& v) const override;
  void DoFromString(TNmbDataValue& v, std::string_view text) const override;
};

std::string NmbGuidToText(const TNmbGuid& g);
std::optional<TNmbGuid> NmbParseGuid(std::string_view text);

// Blob (11): bytes of any length; in a record a block reference into the
// blob file (SetInteger/GetInteger when read from a field). The optional
// blob format describes the content.
class TNmbBinaryType : public TNmbDataType {
 public:
  TNmbBinaryType(int level, bool nullable, int16_t blobFormat);
  int16_t BlobFormat() const { return FBlobFormat; }
  int64_t GetDataSize() const override;
  std::unique_ptr<TNmbDataType> Create(int level, bool nullable) const override;
  bool CanCompareTo(const TNmbDataType* other) const override;
  std::string Key() const override;

 protected:
  void DecodeValue(std::span<const uint8_t> bytes, TNmbDataValue& out) const override;
  void EncodeValue(const TNmbDataValue& v, std::span<uint8_t> bytes) const override;
  void DoSetInteger(TNmbDataValue& v, int64_t x) const override;
  int64_t DoGetInteger(const TNmbDataValue& v) const override;
  void DoSetAnsiString(TNmbDataValue& v, std::string_view s, bool byReference) const override;
  std::string DoGetAnsiString(const TNmbDataValue& v) const override;
  void DoSetBytes(TNmbDataValue& v, std::span<const uint8_t> bytes) const override;
  std::vector<uint8_t> DoGetBytes(const TNmbDataValue& v) const override;
  int DoCompare(const TNmbDataValue& self, const TNmbDataValue& other, const TNmbDataType* otherType) const override;
  std::string DoToString(const TNmbDataValue& v) const override;
  void DoFromString(TNmbDataValue& v, std::string_view text) const override;

 private:
  int16_t FBlobFormat;
};

// Relation (12): not stored in the record; an in-memory value is an object
// pointer handed through SetObject/GetObject.
class TNmbRelationType : public TNmbDataType {
 public:
  TNmbRelationType(int level, bool nullable);
  int64_t GetDataSize() const override { return 0; }
  std::unique_ptr<TNmbDataType> Create(int level, bool nullable) const override;

 protected:
  void DecodeValue(std::span<const uint8_t> bytes, TNmbDataValue& out) const override;
  void EncodeValue(const TNmbDataValue& v, std::span<uint8_t> bytes) const override {}
  void CheckFieldSize(size_t valueSize) const override {}
  bool HasOneFieldSize() const override { return false; }
  void DoSetObject(TNmbDataValue& v, void* obj) const override;
  void* DoGetObject(const TNmbDataValue& v) const override;
  std::string DoToString(const TNmbDataValue& v) const override { return {}; }
  void DoFromString(TNmbDataValue& v, std::string_view text) const override;
};

}  // namespace nmb
