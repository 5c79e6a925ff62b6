// The schema block of a data file: the table's stored schema, as the storage
// layer keeps it. The tables layer converts it to and from its column
// definitions, keys and constraints (NmbStoredSchemaConv.h there).
//
// A string is a u16 character count followed by that many UTF-16LE
// characters; in memory every text here is UTF-8. Items in order:
//
//   item                       form
//   ------------------------   --------------------------------------------------------
//   check string               string of 40 letters a-z, "n" "m" "b" at characters
//                              8, 25 and 38 (counting from 1)
//   password                   string of at most 40 characters, then zero characters
//                              up to 40; an empty password is a count of 0 followed
//                              by 40 zero characters (80 zero bytes)
//   collation name             string
//   capacity                   int32, > 0
//   reserved                   int32, 0
//   record size                int16
//   reserved                   int16, 0
//   record-id specification    string (empty without RecordId column or specification)
//   record-id info             1 byte, only when the record-id specification is not empty
//   user types (level 6)       int16 count; per type: string name, int16 code,
//                              int16 super-type code
//   column count               int16, 1 to 1000
//   columns                    per column: u8 type code; string name; int32 options;
//                              int16 size; string computed-value text; then by type:
//                                String, WideString: string collation, int16 max length
//                                Float: u8 scale; Time: u8 precision
//                                Memo, WideMemo: string collation
//                                Enum: string item list
//                                Link, Relation: string linked table
//   keys                       int16 count; per key: u8 primary flag, string name,
//                              string column names
//   check constraints          int16 count; per check: string name, string condition,
//                              string (empty)
//   foreign keys               int16 count; per key: string name, string columns,
//                              string parent table, string parent columns,
//                              u8 update action, u8 delete action
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nmb {

class TNmbDataType;

// Column option bits the storage layer reads; the rest belong to the schema.
enum : uint32_t {
  kNmbColComputed = 1,
  kNmbColOnAppend = 4,
  kNmbColNullByte = 8,
  kNmbColNullable = 32,
};

constexpr int kNmbCheckStringLength = 40;
constexpr int kNmbPasswordFieldChars = 40;

struct TNmbStoredColumn {
  int16_t Type = 0;  // column type code
  std::string Name;
  uint32_t Options = 0;
  int16_t Size = 0;         // bytes in the record, null indicator included
  std::string Computed;     // computed-value or default text in stored form; may be empty
  std::string Collation;    // String, WideString, Memo, WideMemo
  int16_t MaxLength = 0;    // String, WideString
  uint8_t Scale = 0;        // Float
  uint8_t Precision = 0;    // Time
  std::string EnumItems;    // Enum: comma-separated names
  std::string LinkedTable;  // Link, Relation
  bool operator==(const TNmbStoredColumn&) const = default;
};

struct TNmbStoredUserType {
  std::string Name;
  int16_t Type = 0;
  int16_t SuperType = 0;
  bool operator==(const TNmbStoredUserType&) const = default;
};

struct TNmbStoredKey {
  bool IsPrimary = false;
  std::string Name;
  std::string Columns;  // comma text
  bool operator==(const TNmbStoredKey&) const = default;
};

struct TNmbStoredCheck {
  std::string Name;
  std::string Condition;
  bool operator==(const TNmbStoredCheck&) const = default;
};

struct TNmbStoredForeignKey {
  std::string Name;
  std::string Columns;
  std::string ParentTable;
  std::string ParentColumns;
  uint8_t UpdateAction = 0;
  uint8_t DeleteAction = 0;
  bool operator==(const TNmbStoredForeignKey&) const = default;
};

// The schema of a table as its data file stores it.
struct TNmbStoredSchema {
  std::string CheckString;  // filled when read; generated when written
  std::string Collation;
  int32_t Capacity = 10000000;
  int16_t RecordSize = 0;  // filled from the columns when written
  std::string RecordIdSpec;
  uint8_t RecordIdInfo = 0;
  std::vector<TNmbStoredUserType> UserTypes;
  std::vector<TNmbStoredColumn> Columns;
  std::vector<TNmbStoredKey> Keys;
  std::vector<TNmbStoredCheck> Checks;
  std::vector<TNmbStoredForeignKey> ForeignKeys;

  // Byte offset of column `i` in the record.
  int ColumnOffset(size_t i) const;
  bool operator==(const TNmbStoredSchema&) const = default;
};

// The size a column of `type` takes in the record with the given maximum
// length (String, WideString), precision (Time) and null indicator; -1 for a
// type code without columns.
int NmbStoredColumnSize(int type, int maxLength, int precision, bool nullByte);

// The shared type object of a stored column at `level`. Raises ENmbEngine
// when the column's parameters give no type.
const TNmbDataType* NmbStoredColumnType(const TNmbStoredColumn& c, int level);

// A new check string: random letters a-z with "n", "m", "b" in place.
std::string NmbNewCheckString();
bool NmbValidCheckString(const std::string& s);

// Writes the block of `schema` for a table of `level`. `password` is what the
// password field holds (only empty is supported). The record size is taken
// from the columns. REQUIRES: NmbCheckStoredSchema(schema, level) passed.
std::vector<uint8_t> NmbWriteSchemaBlock(const TNmbStoredSchema& schema, int level, const std::string& checkString);

// Why a block or schema was refused.
enum TNmbSchemaFault {
  sfNone,
  sfCorrupt,      // any check failed: the header is damaged
  sfCredentials,  // check string or password do not match
  sfPassword,     // a password is stored, which needs the scrambling routine
};

// Parses a block of `level` into `out`; every count, length and size is
// checked against the block and against the other items. `detail` names the
// first check that failed.
TNmbSchemaFault NmbReadSchemaBlock(std::span<const uint8_t> block, int level, TNmbStoredSchema& out,
                                   std::string* detail = nullptr);

// Checks a schema before it is written: 1 to 1000 columns, known type codes,
// sizes as the types give them, record size below 32768, capacity > 0, a
// record-id specification only with a RecordId column. "" when sound, else
// what is wrong.
std::string NmbCheckStoredSchema(const TNmbStoredSchema& schema, int level);

}  // namespace nmb
