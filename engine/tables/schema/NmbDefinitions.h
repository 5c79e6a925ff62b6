// Column definitions and the schema of one table.
//
// A column definition holds its name, its shared data type object, option
// bits, its size and position in the record, and an optional calculation
// (default or computed value). The definition class follows the type code:
// text, number (Float), time, enumeration, record id, link/relation, and the
// plain class for every other type.
//
// TNmbColumnDefs keeps positions consistent: adding or replacing column i
// recomputes the positions from i to the end, so position(k) is always the
// sum of the sizes before it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NmbCalculation.h"
#include "NmbNamedDefs.h"
#include "NmbTypes.h"

namespace nmb {

class TNmbLastError;

// Option bits of a column.
enum : uint16_t {
  cdoComputed = 1,          // the calculation computes the column (else: default value)
  cdoUncompiledSource = 2,  // keep the source as text, do not compile it now
  cdoOnAppend = 4,          // with cdoComputed: computed once, when the record is appended
  cdoNullByte = 8,          // the field carries a null indicator byte
  cdoNullable = 32,
  cdoSpecial = 64,  // record id kept as unique id; link/relation: the special flag
};

enum TNmbCalcPurpose { tcpNone, tcpInitialization, tcpAppending, tcpUpdating };

// Limits of a table.
constexpr int kNmbMaxColumns = 1000;
constexpr int kNmbMaxRecordSize = 32768;  // a record stays below this
constexpr int kNmbMaxLinkColumns = 9;

class TNmbColumnDef {
 public:
  TNmbColumnDef(std::string name, const TNmbDataType* type, uint16_t options);
  virtual ~TNmbColumnDef() = default;

  std::string Name;
  const TNmbDataType* DataType;
  uint16_t Options;
  int16_t Size = 0;
  int16_t Position = 0;
  int16_t BaseRltnIdx = 0;
  int16_t BaseFieldNo = 0;
  std::unique_ptr<TNmbCalculation> Calculation;

  virtual std::unique_ptr<TNmbColumnDef> Clone() const;
  // Bytes of the value without the null indicator byte.
  virtual int ValueSize() const;
  // Size := value size, plus one with a null indicator byte.
  void RecomputeSize();

  void SetNullable(bool value, int tableLevel);
  void SetTableLevel(int level);
  bool GetNullable() const { return (Options & cdoNullable) != 0; }
  bool GetHasNullByte() const { return (Options & cdoNullByte) != 0; }
  int16_t GetColumnType() const { return DataType->ColumnType(); }
  std::string GetCollation() const;
  int32_t GetLocaleId() const;
  uint8_t StrCmpOptions() const;
  std::string CalculationSource() const { return Calculation ? Calculation->Source : std::string(); }
  TNmbCalcPurpose CalculationPurposes() const;

 protected:
  void CopyTo(TNmbColumnDef& other) const;
};

class TNmbTextColumnDef : public TNmbColumnDef {
 public:
  TNmbTextColumnDef(std::string name, const TNmbDataType* type, uint16_t options, std::string collation = {});
  std::string CollationName;
  std::unique_ptr<TNmbColumnDef> Clone() const override;
  int ValueSize() const override;
};

class TNmbNumberColumnDef : public TNmbColumnDef {
 public:
  using TNmbColumnDef::TNmbColumnDef;
  int Precision() const;
  int Scale() const;
  std::unique_ptr<TNmbColumnDef> Clone() const override;
  int ValueSize() const override { return 8; }
};

class TNmbTimeColumnDef : public TNmbColumnDef {
 public:
  using TNmbColumnDef::TNmbColumnDef;
  // 1 to 4; a type precision outside that range counts as 2.
  int Precision() const;
  std::unique_ptr<TNmbColumnDef> Clone() const override;
  int ValueSize() const override { return Precision() <= 2 ? 2 : 4; }
};

class TNmbEnumColumnDef : public TNmbColumnDef {
 public:
  using TNmbColumnDef::TNmbColumnDef;
  const std::vector<TNmbEnumItem>& Items() const;
  // A one-character text whose code is 1 to 15 is the value itself;
  // otherwise the value of the item of that name (ignoring case), or -1.
  int32_t GetEnumValue(const std::string& text) const;
  std::string CalcEnumValueList(char separator) const;
  std::unique_ptr<TNmbColumnDef> Clone() const override;
  int ValueSize() const override { return 1; }
};

class TNmbRecordIdColumnDef : public TNmbColumnDef {
 public:
  using TNmbColumnDef::TNmbColumnDef;
  std::string IndexSpec;
  int32_t StartValue = 1;
  std::unique_ptr<TNmbColumnDef> Clone() const override;
  int ValueSize() const override { return 4; }
};

// Link and relation columns.
class TNmbAdlColumnDef : public TNmbColumnDef {
 public:
  using TNmbColumnDef::TNmbColumnDef;
  std::string LinkedTable;  // "@": the table itself
  int16_t LinkedRltnIdx = 0;
  int16_t RelatedRltnIdx = 0;
  int16_t LinkIndexNo = 255;  // none
  int16_t LinkColumnNo = 0;
  std::unique_ptr<TNmbColumnDef> Clone() const override;
  int ValueSize() const override { return GetColumnType() == nmbLink ? 4 : 0; }
};

// Makes the definition of the right class, or none for codes without one.
std::unique_ptr<TNmbColumnDef> CreateColumnDef(const std::string& name, const TNmbDataType* type, uint16_t options);
std::unique_ptr<TNmbColumnDef> CreateStringColumnDef(const std::string& name, const TNmbDataType* type,
                                                     const std::string& collation, uint16_t options);
bool MayBeNullable(int columnType, int tableLevel);

class TNmbColumnDefs {
 public:
  TNmbColumnDefs() = default;
  TNmbColumnDefs(const TNmbColumnDefs& other);
  TNmbColumnDefs(TNmbColumnDefs&&) noexcept = default;
  TNmbColumnDefs& operator=(TNmbColumnDefs&&) noexcept = default;

  void Add(std::unique_ptr<TNmbColumnDef> def);
  void Replace(int index, std::unique_ptr<TNmbColumnDef> def);
  void Delete(int index);
  void Clear() { items_.clear(); }
  int GetCount() const { return static_cast<int>(items_.size()); }
  TNmbColumnDef& GetColumnDef(int index) const { return *items_[static_cast<size_t>(index)]; }
  // Index of the first column named `name` ignoring case, or -1.
  int Find(const std::string& name) const;
  TNmbColumnDef* FindFirst(int columnType) const;
  int RecordSize() const;
  // Recomputes the sizes and positions from `from` to the end.
  void RecomputeFrom(int from);

 private:
  std::vector<std::unique_ptr<TNmbColumnDef>> items_;
};

// The column description record exchanged with the components.
struct TNmbFieldSpec {
  int16_t No = 0;
  std::string Name;  // at most 40 characters
  uint8_t Options = 0;
  std::string RangeOrFormula;  // at most 255 characters, stored form
  std::string SelectOrLink;    // at most 2000 characters
  int16_t FldType = 0;
  int32_t Param = 0;
  int16_t InternalPosition = 0;
  int16_t InternalSize = 0;
};

// The schema of one table: its level, collation, columns and named definitions.
class TNmbTableSchema {
 public:
  explicit TNmbTableSchema(int level, std::string collation = {});

  int Level() const { return level_; }
  const std::string& Collation() const { return collation_; }
  TNmbColumnDefs Columns;
  TNmbNamedDefs<TNmbCandidateKeyDef> Keys;
  TNmbNamedDefs<TNmbCheckDef> Checks;
  TNmbNamedDefs<TNmbForeignKeyDef> ForeignKeys;
  int RecordIdColumn = -1;

  // Validates and appends a column; 0, or the negated engine code of the
  // first rule it breaks, recorded in `err`. `param` is the maximum length,
  // scale, precision or start value as the type needs; `collationName`
  // carries the collation, or for RecordId the index specification, for Link
  // and Relation the linked table, for Enum the comma-separated item list.
  // A source (unless cdoUncompiledSource) becomes the calculation and, once
  // a compiler is installed, is prepared through it: a text it refuses, or
  // a procedure-language one (code 187), refuses the column.
  int16_t AddColumn(TNmbLastError& err, const std::string& name, int columnType, const std::string& source,
                    const std::string& collationName, uint16_t options, int32_t param);
  // Adds a primary or unique key on comma-separated columns; every column
  // must exist (code 83), a primary key makes its columns NOT NULL, names are
  // unique (code 71) and a table has one primary key (code 80).
  int16_t AddKey(TNmbLastError& err, const std::string& name, bool isPrimary, const std::string& columns);

  // The description of column `index`; texts longer than their field are
  // cut at a character boundary.
  TNmbFieldSpec ToFieldSpec(int index);
  // Adds the column a component describes; 0 or a negated engine code.
  int16_t AddFieldSpec(TNmbLastError& err, const TNmbFieldSpec& spec);

 private:
  int level_;
  std::string collation_;
};

// A deep copy of a schema: columns, keys, checks and foreign keys (their
// calculations as source, not yet compiled).
std::unique_ptr<TNmbTableSchema> NmbCloneSchema(const TNmbTableSchema& schema);

}  // namespace nmb
