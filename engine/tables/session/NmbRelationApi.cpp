/*
 * Implements the relation-handle API. Each entry point resolves a relation handle through the
 * session list to an open local session, its catalog and the relation at the handle's index, then
 * runs a lambda through With, which turns a bad handle or a raised error into that function's own
 * return code. The shared_ptr in TRelation keeps the session alive for the length of each call.
 * Text results go to out parameters, cut to the caller's limits with Cut. The query functions read
 * the base table's schema, while NmbRltnRestructure builds a new schema and hands it to the
 * catalog's AlterTable.
 */
#include "NmbRelationApi.h"

#include "NmbCatalog.h"
#include "NmbLocSess.h"
#include "NmbMessages.h"
#include "NmbSession.h"

namespace nmb {

namespace {

// Returned where a handle resolves to nothing, or where a base table is needed but the relation is
// not one.
constexpr int16_t kApiBadRelation = -17;

// Returns at most n bytes of s, and nothing when n is zero or negative: Cut("orders", 3) gives
// "ord", and Cut("ab", 10) gives "ab".
std::string Cut(const std::string& s, int32_t n) {
  if (n <= 0) return {};
  return s.size() > static_cast<size_t>(n) ? s.substr(0, static_cast<size_t>(n)) : s;
}

// The relation a handle names, with its session kept alive meanwhile.
struct TRelation {
  // Owning reference: the session cannot be destroyed while the call runs, even if the session
  // list drops it meanwhile.
  std::shared_ptr<TNmbSession> Hold;
  // Borrowed from Hold and valid only while Hold lives.
  TNmbLocalSession* Session = nullptr;
  TNmbCatalog* Catalog = nullptr;
  int16_t Idx = 0;
  TNmbRelation* Relation = nullptr;
  TNmbBaseTable* Table = nullptr;  // null for a relation that is no base table
};

// Fills r step by step and stops at the first failure: a handle out of range, a session that is
// not a local session or is not open, or no relation at the index. Table stays null for relations
// that are not base tables, so every caller checks it before use.
bool Resolve(int32_t hdl, TRelation& r) {
  if (!NmbIsRelationHandleInRange(hdl)) return false;
  r.Hold = TSessionList::Instance().Get(NmbRelationSession(hdl));
  r.Session = dynamic_cast<TNmbLocalSession*>(r.Hold.get());
  if (!r.Session || !r.Session->GetIsOpen()) return false;
  r.Catalog = &r.Session->Catalog();
  r.Idx = NmbRelationIndex(hdl);
  r.Relation = r.Catalog->GetRelation(r.Idx);
  r.Table = dynamic_cast<TNmbBaseTable*>(r.Relation);
  return r.Relation != nullptr;
}

// Runs `op` on the relation of `hdl`: `badHandle` when there is none, the
// engine error recorded and `failCode` returned when `op` raises.
template <class F>
auto With(int32_t hdl, int16_t badHandle, int16_t failCode, F&& op) -> decltype(op(std::declval<TRelation&>())) {
  // A local TRelation, so the session reference is dropped when the call returns.
  TRelation r;
  // A bad handle records no last error.
  if (!Resolve(hdl, r)) return badHandle;
  try {
    return op(r);
  } catch (const ENmbEngine& e) {
    // Engine errors go to the session's last error and give failCode; any other std::exception is
    // recorded as nmbErrException and always gives nmbApiException, whatever failCode is.
    r.Session->Services().LastError.SetLastError(e);
    return failCode;
  } catch (const std::exception& e) {
    r.Session->Services().LastError.SetLastError(nmbErrException, {e.what()});
    return nmbApiException;
  }
}

// Conditions move between the bracket forms of the levels: levels below 5
// quote names with "[" "]", levels 5 and 6 with "{" "}".
std::string SwapBrackets(std::string text, int oldLevel, int newLevel) {
  // Each character is mapped on its own, without regard to quoting. When both levels lie on the
  // same side of 5, for example 5 to 6, the text comes back unchanged.
  for (char& ch : text) {
    if (oldLevel < 5 && newLevel > 4) {
      if (ch == '{')
        ch = '[';
      else if (ch == '}')
        ch = ']';
    } else if (oldLevel >= 5 && newLevel < 5) {
      if (ch == '[')
        ch = '{';
      else if (ch == ']')
        ch = '}';
    }
  }
  return text;
}

}  // namespace

// Encryption is always reported as temNone. Language is the schema's collation, or empty when
// there is no schema.
int16_t NmbRltnGetTableInfo(int32_t rltnHdl, TNmbTableInfo& info) {
  return With(rltnHdl, kApiBadRelation, nmbApiEngineError, [&](TRelation& r) -> int16_t {
    if (!r.Table) return kApiBadRelation;
    info.FileName = Cut(r.Table->FileName(), 255);
    info.Level = static_cast<int16_t>(r.Table->Level());
    info.Language = Cut(r.Table->HasSchema() ? r.Table->Schema().Collation() : std::string(), 40);
    info.EncryptionMethod = temNone;
    info.Capacity = r.Table->Capacity();
    return 0;
  });
}

// Unlike the others, a bad handle gives nmbApiInvalidTableHandle here. A relation that is not a
// base table counts 0, and a negative count is clamped to 0.
int32_t NmbRltnRecordCount(int32_t rltnHdl) {
  return With(rltnHdl, nmbApiInvalidTableHandle, nmbApiEngineError, [&](TRelation& r) -> int32_t {
    if (!r.Table) return 0;
    int32_t n = r.Table->RecordCount();
    return n < 0 ? 0 : n;
  });
}

// fullName applies only to base tables; any other relation always gives its Name.
int16_t NmbRltnGetName(int32_t rltnHdl, std::string& name, int32_t textLen, bool fullName) {
  return With(rltnHdl, kApiBadRelation, nmbApiEngineError, [&](TRelation& r) -> int16_t {
    name = Cut(fullName && r.Table ? r.Table->FileName() : r.Relation->Name(), textLen);
    return 0;
  });
}

// A failed close and a raised error both give nmbApiCouldNotDeleteTable.
int16_t NmbRltnClose(int32_t rltnHdl) {
  return With(rltnHdl, kApiBadRelation, nmbApiCouldNotDeleteTable, [&](TRelation& r) -> int16_t {
    return r.Catalog->TryCloseRelation(r.Idx, true, true) < 0 ? int16_t(nmbApiCouldNotDeleteTable) : int16_t(0);
  });
}

// Names are joined with commas, as in "ByName,ByDate", then cut, so a short maxLen can end partway
// through a name.
int16_t NmbRltnGetIndexNames(int32_t rltnHdl, std::string& names, int32_t maxLen) {
  return With(rltnHdl, kApiBadRelation, nmbApiEngineError, [&](TRelation& r) -> int16_t {
    std::string text;
    if (r.Table)
      for (int k = 0; k < r.Table->IndexCount(); ++k) text += (k ? "," : "") + r.Table->IndexName(k);
    names = Cut(text, maxLen);
    return 0;
  });
}

// Gives -16 when the index is not found, -32 when it cannot be opened, and otherwise 2, 1 or 0.
// Primary is tested first, so a primary unique index gives 2.
int16_t NmbRltnGetIndexDesc(int32_t rltnHdl, const std::string& name, std::string& desc, int32_t maxLen, bool readable,
                            bool includeLen) {
  (void)includeLen;  // key lengths are part of the specification text where a level has them
  return With(rltnHdl, kApiBadRelation, nmbApiEngineError, [&](TRelation& r) -> int16_t {
    int k = r.Table ? r.Table->FindIndex(name) : -1;
    if (k < 0) return -16;
    if (!r.Table->OpenIndex(k)) return -32;
    desc = Cut(r.Table->IndexSpec(k, readable), maxLen);
    if (r.Table->IndexIsPrimary(k)) return 2;
    return r.Table->IndexIsUnique(k) ? 1 : 0;
  });
}

int16_t NmbRltnGetRealIndexName(int32_t rltnHdl, const std::string& indexName, std::string& realName, int32_t maxLen) {
  return With(rltnHdl, kApiBadRelation, nmbApiEngineError, [&](TRelation& r) -> int16_t {
    int k = r.Table ? r.Table->FindIndex(indexName) : -1;
    if (k < 0) return -16;
    realName = Cut(r.Table->IndexFileName(k), maxLen);
    return 0;
  });
}

int16_t NmbRltnCreateIndex(int32_t rltnHdl, const std::string& name, const std::string& desc, bool mustBeUnique,
                           int32_t capacity, const TNmbIndexProgress& progress) {
  // A failed create and a raised engine error both give -18.
  return With(rltnHdl, kApiBadRelation, -18, [&](TRelation& r) -> int16_t {
    if (!r.Table) return kApiBadRelation;
    return r.Table->CreateUserIndex(name, desc, mustBeUnique, capacity, progress) < 0 ? int16_t(-18) : int16_t(0);
  });
}

int16_t NmbRltnDeleteIndex(int32_t rltnHdl, const std::string& name) {
  return With(rltnHdl, kApiBadRelation, -48, [&](TRelation& r) -> int16_t {
    // The last error is cleared so that a -16 carries no stale message.
    if (!r.Table || r.Table->FindIndex(name) < 0) {
      r.Session->Services().LastError.ClearLastError();
      return -16;
    }
    return r.Table->DeleteIndex(name) < 0 ? int16_t(-48) : int16_t(0);
  });
}

int16_t NmbRltnRefreshIndex(int32_t rltnHdl, const std::string& indexName, const TNmbIndexProgress& progress) {
  return With(rltnHdl, kApiBadRelation, nmbApiEngineError, [&](TRelation& r) -> int16_t {
    if (!r.Table) return kApiBadRelation;
    // A named index is rebuilt on its own. An empty name regenerates every index of the table, and
    // then those of each relation column's linked table.
    if (!indexName.empty()) {
      if (r.Table->FindIndex(indexName) < 0) return -16;
      return r.Table->RebuildIndex(indexName, progress) < 0 ? int16_t(nmbApiEngineError) : int16_t(0);
    }
    if (r.Table->RegenIndex(progress) < 0) return nmbApiEngineError;
    // Then the relation tables of the relation columns.
    const TNmbColumnDefs& cols = r.Table->Schema().Columns;
    for (int c = 0; c < cols.GetCount(); ++c) {
      // Relation columns whose definition is not a TNmbAdlColumnDef, or whose linked relation is
      // not an open base table, are skipped.
      if (cols.GetColumnDef(c).GetColumnType() != nmbRelation) continue;
      auto* adl = dynamic_cast<const TNmbAdlColumnDef*>(&cols.GetColumnDef(c));
      TNmbBaseTable* rt = adl ? r.Catalog->GetBaseTable(adl->LinkedRltnIdx) : nullptr;
      if (rt && rt->RegenIndex(progress) < 0) return nmbApiEngineError;
    }
    return 0;
  });
}

int16_t NmbRltnGetCheckCount(int32_t rltnHdl) {
  return With(rltnHdl, kApiBadRelation, nmbApiEngineError, [&](TRelation& r) -> int16_t {
    return r.Table ? static_cast<int16_t>(r.Table->Schema().Checks.Count()) : int16_t(0);
  });
}

int16_t NmbRltnGetCheckSpec(int32_t rltnHdl, int index, TNmbCheckSpec& spec) {
  return With(rltnHdl, kApiBadRelation, nmbApiEngineError, [&](TRelation& r) -> int16_t {
    // Check indexes are zero-based here.
    if (!r.Table || index < 0 || index >= r.Table->Schema().Checks.Count()) return -16;
    const TNmbCheckDef& c = r.Table->Schema().Checks.GetNamedDef(index);
    spec.ConstraintType = 0;
    spec.Name = Cut(c.Name, 40);
    spec.SearchCondition = Cut(c.Condition ? c.Condition->Source : std::string(), 255);
    return 0;
  });
}

int16_t NmbRltnGetIntegrityRuleCount(int32_t rltnHdl) {
  return With(rltnHdl, kApiBadRelation, nmbApiEngineError, [&](TRelation& r) -> int16_t {
    return r.Table ? static_cast<int16_t>(r.Table->Schema().ForeignKeys.Count()) : int16_t(0);
  });
}

int16_t NmbRltnGetIntegrityRuleSpec(int32_t rltnHdl, int index, TNmbIntegrityRuleSpec& spec) {
  return With(rltnHdl, kApiBadRelation, nmbApiEngineError, [&](TRelation& r) -> int16_t {
    // Rule indexes are one-based, unlike checks: index 1 reads the first foreign key, and an index
    // out of range gives -10.
    if (!r.Table || index < 1 || index > r.Table->Schema().ForeignKeys.Count()) return -10;
    const TNmbForeignKeyDef& f = r.Table->Schema().ForeignKeys.GetNamedDef(index - 1);
    spec.Name = Cut(f.Name, 40);
    spec.MasterTable = Cut(f.ParentTableName, 44);
    spec.MasterIndexSpec = Cut(f.ParentColumnNamesStr(), 255);
    spec.IndexSpec = Cut(f.ColumnNamesStr(), 255);
    // The insert action is always reported equal to the update action.
    spec.InsertAction = spec.UpdateAction = f.UpdateAction;
    spec.DeleteAction = f.DeleteAction;
    return 0;
  });
}

int16_t NmbRltnGetRelationTableName(int32_t rltnHdl, const std::string& fieldName, std::string& tableName,
                                    int32_t maxLen) {
  return With(rltnHdl, kApiBadRelation, nmbApiEngineError, [&](TRelation& r) -> int16_t {
    if (!r.Table) return kApiBadRelation;
    int c = r.Table->Schema().Columns.Find(fieldName);
    // Error 14 is raised rather than returned, so With records it and the caller gets
    // nmbApiEngineError.
    if (c < 0 || r.Table->Schema().Columns.GetColumnDef(c).GetColumnType() != nmbRelation)
      throw ENmbEngine::Fmt(14, {fieldName});
    std::string dir = kxExtractFileDir(r.Table->FileName());
    // For a level-6 table "Orders" and field "Items" this gives "Orders!rel_Items.nmbt"; at lower
    // levels it gives "Items.rel".
    std::string file = r.Table->Level() == 6 ? r.Table->Name() + "!rel_" + fieldName + ".nmbt" : fieldName + ".rel";
    // Prefixed with the table's directory. The "/" case avoids "//", so dir "/" with "Items.rel"
    // gives "/Items.rel".
    tableName = Cut(dir.empty() ? file : (dir == "/" ? "/" : dir + "/") + file, maxLen);
    return 0;
  });
}

int16_t NmbRltnActivateEditLocks(int32_t rltnHdl, bool value) {
  // Here both a bad handle and a non-table relation give nmbApiInvalidSession.
  return With(rltnHdl, nmbApiInvalidSession, nmbApiException, [&](TRelation& r) -> int16_t {
    if (!r.Table) return nmbApiInvalidSession;
    return r.Table->ActivateEditLocks(value) < 0 ? int16_t(nmbApiException) : int16_t(0);
  });
}

int16_t NmbRltnRestructure(int32_t rltnHdl, const TNmbTableInfo& info, const std::string& key,
                           const std::vector<TNmbFieldSpec>& fieldSpecs, const std::vector<TNmbKeySpec>& keySpecs,
                           const std::vector<TNmbCheckSpec>& checkSpecs,
                           const std::vector<TNmbIntegrityRuleSpec>& ruleSpecs, const TNmbProgress& progress) {
  // Every failure gives kFailed, including schema errors already recorded in err.
  constexpr int16_t kFailed = -21;
  return With(rltnHdl, kApiBadRelation, kFailed, [&](TRelation& r) -> int16_t {
    if (!r.Table) return kApiBadRelation;
    TNmbLastError& err = r.Session->Services().LastError;
    int oldLevel = r.Table->Level();
    // A level outside 1..6, such as 0, keeps the table's current level.
    int level = info.Level >= 1 && info.Level <= 6 ? info.Level : oldLevel;
    // Keys, checks and rules are refused at level 3 and below, before any schema is built.
    if (level <= 3 && (!keySpecs.empty() || !checkSpecs.empty() || !ruleSpecs.empty())) {
      err.SetLastError(nmbErrNotSupportedAtLevel, {r.Table->FileName(), std::string("Checks")});
      return kFailed;
    }
    auto schema = std::make_unique<TNmbTableSchema>(level, info.Language);
    TNmbTransferVector transfer;
    for (const TNmbFieldSpec& f : fieldSpecs) {
      if (schema->AddFieldSpec(err, f) < 0) return kFailed;
      // Pairs the old column number f.No with the new column's 1-based position, which is the
      // count after the add. Specs with No 2, 0 and 1 give the pairs (2,1) and (1,3), and new
      // column 2 gets no source.
      if (f.No > 0 && f.No <= r.Table->Schema().Columns.GetCount())
        transfer.AddPair(f.No, static_cast<int16_t>(schema->Columns.GetCount()));
    }
    for (const TNmbKeySpec& k : keySpecs)
      if (schema->AddKey(err, k.Name, k.IsPrimaryKey, k.Fields) < 0) return kFailed;
    for (const TNmbCheckSpec& c : checkSpecs)
      schema->Checks.Add(std::make_unique<TNmbCheckDef>(
          c.Name, TNmbCalculation::FromSource(SwapBrackets(c.SearchCondition, oldLevel, level), level, true)));
    for (const TNmbIntegrityRuleSpec& f : ruleSpecs)
      schema->ForeignKeys.Add(std::make_unique<TNmbForeignKeyDef>(f.Name, f.IndexSpec, f.MasterTable, f.MasterIndexSpec,
                                                                  static_cast<TNmbReferentialAction>(f.UpdateAction),
                                                                  static_cast<TNmbReferentialAction>(f.DeleteAction)));
    // The new schema is moved into the catalog, so it is no longer usable here after the call.
    int16_t rc = r.Catalog->AlterTable(r.Idx, info.Language, info.EncryptionMethod, key, level, info.Capacity,
                                       std::move(schema), transfer, progress);
    return rc < 0 ? kFailed : int16_t(0);
  });
}

}  // namespace nmb
