// The computed system tables of an unmanaged database: temporary tables
// filled from the tables of the database when one of the names is opened.
#include "NmbCatalog.h"
#include "NmbMessages.h"
#include "NmbRecordValues.h"
#include "NmbServices.h"
#include "NmbText.h"
#include "NmbTypes.h"

namespace nmb {

namespace {

// Describes one column of a system table: Param is the string length and is 0 for other types, and
// EnumValues is a comma list of allowed values that is empty except for nmbEnum columns.
struct TColumnSpec {
  const char* Name;
  int Type;
  int32_t Param;           // string length
  const char* EnumValues;  // for nmbEnum
};

struct TSystemTable {
  const char* Name;
  std::vector<TColumnSpec> Columns;
};

// Built once as a function-local static. Each entry's Name is both the name OpenSystemTable looks
// up and the key it dispatches on, and each column list fixes the order in which that table's rows
// must supply their values.
const std::vector<TSystemTable>& SystemTables() {
  static const std::vector<TSystemTable> tables = {
      {"sys_UserTables",
       {{"TableName", nmbString, 40, ""}, {"FileName", nmbString, 255, ""}, {"Key", nmbString, 40, ""}}},
      {"sys_UserColumns",
       {{"TableName", nmbString, 40, ""},
        {"ColumnName", nmbString, 40, ""},
        {"Ordinal", nmbLongInt, 0, ""},
        {"DataType", nmbString, 40, ""},
        {"Nullable", nmbBoolean, 0, ""},
        {"Precision", nmbLongInt, 0, ""},
        {"ExpressionType", nmbString, 20, ""},
        {"Expression", nmbString, 255, ""},
        {"Specification", nmbString, 255, ""}}},
      {"sys_UserTableConstraints",
       {{"ConstraintName", nmbString, 40, ""},
        {"TableName", nmbString, 40, ""},
        {"ConstraintType", nmbEnum, 0, "PrimaryKey,Unique,ForeignKey,Check"}}},
      {"sys_UserKeyColumns",
       {{"TableName", nmbString, 40, ""},
        {"IndexName", nmbString, 40, ""},
        {"ColumnName", nmbString, 40, ""},
        {"Ordinal", nmbLongInt, 0, ""}}},
      {"sys_UserCheckConstraints",
       {{"TableName", nmbString, 40, ""}, {"ConstraintName", nmbString, 40, ""}, {"CheckClause", nmbString, 255, ""}}},
      {"sys_UserReferentialConstraints",
       {{"TableName", nmbString, 40, ""},
        {"ConstraintName", nmbString, 40, ""},
        {"ReferencedTableName", nmbString, 40, ""},
        {"UniqueConstraintName", nmbString, 40, ""},
        {"UpdateRule", nmbEnum, 0, "NoAction,Cascade"},
        {"DeleteRule", nmbEnum, 0, "NoAction,Cascade"}}},
      {"sys_UserIndexes",
       {{"TableName", nmbString, 40, ""},
        {"IndexName", nmbString, 40, ""},
        {"IndexKind", nmbEnum, 0, "Hierarchical,Calculated"},
        {"IsUnique", nmbBoolean, 0, ""}}},
      {"sys_UserIndexColumns",
       {{"TableName", nmbString, 40, ""},
        {"IndexName", nmbString, 40, ""},
        {"ColumnName", nmbString, 40, ""},
        {"Ordinal", nmbLongInt, 0, ""},
        {"SortDirection", nmbEnum, 0, "Ascending,Descending"}}},
  };
  return tables;
}

// The columns of a readable index specification ("A, -B"), with their
// direction.
std::vector<std::pair<std::string, bool>> SpecItems(const std::string& readable) {
  // Example: "A, -{$B}" yields ("A", ascending) and ("B", descending). Checks run in order:
  // leading minus, then braces, then dollar, so in "{-B}" the minus stays part of the name and the
  // column counts as ascending.
  std::vector<std::pair<std::string, bool>> out;
  for (std::string item : NmbSplitCommaList(readable)) {
    size_t b = item.find_first_not_of(' ');
    // An item that is all blanks becomes empty and is still added, as an ascending entry with an
    // empty name.
    item = b == std::string::npos ? std::string() : item.substr(b);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    bool desc = !item.empty() && item[0] == '-';
    if (desc) item.erase(0, 1);
    if (item.size() >= 2 && item.front() == '{' && item.back() == '}') item = item.substr(1, item.size() - 2);
    if (!item.empty() && item[0] == '$') item.erase(0, 1);
    out.emplace_back(item, desc);
  }
  return out;
}

// Cuts values to the widths declared in SystemTables (40 or 255), so AppendRecord is never handed
// a longer string.
std::string Text(const std::string& s, size_t max) { return s.size() <= max ? s : s.substr(0, max); }

}  // namespace

// Returns the index of a freshly created temporary table holding one row per fact about the user
// tables, or a negative error code. Errors thrown inside are turned into a return value by Fail.
int16_t TNmbCatalog::OpenSystemTable(const std::string& name) {
  const TSystemTable* def = nullptr;
  // The loop does not break, so if two names match, the later one is used.
  for (const TSystemTable& t : SystemTables())
    if (NmbSameText(t.Name, name)) def = &t;
  if (!def) return Fail(nmbErrFileNotFound, {TablePath(name)});
  try {
    auto schema = std::make_unique<TNmbTableSchema>(6);
    for (const TColumnSpec& c : def->Columns)
      if (schema->AddColumn(services_.LastError, c.Name, c.Type, "", c.EnumValues, cdoNullable, c.Param) < 0)
        throw ENmbEngine::AlreadyRecorded();
    int16_t idx = CreateAndOpenTempTable(def->Name, std::move(schema));
    // A creation failure is returned as is, with no temporary table to clean up.
    if (idx < 0) return idx;
    TNmbBaseTable& out = *GetBaseTable(idx);
    // One buffer serves every row, and InitRecord clears it before each fill.
    std::vector<uint8_t> rec(static_cast<size_t>(out.GetRecordSize()));
    // Values go into fields 0, 1, 2 and so on in the order given, so each call must list them in
    // the same order as the column specs.
    auto row = [&](std::initializer_list<std::optional<std::string>> values) {
      TNmbPendingBlobs blobs;
      if (out.InitRecord(rec.data(), true) < 0) throw ENmbEngine::AlreadyRecorded();
      int c = 0;
      for (const auto& v : values) NmbSetFieldText(out, rec.data(), c++, v, blobs);
      if (out.AppendRecord(rec.data(), blobs) < 0) throw ENmbEngine::AlreadyRecorded();
    };
    std::string which = def->Name;
    for (const std::string& tableName : GetTableNames()) {
      int16_t ti = FindRltnIdx(tableName);
      bool opened = false;
      // An index of 0 means the table is not open yet. Tables opened here are closed again at the
      // end of the loop body, and tables already open are left open.
      if (ti == 0) {
        ti = OpenTable(tableName, {}, 0, false, false);
        opened = ti > 0;
      }
      if (ti <= 0) continue;  // a table that cannot be opened is left out
      TNmbBaseTable* t = GetBaseTable(ti);
      // Skips temporary tables, including the system table being filled here.
      if (!t || t->Temporary()) continue;
      const TNmbTableSchema& s = t->Schema();
      std::string tn = Text(t->Name(), 40);
      if (which == "sys_UserTables") {
        row({tn, Text(t->FileName(), 255), std::string()});
      } else if (which == "sys_UserColumns") {
        for (int c = 0; c < s.Columns.GetCount(); ++c) {
          const TNmbColumnDef& col = s.Columns.GetColumnDef(c);
          // Empty when the column has no calculation; otherwise "Computed" if cdoComputed is set,
          // and "Default" if not.
          std::string exprType = !col.Calculation ? "" : (col.Options & cdoComputed) ? "Computed" : "Default";
          std::string spec;
          if (auto* rid = dynamic_cast<const TNmbRecordIdColumnDef*>(&col)) spec = rid->IndexSpec;
          if (auto* adl = dynamic_cast<const TNmbAdlColumnDef*>(&col)) spec = adl->LinkedTable;
          int precision = 0;
          // Number columns report their scale and time columns their precision; every other column
          // reports 0.
          if (auto* num = dynamic_cast<const TNmbNumberColumnDef*>(&col)) precision = num->Scale();
          if (auto* tm = dynamic_cast<const TNmbTimeColumnDef*>(&col)) precision = tm->Precision();
          // Ordinal is 1-based: the first column gets "1".
          row({tn, Text(col.Name, 40), std::to_string(c + 1), col.DataType->SqlName(),
               std::string(col.GetNullable() ? "True" : "False"), std::to_string(precision), exprType,
               Text(col.CalculationSource(), 255), Text(spec, 255)});
        }
      } else if (which == "sys_UserTableConstraints") {
        // Primary and unique keys are listed first, then foreign keys, then checks.
        for (int k = 0; k < s.Keys.Count(); ++k)
          row({Text(s.Keys.GetNamedDef(k).Name, 40), tn,
               std::string(s.Keys.GetNamedDef(k).IsPrimary ? "PrimaryKey" : "Unique")});
        for (int k = 0; k < s.ForeignKeys.Count(); ++k)
          row({Text(s.ForeignKeys.GetNamedDef(k).Name, 40), tn, std::string("ForeignKey")});
        for (int k = 0; k < s.Checks.Count(); ++k)
          row({Text(s.Checks.GetNamedDef(k).Name, 40), tn, std::string("Check")});
      } else if (which == "sys_UserKeyColumns") {
        for (int k = 0; k < s.Keys.Count(); ++k) {
          const TNmbCandidateKeyDef& key = s.Keys.GetNamedDef(k);
          for (size_t c = 0; c < key.ColumnNames.size(); ++c)
            row({tn, Text(key.Name, 40), Text(key.ColumnNames[c], 40), std::to_string(c + 1)});
        }
      } else if (which == "sys_UserCheckConstraints") {
        for (int k = 0; k < s.Checks.Count(); ++k) {
          const TNmbCheckDef& check = s.Checks.GetNamedDef(k);
          // A check with no condition gets an empty clause.
          row({tn, Text(check.Name, 40), Text(check.Condition ? check.Condition->Source : std::string(), 255)});
        }
      } else if (which == "sys_UserReferentialConstraints") {
        // Only the low two bits of an action are used. Values 0 to 2 read as NoAction and 3 as
        // Cascade, so an action of 7 gives 7 & 3 = 3, which is Cascade.
        static const char* kRule[] = {"NoAction", "NoAction", "NoAction", "Cascade"};
        for (int k = 0; k < s.ForeignKeys.Count(); ++k) {
          const TNmbForeignKeyDef& fk = s.ForeignKeys.GetNamedDef(k);
          // UniqueConstraintName is always left empty.
          row({tn, Text(fk.Name, 40), Text(NmbStandardTableName(fk.ParentTableName), 40), std::string(),
               std::string(kRule[fk.UpdateAction & 3]), std::string(kRule[fk.DeleteAction & 3])});
        }
      } else {
        // This branch serves both sys_UserIndexes and sys_UserIndexColumns, and system indexes are
        // never listed.
        for (int k = 0; k < t->IndexCount(); ++k) {
          if (t->IndexIsSystem(k)) continue;
          std::string in = Text(t->IndexName(k), 40);
          if (which == "sys_UserIndexes") {
            row({tn, in, std::string("Hierarchical"), std::string(t->IndexIsUnique(k) ? "True" : "False")});
          } else {
            // Each item of the readable specification becomes one row with a 1-based ordinal, and
            // a leading minus marks the column Descending.
            auto items = SpecItems(t->IndexSpec(k, true));
            for (size_t c = 0; c < items.size(); ++c)
              row({tn, in, Text(items[c].first, 40), std::to_string(c + 1),
                   std::string(items[c].second ? "Descending" : "Ascending")});
          }
        }
      }
      // The trailing arguments are passed as false and true.
      if (opened) CloseRelation(ti, false, true);
    }
    return idx;
  } catch (const ENmbEngine& e) {
    // Any ENmbEngine thrown while filling, including AlreadyRecorded, is returned here as an error
    // code.
    return Fail(e);
  }
}

}  // namespace nmb
