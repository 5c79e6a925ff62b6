// Named definitions of a table schema: candidate keys (primary and unique),
// check constraints and foreign keys, and the records in which components
// exchange them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NmbCalculation.h"
#include "NmbText.h"

namespace nmb {

class TNmbNamedDef {
 public:
  explicit TNmbNamedDef(std::string name) : Name(std::move(name)) {}
  virtual ~TNmbNamedDef() = default;
  std::string Name;
};

// An owning list of named definitions of one kind.
template <class T>
class TNmbNamedDefs {
 public:
  T& Add(std::unique_ptr<T> def) {
    items_.push_back(std::move(def));
    return *items_.back();
  }
  int Count() const { return static_cast<int>(items_.size()); }
  T& GetNamedDef(int i) const { return *items_[static_cast<size_t>(i)]; }
  // Index of the first definition whose name equals `name` ignoring case, or -1.
  int FindByName(const std::string& name) const;
  void Clear() { items_.clear(); }

 private:
  std::vector<std::unique_ptr<T>> items_;
};

template <class T>
int TNmbNamedDefs<T>::FindByName(const std::string& name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (NmbSameText(items_[i]->Name, name)) return static_cast<int>(i);
  return -1;
}

// Splits comma text into its items (no quoting; blanks around items are kept).
std::vector<std::string> NmbSplitCommaList(const std::string& text);
std::string NmbJoin(const std::vector<std::string>& items, const std::string& sep);

// A primary or unique key.
class TNmbCandidateKeyDef : public TNmbNamedDef {
 public:
  // `columns` is comma-separated; each item may carry a leading "$" and be
  // wrapped in "{" and "}", both removed.
  TNmbCandidateKeyDef(std::string name, bool isPrimary, const std::string& columns);
  bool IsPrimary;
  std::vector<std::string> ColumnNames;
  std::string ColumnNamesStr() const;  // "a,b"
  std::string ColumnNamesNmb() const;  // "${a},${b}"
};

class TNmbCheckDef : public TNmbNamedDef {
 public:
  TNmbCheckDef(std::string name, std::unique_ptr<TNmbCondition> condition)
      : TNmbNamedDef(std::move(name)), Condition(std::move(condition)) {}
  std::unique_ptr<TNmbCondition> Condition;
};

enum TNmbReferentialAction : int16_t { traNone, traSetNull, traSetDefault, traCascade };

class TNmbForeignKeyDef : public TNmbNamedDef {
 public:
  // Column lists are comma text; each given name is kept with a leading "$".
  TNmbForeignKeyDef(std::string name, const std::string& columns, std::string parentTable,
                    const std::string& parentColumns, TNmbReferentialAction update, TNmbReferentialAction del);
  std::vector<std::string> ColumnNames;  // each with "$"
  std::string ParentTableName;
  std::vector<std::string> ParentColumnNames;
  TNmbReferentialAction UpdateAction;
  TNmbReferentialAction DeleteAction;
  std::string ColumnNamesStr() const;  // without "$", joined by ","
  std::string ParentColumnNamesStr() const;
};

// Names unnamed constraints ("Check" / "FK" + 1-based position) and checks
// that names are unique within each kind; raises code 71 with the name.
void NmbNameConstraints(TNmbNamedDefs<TNmbCheckDef>& checks, TNmbNamedDefs<TNmbForeignKeyDef>& fks);

// Records exchanged with the components.
struct TNmbKeySpec {
  bool IsPrimaryKey = false;
  std::string Name;    // at most 40 characters
  std::string Fields;  // at most 255 characters, comma text
};

struct TNmbCheckSpec {
  int16_t ConstraintType = 0;
  std::string Name;             // at most 40 characters
  std::string SearchCondition;  // at most 255 characters
};

struct TNmbIntegrityRuleSpec {
  std::string Name;             // at most 40 characters
  std::string MasterTable;      // at most 44 characters
  std::string MasterIndexSpec;  // at most 255 characters
  std::string IndexSpec;        // at most 255 characters
  int16_t InsertAction = 0;
  int16_t UpdateAction = 0;
  int16_t DeleteAction = 0;
};

}  // namespace nmb
