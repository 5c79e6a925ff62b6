// ALTER TABLE to the new table definition and its column map.
//
// The new schema is built from scratch at the new level: every column that
// stays is added again through the schema's validation, from its old
// definition (under its possibly new name) or from the statement's new
// definition (MODIFY, ADD). That way a level change checks each column
// against the new level's rules instead of carrying over what that level
// cannot hold.
//
// Renames: the old table refers to its columns by name in the record-id
// column's indication, in keys and foreign keys, and in the SQL text of
// checks, defaults and computed values. Each of these is rewritten with the
// final name of every renamed column, so that nothing is left pointing at a
// name the table no longer has (a check whose column vanished would simply
// stop being checked when the table is opened). A reference to a dropped
// column is refused with code 83 instead.
#include <algorithm>

#include "NmbError.h"
#include "NmbSqlDdl.h"
#include "NmbSqlDdlShared.h"
#include "NmbSqlText.h"

namespace nmb {

namespace {

using namespace ddl;

// One column of the new list while the actions are applied.
struct TPending {
  std::string Name;
  const TNmbColumnDef* Old = nullptr;            // the old definition, unless MODIFY replaced it
  const TNmbSqlColumnDefinition* Sql = nullptr;  // ADD or MODIFY
  int16_t Origin = 0;                            // 1-based old column number, 0 for ADD
};

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Final names of the old columns, by their old names.
class TRenames {
 public:
  TRenames(const std::string& tableName, const TNmbTableSchema& old, const std::vector<TPending>& now)
      : TableName(tableName) {
    for (const TPending& p : now)
      if (p.Origin > 0) Final.emplace_back(old.Columns.GetColumnDef(p.Origin - 1).Name, p.Name);
    for (int i = 0; i < old.Columns.GetCount(); ++i) {
      const std::string& n = old.Columns.GetColumnDef(i).Name;
      const bool kept = std::any_of(Final.begin(), Final.end(), [&](const auto& f) { return f.first == n; });
      const bool reused =
          std::any_of(now.begin(), now.end(), [&](const TPending& p) { return NmbSameText(p.Name, n); });
      if (!kept && !reused) Dropped.push_back(n);
    }
  }

  // The new name of old column `name`; raises 83 for a dropped column. A
  // name that is no old column (another table's, in a subquery) stays.
  std::string Column(const std::string& name) const {
    for (const std::string& d : Dropped)
      if (NmbSameText(d, name)) throw ENmbEngine::Fmt(83, {name});
    for (const auto& [from, to] : Final)
      if (NmbSameText(from, name)) return to;
    return name;
  }

  // A column reference in SQL text: "name" or "table.name".
  std::string Reference(const std::string& ref) const {
    size_t dot = ref.find('.');
    if (dot == std::string::npos) return Column(ref);
    if (!NmbSameText(ref.substr(0, dot), TableName)) return ref;
    return ref.substr(0, dot + 1) + Column(ref.substr(dot + 1));
  }

  TNmbSqlColumnMap Map() const {
    return [this](const std::string& ref) { return Reference(ref); };
  }

  // An index specification: names in any of its forms, column numbers, or
  // an SQL expression in parentheses.
  std::string Specification(const std::string& spec) const {
    const std::string t = Trim(spec);
    if (t.empty()) return spec;
    if (t.front() == '(') {
      if (t.size() < 2 || t.back() != ')' || (t.size() > 2 && t[1] == '@')) return spec;
      return "(" + NmbSqlRewriteExpression(t.substr(1, t.size() - 2), Map()) + ")";
    }
    std::string out;
    for (const std::string& raw : NmbSplitCommaList(t)) {
      std::string item = Trim(raw), prefix;
      if (!item.empty() && item[0] == '-') {
        prefix = "-";
        item = Trim(item.substr(1));
      }
      std::string open, close;
      if (item.size() >= 3 && item.compare(0, 2, "${") == 0 && item.back() == '}') {
        open = "${", close = "}";
      } else if (item.size() >= 2 && item.front() == '{' && item.back() == '}') {
        open = "{", close = "}";
      }
      std::string name = item.substr(open.size(), item.size() - open.size() - close.size());
      const bool number = !name.empty() && std::all_of(name.begin() + (name[0] == '$'), name.end(),
                                                       [](char c) { return c >= '0' && c <= '9'; });
      if (!out.empty()) out += ",";
      out += prefix + open + (number && open.empty() ? name : Column(name)) + close;
    }
    return out;
  }

  std::vector<std::string> Columns(const std::vector<std::string>& names) const {
    std::vector<std::string> r;
    for (const std::string& n : names) r.push_back(Column(n));
    return r;
  }

 private:
  std::string TableName;
  std::vector<std::pair<std::string, std::string>> Final;
  std::vector<std::string> Dropped;
};

// Adds an old column again under `name` at the new schema's level.
int16_t AddOldColumn(TNmbLastError& err, TNmbTableSchema& schema, const TNmbColumnDef& d, const std::string& name,
                     const TRenames& renames) {
  const int type = d.GetColumnType();
  // An uncompiled source would be dropped by AddColumn: it is handed over here.
  const uint16_t options = d.Options & static_cast<uint16_t>(~cdoUncompiledSource);
  std::string text, source;
  int32_t param = 0;
  if (auto* t = dynamic_cast<const TNmbTextColumnDef*>(&d)) text = t->CollationName;
  if (auto* s = dynamic_cast<const TNmbStringType*>(d.DataType); s && (type == nmbString || type == nmbWideString))
    param = s->MaxLength();
  if (auto* n = dynamic_cast<const TNmbNumberColumnDef*>(&d)) param = n->Scale();
  if (auto* t = dynamic_cast<const TNmbTimeColumnDef*>(&d)) param = t->Precision();
  if (auto* e = dynamic_cast<const TNmbEnumColumnDef*>(&d)) text = e->CalcEnumValueList(',');
  if (auto* a = dynamic_cast<const TNmbAdlColumnDef*>(&d)) text = a->LinkedTable;
  if (auto* r = dynamic_cast<const TNmbRecordIdColumnDef*>(&d)) {
    text = renames.Specification(r->IndexSpec);
    param = r->StartValue;
  }
  if (d.Calculation) {
    if (d.Calculation->Kind == tckSql) {
      RequireSqlLevel(schema,
                      std::string(d.Options & cdoComputed ? "Computed" : "Default") + " value of \"" + name + "\"");
      source = NmbSqlRewriteExpression(d.Calculation->Source, renames.Map());
    } else {
      source = schema.Level() <= 4 ? d.Calculation->Source : "@" + d.Calculation->Source;
    }
  }
  return schema.AddColumn(err, name, type, source, text, options, param);
}

// Whether the old constraint `name` (or the key at `keyPosition` whose
// index bears that name) is dropped by the statement; marks the name used.
bool IsDropped(const std::vector<std::string>& dropped, std::vector<bool>& used, const std::string& name) {
  bool hit = false;
  for (size_t i = 0; i < dropped.size(); ++i) {
    if (NmbSameText(dropped[i], name)) {
      used[i] = true;
      hit = true;
    }
  }
  return hit;
}

}  // namespace

int16_t NmbSqlAlterTableDefinition(TNmbLastError& err, const TNmbSqlAlterTableCommand& cmd,
                                   const TNmbTableDefinition& old, std::unique_ptr<TNmbTableDefinition>& out,
                                   TNmbTransferVector& transfer) {
  const TNmbTableSchema& os = old.Schema;
  try {
    // 1. Columns: the old list, then the actions in order.
    std::vector<TPending> cols;
    for (int i = 0; i < os.Columns.GetCount(); ++i)
      cols.push_back(
          {os.Columns.GetColumnDef(i).Name, &os.Columns.GetColumnDef(i), nullptr, static_cast<int16_t>(i + 1)});
    for (size_t i = 0; i < cmd.FColumnNames.size(); ++i) {
      const std::string& name = cmd.FColumnNames[i];
      const TNmbSqlColumnDefinition* d = cmd.FColumnDefinitions[i].get();
      if (name.empty()) {
        if (d) cols.push_back({d->FColumnName, nullptr, d, 0});
        continue;
      }
      auto it = std::find_if(cols.begin(), cols.end(), [&](const TPending& p) { return NmbSameText(p.Name, name); });
      if (it == cols.end()) {
        err.SetLastError(14, {name});
        return -60;
      }
      if (!d) {
        cols.erase(it);
      } else if (d->FSqlType == sqlNone) {
        it->Name = d->FColumnName;
      } else {
        it->Old = nullptr;
        it->Sql = d;
      }
    }
    const TRenames renames(old.TableName, os, cols);

    // 2. Table options: the statement's where it gives them.
    const int level = cmd.FLevel < 1 ? os.Level() : cmd.FLevel;
    auto def = std::make_unique<TNmbTableDefinition>(level, cmd.FLanguage.empty() ? os.Collation() : cmd.FLanguage);
    TNmbTableSchema& schema = def->Schema;
    def->TableName = old.TableName;
    def->Capacity = old.Capacity;
    const bool keepEncryption = !cmd.FEncryptionGiven || (cmd.FEncryptionMethod == temClassic && cmd.FKey.empty());
    def->EncryptionMethod = keepEncryption ? old.EncryptionMethod : cmd.FEncryptionMethod;
    def->Key = keepEncryption ? old.Key : cmd.FKey;

    // 3. Constraints to drop must exist.
    std::vector<bool> used(cmd.FDeletedConstraintNames.size());
    for (int i = 0; i < os.Keys.Count(); ++i)
      IsDropped(cmd.FDeletedConstraintNames, used, KeyIndexName(os.Keys.GetNamedDef(i), i));
    for (int i = 0; i < os.Checks.Count(); ++i)
      IsDropped(cmd.FDeletedConstraintNames, used, os.Checks.GetNamedDef(i).Name);
    for (int i = 0; i < os.ForeignKeys.Count(); ++i)
      IsDropped(cmd.FDeletedConstraintNames, used, os.ForeignKeys.GetNamedDef(i).Name);
    for (size_t i = 0; i < used.size(); ++i)
      if (!used[i]) return err.SetLastError(50, {cmd.FDeletedConstraintNames[i]});
    std::vector<bool> ignored(used.size());

    // 4. The columns at the new level.
    const bool anyConstraint = os.Keys.Count() + os.Checks.Count() + os.ForeignKeys.Count() > 0 ||
                               !cmd.FCandidateKeys.empty() || !cmd.FCheckConstraints.empty() ||
                               !cmd.FForeignKeys.empty();
    if (int16_t r = RefuseConstraintsBelowLevel4(err, old.TableName, schema, anyConstraint)) return r;
    for (const TPending& p : cols) {
      int16_t r =
          p.Sql ? AddSqlColumn(err, schema, *p.Sql, p.Name) : AddOldColumn(err, schema, *p.Old, p.Name, renames);
      if (r) return r;
    }
    if (int16_t r = CheckColumnSet(err, old.TableName, schema)) return r;

    // 5. Keys, checks and foreign keys: the old ones that stay, then the new.
    for (int i = 0; i < os.Keys.Count(); ++i) {
      const TNmbCandidateKeyDef& k = os.Keys.GetNamedDef(i);
      if (IsDropped(cmd.FDeletedConstraintNames, ignored, KeyIndexName(k, i))) continue;
      if (int16_t r = schema.AddKey(err, k.Name, k.IsPrimary, JoinNames(renames.Columns(k.ColumnNames)))) return r;
    }
    for (const TNmbSqlKeyDef& k : cmd.FCandidateKeys)
      if (int16_t r = schema.AddKey(err, k.FName, k.FPrimary, JoinNames(k.FColumnNames))) return r;
    for (int i = 0; i < os.Checks.Count(); ++i) {
      const TNmbCheckDef& c = os.Checks.GetNamedDef(i);
      if (IsDropped(cmd.FDeletedConstraintNames, ignored, c.Name) || !c.Condition) continue;
      std::unique_ptr<TNmbCondition> cond;
      if (c.Condition->Kind == tckSql) {
        RequireSqlLevel(schema, "Check constraint \"" + c.Name + "\"");
        cond =
            std::make_unique<TNmbCondition>(tckSql, NmbSqlRewriteCondition(c.Condition->Source, renames.Map()), true);
      } else {
        cond = c.Condition->Clone();
      }
      schema.Checks.Add(std::make_unique<TNmbCheckDef>(c.Name, std::move(cond)));
    }
    for (const auto& c : cmd.FCheckConstraints) AddSqlCheck(schema, *c);
    for (int i = 0; i < os.ForeignKeys.Count(); ++i) {
      const TNmbForeignKeyDef& f = os.ForeignKeys.GetNamedDef(i);
      if (IsDropped(cmd.FDeletedConstraintNames, ignored, f.Name)) continue;
      std::vector<std::string> children;
      for (const std::string& c : f.ColumnNames) children.push_back(renames.Column(c.substr(c[0] == '$')));
      schema.ForeignKeys.Add(std::make_unique<TNmbForeignKeyDef>(
          f.Name, JoinNames(children), f.ParentTableName, f.ParentColumnNamesStr(), f.UpdateAction, f.DeleteAction));
    }
    for (const TNmbSqlForeignKeyDef& f : cmd.FForeignKeys) AddSqlForeignKey(schema, f);
    NmbNameConstraints(schema.Checks, schema.ForeignKeys);
    def->Indexes = NmbImpliedIndexes(schema);

    // 6. The column map: every old column whose values convert to its new type.
    TNmbTransferVector map;
    for (size_t k = 0; k < cols.size(); ++k) {
      if (cols[k].Origin == 0) continue;
      const TNmbDataType* from = os.Columns.GetColumnDef(cols[k].Origin - 1).DataType;
      const TNmbDataType* to = schema.Columns.GetColumnDef(static_cast<int>(k)).DataType;
      if (TNmbDataType::CanConvert(from, to)) map.AddPair(cols[k].Origin, static_cast<int16_t>(k + 1));
    }
    transfer = map;
    out = std::move(def);
    return 0;
  } catch (const ENmbEngine& e) {
    return err.SetLastError(e);
  }
}

}  // namespace nmb
