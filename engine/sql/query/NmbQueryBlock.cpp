// The SELECT block of a query: its tables and prepared expressions, the
// join loops (planned or nested), grouping, and the rows or record images
// it yields.
#include <algorithm>
#include <cstring>
#include <map>

#include "NmbMessages.h"
#include "NmbQueryImpl.h"
#include "NmbServices.h"
#include "NmbSqlCondition.h"
#include "NmbTypeKinds.h"
#include "NmbTypeString.h"

namespace nmb::query {

namespace {

// Whether a value of type `from` converts to type `to` as it is: both are
// the same integer, floating-point, date or boolean type (whose column type
// alone decides the values and their encoding), or texts of the same column
// type that `to` holds at full length; they differ only in nullability or
// collation, as a join's result columns differ from their tables' columns.
bool WritesUnconverted(const TNmbDataType* from, const TNmbDataType* to) {
  if (from->ColumnType() != to->ColumnType()) return false;
  switch (from->ColumnType()) {
    case nmbInt16:
    case nmbByte:
    case nmbLongInt:
    case nmbInt64:
    case nmbFloat:
    case nmbDate:
    case nmbBoolean:
      return true;
    case nmbString: {
      auto* f = dynamic_cast<const TNmbAnsiStringType*>(from);
      auto* t = dynamic_cast<const TNmbAnsiStringType*>(to);
      return f && t && !f->IsMemo() && !t->IsMemo() && !f->IsUnlimited() &&
             (t->IsUnlimited() || t->MaxLength() >= f->MaxLength());
    }
    default:
      return false;
  }
}

}  // namespace

int TSelectBlock::OpenTable(const std::string& name, const std::string& alias) {
  // The one table of a live result is written through it.
  const bool writable = FEnv.WantLive && FSingle && FSel.FTableReferences.size() == 1 &&
                        !FSel.FTableReferences.front()->FIsJoinedTable && !FEnv.Catalog.ReadOnly;
  int16_t idx = writable ? FEnv.Catalog.TryOpenTable(name, "", kNmbRightsWrite, false, false) : 0;
  if (idx <= 0) {
    idx = FEnv.Catalog.TryOpenTable(name, "", 0, false, false);
    // Opened to be read only: the refused write access is no failure.
    if (writable && idx > 0) FEnv.Services.LastError.ClearLastError();
  }
  // A table that is there but cannot be opened keeps the reason recorded.
  if (idx < 0 && FEnv.Catalog.ExistsTable(FEnv.Catalog.TablePath(name))) throw ENmbEngine::AlreadyRecorded();
  if (idx <= 0) throw ENmbEngine::Fmt(88, {name});
  TNmbBaseTable* t = FEnv.Catalog.GetBaseTable(idx);
  if (!t) throw ENmbEngine::Fmt(88, {name});
  TTable tt;
  tt.RelIdx = idx;
  tt.Hold = TRelationHold(FEnv.Catalog, idx);
  tt.Table = t;
  tt.Buffer.resize(static_cast<size_t>(t->GetRecordSize()));
  FTables.push_back(std::move(tt));
  return FCtx.AddBaseTable(*t, alias);
}

std::unique_ptr<TJoin> TSelectBlock::AddReference(const TNmbSqlTableReference& ref) {
  auto j = std::make_unique<TJoin>();
  if (!ref.FIsJoinedTable) {
    j->TableNo = OpenTable(ref.FTableName, ref.FTableAlias);
    return j;
  }
  j->Type = ref.FJoinType;
  if ((j->Type == tjtRightOuterJoin || j->Type == tjtFullOuterJoin) && ref.FSqlTableReferenceRight &&
      ref.FSqlTableReferenceRight->FIsJoinedTable)
    throw ENmbEngine::Fmt(nmbErrNotSupported, {"RIGHT or FULL OUTER JOIN whose right operand is a join"});
  j->Left = AddReference(*ref.FSqlTableReferenceLeft);
  j->Right = AddReference(*ref.FSqlTableReferenceRight);
  if (ref.FSearchCondition) {
    auto cond = ref.FSearchCondition->Clone();
    NmbOptimizeCondition(*cond);
    j->On = NmbPrepareCondition(*cond, FCtx, tpoCaseInsensitive);
    FOwnedConds.push_back(std::move(cond));
  }
  // A RIGHT OUTER JOIN is the LEFT OUTER JOIN with its operands exchanged.
  if (j->Type == tjtRightOuterJoin) {
    std::swap(j->Left, j->Right);
    j->Type = tjtLeftOuterJoin;
  }
  return j;
}

void TSelectBlock::AddColumn(const std::string& name, const std::string& label, std::unique_ptr<TNmbExprNode> node,
                             const TNmbExpression* expr, int baseTable, int baseColumn) {
  TColumn col;
  col.Name = name;
  col.Label = label;
  col.Type = node->DataType();
  bool simple = FSingle && !FGrouping && !FSel.FDistinct;
  // A bare column keeps its base column's definition.
  const std::string* bare = expr ? expr->BareColumnName() : nullptr;
  if (bare || baseTable >= 0) {
    for (int t = 0; t < FCtx.TableCount() && col.BaseTable < 0; ++t) {
      int c = -1;
      if (!bare) {
        if (t == baseTable) c = baseColumn;
      } else if (size_t dot = bare->rfind('.'); dot != std::string::npos && FCtx.FindTable(bare->substr(0, dot)) == t) {
        c = FCtx.Table(t).Schema->Columns.Find(bare->substr(dot + 1));
      }
      if (c < 0 && bare && bare->find('.') == std::string::npos) c = FCtx.Table(t).Schema->Columns.Find(*bare);
      if (c < 0) continue;
      const TNmbColumnDef& base = FCtx.Table(t).Schema->Columns.GetColumnDef(c);
      if (base.DataType != col.Type) continue;
      col.BaseTable = t;
      col.BaseColumn = c;
      if (label.empty()) col.Name = base.Name;
      // A record id stays one in a simple query over one table (the result
      // table stores the ids of its rows, it draws none: see
      // TNmbQuery::Execute); elsewhere, or copied a second time, it is a
      // plain number, as the values of relation columns are.
      bool recordId = base.GetColumnType() == nmbRecordId;
      if ((recordId && (!simple || FHasRecordId)) || base.GetColumnType() == nmbRelation) {
        const TNmbDataType* lt = TNmbDataType::GetDataType(nmbLongInt, !simple || base.GetNullable(), kResultLevel);
        col.Def = CreateColumnDef(col.Name, lt, lt->Nullable() ? cdoNullable : 0);
      } else {
        col.Def = base.Clone();
        col.Def->Name = col.Name;
        col.Def->Calculation.reset();
        col.Def->Options &= static_cast<uint16_t>(~(cdoComputed | cdoOnAppend | cdoUncompiledSource));
        if (!simple) col.Def->SetNullable(true, kResultLevel);
        col.Def->SetTableLevel(kResultLevel);
        col.Def->RecomputeSize();
      }
      col.Def->BaseRltnIdx = FTables[static_cast<size_t>(t)].RelIdx;
      col.Def->BaseFieldNo = static_cast<int16_t>(c + 1);
    }
  }
  auto upper = [](std::string n) {
    for (char& ch : n) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return n;
  };
  col.Name = UniqueName(col.Name, [&](const std::string& n) { return FColumnNames.count(upper(n)) > 0; });
  FColumnNames.insert(upper(col.Name));
  if (col.Def) col.Def->Name = col.Name;
  if (!col.Def) {
    const TNmbDataType* t = col.Type;
    if (!simple || !t) t = t ? t->GetNullableType(true) : TNmbDataType::GetNullType();
    col.Def = CreateColumnDef(col.Name, t, t->Nullable() ? cdoNullable : 0);
    if (!col.Def) throw ENmbEngine::Fmt(162, {col.Name});
  }
  col.Type = col.Def->DataType;
  FHasRecordId = FHasRecordId || col.Type->ColumnType() == nmbRecordId;
  FColumns.push_back(std::move(col));
  FItems.push_back(std::move(node));
}

void TSelectBlock::Setup(bool single) {
  FSingle = single;
  FCtx.Variables = FEnv.Parameters;
  FCtx.Level = kResultLevel;
  if (FOuter)
    FCtx.OuterReferences = [this](const std::string& name, bool knownNamesOnly) {
      return FOuter->Resolve(name, knownNamesOnly);
    };
  TRunEnv env = FEnv;
  env.WantLive = false;  // a subquery's rows are only read
  FCtx.SubQueries = [env](const TNmbSqlQuery& q, TNmbExprContext& outer) -> std::unique_ptr<TNmbSubQueryValues> {
    return std::make_unique<TSubQueryValues>(env, q, outer);
  };

  // FROM: the items in written order, each a cross join with the ones before.
  for (const auto& ref : FSel.FTableReferences) {
    std::unique_ptr<TJoin> item = AddReference(*ref);
    if (!FFrom) {
      FFrom = std::move(item);
      continue;
    }
    auto cross = std::make_unique<TJoin>();
    cross->Type = tjtCrossJoin;
    cross->Left = std::move(FFrom);
    cross->Right = std::move(item);
    FFrom = std::move(cross);
  }
  FSingle = FSingle && FTables.size() == 1;
  bool aggregates = false;

  // GROUP BY decides whether the result columns are copied as they are.
  FGrouping = !FSel.FGroupByExpressions.empty();
  for (const auto& g : FSel.FGroupByExpressions) FGroupBy.push_back(NmbPrepareExpression(*g, FCtx, tpoCaseInsensitive));

  // Result columns. An element is aggregated when it contains an aggregate
  // anywhere; any aggregate makes the query a grouping one.
  std::vector<std::unique_ptr<TNmbExprNode>> nodes;
  for (const auto& el : FSel.FSelectElements) {
    nodes.push_back(el->FScalarExpression ? NmbPrepareExpression(*el->FScalarExpression, FCtx, tpoCaseInsensitive)
                                          : nullptr);
    FElementAggregated.push_back(nodes.back() && ContainsAggregate(*nodes.back()));
    aggregates = aggregates || FElementAggregated.back();
  }
  FGrouping = FGrouping || aggregates || FSel.FHavingCondition;
  for (size_t i = 0; i < FSel.FSelectElements.size(); ++i) {
    const TNmbSqlSelectElement& el = *FSel.FSelectElements[i];
    const std::string label = i < FSel.FLabelList.size() ? FSel.FLabelList[i] : std::string();
    if (!el.FScalarExpression) {
      // "*" or "t.*": the columns of every table (or of t) in FROM order.
      int only = -1;
      if (!el.FTableName.empty()) {
        only = FCtx.FindTable(el.FTableName);
        if (only < 0) throw ENmbEngine::Fmt(50, {el.FTableName});
      }
      for (int t = 0; t < FCtx.TableCount(); ++t) {
        if (only >= 0 && t != only) continue;
        const TNmbExprTable& et = FCtx.Table(t);
        FColumns.reserve(FColumns.size() + static_cast<size_t>(et.Schema->Columns.GetCount()));
        FItems.reserve(FItems.size() + static_cast<size_t>(et.Schema->Columns.GetCount()));
        for (int c = 0; c < et.Schema->Columns.GetCount(); ++c) {
          const TNmbColumnDef& d = et.Schema->Columns.GetColumnDef(c);
          AddColumn(d.Name, {}, std::make_unique<TNmbColumnNode>(t, c, d.DataType, d.Position, d.Size), nullptr, t, c);
        }
      }
      continue;
    }
    const TNmbExpression& e = *el.FScalarExpression;
    std::unique_ptr<TNmbExprNode> node = std::move(nodes[i]);
    std::string name = label;
    if (name.empty()) {
      if (const std::string* bare = e.BareColumnName()) {
        size_t dot = bare->rfind('.');
        name = dot == std::string::npos || FCtx.FindTable(bare->substr(0, dot)) < 0 ? *bare : bare->substr(dot + 1);
      } else {
        name = ComputedColumnName(e);
      }
    }
    AddColumn(name, label, std::move(node), &e);
  }

  if (FSel.FSearchCondition) {
    auto cond = FSel.FSearchCondition->Clone();
    NmbOptimizeCondition(*cond);
    FWhere = NmbPrepareCondition(*cond, FCtx, tpoCaseInsensitive);
    FOwnedConds.push_back(std::move(cond));
  }
  if (FSel.FHavingCondition) {
    auto cond = FSel.FHavingCondition->Clone();
    NmbOptimizeCondition(*cond);
    FHaving = NmbPrepareCondition(*cond, FCtx, tpoCaseInsensitive);
    FOwnedConds.push_back(std::move(cond));
  }
  if (!FSel.FGroupByExpressions.empty() || aggregates) CheckGrouping();
  if (FFrom) {
    uint64_t known = 0;
    PlanRestrictions(*FFrom, {}, false, known);
  }
  // A FROM of inner and cross joins alone runs as a planned join.
  FFlat = true;
  std::function<void(TJoin&)> collect = [&](TJoin& j) {
    if (j.TableNo >= 0) return;
    if (j.Type != tjtCrossJoin && j.Type != tjtInnerJoin) FFlat = false;
    if (j.On) NmbSplitConjuncts(*j.On, FConjuncts);
    collect(*j.Left);
    collect(*j.Right);
  };
  if (FFrom) collect(*FFrom);
  if (FWhere) NmbSplitConjuncts(*FWhere, FConjuncts);
  if (!FFrom || !FFlat) {
    FFlat = false;
    FConjuncts.clear();
  }
  // Aggregates that need only the number of rows (COUNT(*)), and whether
  // they count every record of one table with nothing of a record read.
  auto readsNoRecord = [](TNmbExprItem& n) { return n.UsedTables() == 0; };
  FCountsRowsOnly = FGrouping && (!FHaving || NmbAggregatesCountRowsOnly(*FHaving)) &&
                    std::all_of(FItems.begin(), FItems.end(), [](auto& n) { return NmbAggregatesCountRowsOnly(*n); });
  FCountsWholeTable = FCountsRowsOnly && FGroupBy.empty() && FTables.size() == 1 && !FWhere && FConjuncts.empty() &&
                      (!FHaving || readsNoRecord(*FHaving)) &&
                      std::all_of(FItems.begin(), FItems.end(), [&](auto& n) { return readsNoRecord(*n); });
  // The first plan is made now, while the statement holds no table lock:
  // a temporary index it asks for can only be made then.
  if (FFlat) PlanIfNeeded();
}

void TSelectBlock::PlanIfNeeded() {
  bool stale = FPlan.empty() || !NmbPlanIndexesValid(FPlan);
  for (size_t t = 0; t < FTables.size() && !stale; ++t) {
    int32_t now = FTables[t].Table->RecordCount(), then = FPlanCounts[t];
    stale = now > 2 * then + 16 || 2 * now + 16 < then;
  }
  if (!stale) return;
  std::vector<TNmbBaseTable*> tables;
  FPlanCounts.clear();
  for (TTable& t : FTables) {
    tables.push_back(t.Table);
    FPlanCounts.push_back(t.Table->RecordCount());
  }
  FPlan = NmbPlanInnerJoin(FCtx, tables, FConjuncts, FEnv.Services.AutoCreateIndexes);
  NmbMakeTemporaryIndexes(FPlan);
  // An index that could not be made only costs speed.
  FEnv.Services.LastError.ClearLastError();
  FReaders.resize(FPlan.size());
  FRuns.resize(FPlan.size());
}

void TSelectBlock::Loop(size_t k, std::vector<int32_t>& combo, const std::function<void()>& emit) {
  const TNmbPlanStep& step = FPlan[k];
  TNmbStepReader& reader = FReaders[k];
  TTable& tt = FTables[static_cast<size_t>(step.Table)];
  reader.Open(step, FCtx);
  const size_t size = tt.Buffer.size();
  const bool byPrefix = step.FilterBytes >= 0 && step.FilterBytes < static_cast<int>(size);
  // One record whose leading bytes (all of them when !byPrefix) lie at
  // `data`: the comparisons with constants on the record's bytes, then the
  // rest; a record that passes goes whole into the table's buffer and on.
  auto visit = [&](int32_t rec, const uint8_t* data) {
    FCtx.SetRecord(step.Table, data);
    combo[static_cast<size_t>(step.Table)] = rec;
    for (const TNmbRawTest& t : step.RawTests) {
      TNmbRawTest::TResult r = t.Test(data);
      if (r == TNmbRawTest::rrUndecided)
        r = NmbWithEngineErrors([&] { return t.Condition->Evaluate(FCtx); }) == tbvTrue ? TNmbRawTest::rrPass
                                                                                        : TNmbRawTest::rrFail;
      if (r != TNmbRawTest::rrPass) return;
    }
    for (TNmbCondNode* f : step.Rest)
      if (NmbWithEngineErrors([&] { return f->Evaluate(FCtx); }) != tbvTrue) return;
    if (data != tt.Buffer.data()) {
      if (!byPrefix)
        std::memcpy(tt.Buffer.data(), data, size);
      else if (tt.Table->ReadRecordUnderLock(rec, tt.Buffer.data()) < 0)
        throw ENmbEngine::AlreadyRecorded();
      tt.Current = rec;
      tt.Whole = true;
      FCtx.SetRecord(step.Table, tt.Buffer.data());
    } else if (!tt.Whole) {
      if (tt.Table->ReadRecordUnderLock(rec, tt.Buffer.data()) < 0) throw ENmbEngine::AlreadyRecorded();
      tt.Whole = true;
    }
    if (k + 1 == FPlan.size())
      emit();
    else
      Loop(k + 1, combo, emit);
  };
  int32_t rec = reader.Next();
  if (rec > 0 && reader.InFileOrder()) {
    // Every record in file order: read in runs, one check of the table and
    // its file per run.
    constexpr int32_t kRun = 64;
    TRun& run = FRuns[k];
    run.Records.resize(kRun * size);
    run.Numbers.resize(kRun);
    const int bytes = byPrefix ? step.FilterBytes : static_cast<int>(size);
    while (rec > 0) {
      const int32_t n = tt.Table->ReadRecordRunUnderLock(rec, kRun, bytes, run.Records.data(), run.Numbers.data());
      if (n < 0) throw ENmbEngine::AlreadyRecorded();
      if (n == 0) break;
      for (int32_t i = 0; i < n; ++i) visit(run.Numbers[static_cast<size_t>(i)], run.Records.data() + i * size);
      reader.ContinueAfter(run.Numbers[static_cast<size_t>(n - 1)]);
      rec = reader.Next();
    }
  } else {
    for (; rec > 0; rec = reader.Next()) {
      if (tt.Current != rec) {
        // Where the filters read only leading fields, those come first and
        // the rest of a record that passes after them.
        int16_t rc = byPrefix ? tt.Table->ReadRecordPrefixUnderLock(rec, tt.Buffer.data(), step.FilterBytes)
                              : tt.Table->ReadRecordUnderLock(rec, tt.Buffer.data());
        if (rc < 0) throw ENmbEngine::AlreadyRecorded();
        tt.Current = rec;
        tt.Whole = !byPrefix;
      }
      visit(rec, tt.Buffer.data());
    }
  }
  FCtx.SetRecord(step.Table, tt.Buffer.data());
  combo[static_cast<size_t>(step.Table)] = 0;
}

// Every element that is not aggregated must be one of the GROUP BY
// expressions, and every GROUP BY expression one of those elements.
void TSelectBlock::CheckGrouping() {
  std::vector<const TNmbExpression*> plain;
  for (size_t i = 0; i < FSel.FSelectElements.size(); ++i) {
    const auto& el = FSel.FSelectElements[i];
    // "*" stands for plain columns, which no GROUP BY lists as such.
    if (!el->FScalarExpression) throw ENmbEngine::Fmt(172, {el->FTableName.empty() ? "*" : el->FTableName + ".*"});
    if (FElementAggregated[i]) continue;
    const TNmbExpression& e = *el->FScalarExpression;
    bool listed = std::any_of(FSel.FGroupByExpressions.begin(), FSel.FGroupByExpressions.end(),
                              [&](const auto& g) { return NmbIsSyntacticallyEqual(e, *g); });
    if (!listed) throw ENmbEngine::Fmt(172, {ExpressionText(e)});
    plain.push_back(&e);
  }
  for (const auto& g : FSel.FGroupByExpressions) {
    bool selected = std::any_of(plain.begin(), plain.end(),
                                [&](const TNmbExpression* e) { return NmbIsSyntacticallyEqual(*e, *g); });
    if (!selected) throw ENmbEngine::Fmt(172, {ExpressionText(*g)});
  }
}

int TSelectBlock::ResolveOrderItem(const std::string& item) {
  // A label first, then a qualified base column, then a bare result name.
  for (size_t i = 0; i < FColumns.size(); ++i)
    if (!FColumns[i].Label.empty() && SameName(FColumns[i].Label, item)) return static_cast<int>(i);
  if (size_t dot = item.rfind('.'); dot != std::string::npos) {
    int t = FCtx.FindTable(item.substr(0, dot));
    if (t >= 0) {
      int c = FCtx.Table(t).Schema->Columns.Find(item.substr(dot + 1));
      for (size_t i = 0; i < FColumns.size(); ++i)
        if (c >= 0 && FColumns[i].BaseTable == t && FColumns[i].BaseColumn == c) return static_cast<int>(i);
    }
  }
  for (size_t i = 0; i < FColumns.size(); ++i)
    if (SameName(FColumns[i].Name, item)) return static_cast<int>(i);
  // A column of the FROM tables that is not in the result: a hidden key,
  // possible only where rows are not grouped or made distinct.
  if (FGrouping || FSel.FDistinct) return -1;
  std::unique_ptr<TNmbExprNode> node;
  try {
    node = NmbPrepareExpression(*ColumnExpression(item), FCtx, tpoCaseInsensitive);
  } catch (const ENmbEngine& e) {
    if (e.Code() == 50) return -1;
    throw;
  }
  FHidden.push_back(std::move(node));
  return static_cast<int>(FColumns.size() + FHidden.size() - 1);
}

void TSelectBlock::Bind(const std::vector<int32_t>& combo) {
  for (size_t t = 0; t < FTables.size(); ++t) {
    TTable& tt = FTables[t];
    int32_t rec = combo[t];
    if (rec <= 0) {
      FCtx.SetRecord(static_cast<int>(t), nullptr);
      continue;
    }
    if (tt.Current != rec || !tt.Whole) {
      if (tt.Table->ReadRecordUnderLock(rec, tt.Buffer.data()) < 0) throw ENmbEngine::AlreadyRecorded();
      tt.Current = rec;
      tt.Whole = true;
    }
    FCtx.SetRecord(static_cast<int>(t), tt.Buffer.data());
  }
}

// The combinations of record numbers a join node produces (0: no record, a
// NULL-supplied side), each with one entry per table of the block.
std::vector<std::vector<int32_t>> TSelectBlock::Rows(TJoin& j) {
  std::vector<std::vector<int32_t>> out;
  if (j.TableNo >= 0) {
    TNmbBaseTable& t = *FTables[static_cast<size_t>(j.TableNo)].Table;
    for (int32_t n = t.GetFirstRecordNo(); n > 0; n = t.GetNextRecordNo(n)) {
      std::vector<int32_t> combo(FTables.size(), 0);
      combo[static_cast<size_t>(j.TableNo)] = n;
      out.push_back(std::move(combo));
    }
    return out;
  }
  std::vector<std::vector<int32_t>> left = Rows(*j.Left), right = Rows(*j.Right);
  std::vector<bool> rightUsed(right.size(), false);
  for (const auto& l : left) {
    bool matched = false;
    for (size_t r = 0; r < right.size(); ++r) {
      std::vector<int32_t> combo = l;
      for (size_t t = 0; t < combo.size(); ++t)
        if (right[r][t] > 0) combo[t] = right[r][t];
      if (j.On) {
        Bind(combo);
        if (NmbWithEngineErrors([&] { return j.On->Evaluate(FCtx); }) != tbvTrue) continue;
      }
      matched = true;
      rightUsed[r] = true;
      out.push_back(std::move(combo));
    }
    if (!matched && (j.Type == tjtLeftOuterJoin || j.Type == tjtFullOuterJoin)) out.push_back(l);
  }
  if (j.Type == tjtFullOuterJoin)
    for (size_t r = 0; r < right.size(); ++r)
      if (!rightUsed[r]) out.push_back(right[r]);
  return out;
}

void TSelectBlock::ComputeRow(TRow& row) {
  row.resize(FItems.size() + FHidden.size());
  for (size_t i = 0; i < FItems.size(); ++i) {
    const TNmbDataValue& v = NmbWithEngineErrors([&]() -> const TNmbDataValue& { return FItems[i]->Calculate(FCtx); });
    const TNmbDataType* from = FItems[i]->DataType();
    const TNmbDataType* to = FColumns[i].Type;
    if (IsNullValue(v, from)) {
      to->SetNull(row[i]);
    } else if (from == to) {
      to->CopyTo(v, row[i]);
    } else {
      NmbWithEngineErrors([&] { from->ConvertTo(v, row[i], to); });
    }
  }
  for (size_t h = 0; h < FHidden.size(); ++h) {
    const TNmbDataValue& v = NmbWithEngineErrors([&]() -> const TNmbDataValue& { return FHidden[h]->Calculate(FCtx); });
    CopyValue(v, FHidden[h]->DataType(), row[FItems.size() + h]);
  }
}

// Which conditions may narrow each table's loop: the ON condition of an
// inner join for both operands, of a LEFT OUTER JOIN for its right operand
// only (the left rows are all kept), and WHERE for tables no outer join
// fills with NULLs. FULL OUTER JOINs run without ranges.
void TSelectBlock::PlanRestrictions(TJoin& j, std::vector<TNmbCondNode*> conds, bool nullSupplied, uint64_t& known) {
  if (j.TableNo >= 0) {
    TTable& t = FTables[static_cast<size_t>(j.TableNo)];
    t.Restrict = std::move(conds);
    if (FWhere && !nullSupplied) t.Restrict.push_back(FWhere.get());
    t.Known = known;
    known |= j.TableNo < 63 ? uint64_t{1} << j.TableNo : uint64_t{1} << 63;
    return;
  }
  if (j.Type == tjtFullOuterJoin) {
    std::function<void(TJoin&)> mark = [&](TJoin& n) {
      if (n.TableNo >= 0) {
        FTables[static_cast<size_t>(n.TableNo)].Restrict.clear();
        known |= n.TableNo < 63 ? uint64_t{1} << n.TableNo : uint64_t{1} << 63;
        return;
      }
      mark(*n.Left);
      mark(*n.Right);
    };
    mark(j);
    return;
  }
  std::vector<TNmbCondNode*> left = conds, right = conds;
  if (j.On) {
    if (j.Type != tjtLeftOuterJoin) left.push_back(j.On.get());
    right.push_back(j.On.get());
  }
  PlanRestrictions(*j.Left, left, nullSupplied, known);
  PlanRestrictions(*j.Right, right, nullSupplied || j.Type == tjtLeftOuterJoin, known);
}

void TSelectBlock::Candidates(int t, std::vector<int32_t>& combo, std::vector<int32_t>& out) {
  out.clear();
  TTable& tt = FTables[static_cast<size_t>(t)];
  TNmbIndexBounds bounds;
  int indexNo = -1;
  if (!tt.Restrict.empty()) {
    Bind(combo);
    for (TNmbCondNode* c : tt.Restrict) {
      TNmbIndexBounds b;
      int ix = NmbFindBestIndexAndBounds(*c, FCtx, t, *tt.Table, b, tt.Known);
      if (ix < 0) continue;
      if (b.Empty) return;
      if (indexNo < 0 && (b.HasLower || b.HasUpper)) {
        indexNo = ix;
        bounds = std::move(b);
      }
    }
  }
  if (indexNo < 0) {
    for (int32_t n = tt.Table->GetFirstRecordNo(); n > 0; n = tt.Table->GetNextRecordNo(n)) out.push_back(n);
    return;
  }
  if (!tt.Access) tt.Access = std::make_unique<TNmbAccessor>(*tt.Table, "Query_Range", &FEnv.Catalog);
  auto bound = [&](bool has, const TNmbDataValue& v, bool inclusive) {
    TNmbRangeBound r;
    if (has) r.Values.emplace_back(bounds.KeyType->ConvertToString(v));
    r.Inclusive = inclusive;
    return r;
  };
  if (tt.Access->SetAccess(indexNo) < 0 ||
      tt.Access->SetRange(indexNo, bound(bounds.HasLower, bounds.Lower, bounds.LowerInclusive),
                          bound(bounds.HasUpper, bounds.Upper, bounds.UpperInclusive)) < 0)
    throw ENmbEngine::AlreadyRecorded();
  for (int32_t r = tt.Access->First(); r > 0 && !tt.Access->Eof(); r = tt.Access->Next())
    out.push_back(tt.Access->RecordNo());
}

bool TSelectBlock::OnHolds(TJoin& j, const std::vector<int32_t>& combo) {
  if (!j.On) return true;
  Bind(combo);
  return NmbWithEngineErrors([&] { return j.On->Evaluate(FCtx); }) == tbvTrue;
}

void TSelectBlock::Enumerate(TJoin& j, std::vector<int32_t>& combo, const std::function<void()>& emit) {
  if (j.TableNo >= 0) {
    std::vector<int32_t> recs;
    Candidates(j.TableNo, combo, recs);
    for (int32_t r : recs) {
      combo[static_cast<size_t>(j.TableNo)] = r;
      emit();
    }
    combo[static_cast<size_t>(j.TableNo)] = 0;
    return;
  }
  switch (j.Type) {
    case tjtFullOuterJoin:
      for (const auto& c : Rows(j)) {
        std::vector<int32_t> saved = combo;
        for (size_t t = 0; t < c.size(); ++t)
          if (c[t] > 0) combo[t] = c[t];
        emit();
        combo = std::move(saved);
      }
      return;
    case tjtLeftOuterJoin:
      Enumerate(*j.Left, combo, [&] {
        bool matched = false;
        Enumerate(*j.Right, combo, [&] {
          if (!OnHolds(j, combo)) return;
          matched = true;
          emit();
        });
        // No partner: the left row once, the right side NULL.
        if (!matched) emit();
      });
      return;
    default:
      Enumerate(*j.Left, combo, [&] {
        Enumerate(*j.Right, combo, [&] {
          if (OnHolds(j, combo)) emit();
        });
      });
  }
}

void TSelectBlock::Loops(std::vector<int32_t>& combo, const std::function<void()>& pass) {
  for (TTable& t : FTables) t.Current = 0;
  if (FFlat) {
    PlanIfNeeded();
    Loop(0, combo, pass);
  } else if (FFrom) {
    Enumerate(*FFrom, combo, [&] {
      Bind(combo);
      if (FWhere && NmbWithEngineErrors([&] { return FWhere->Evaluate(FCtx); }) != tbvTrue) return;
      pass();
    });
  }
}

bool TSelectBlock::PrepareImages(const TNmbColumnDefs& layout) {
  if (FGrouping || FSel.FDistinct || layout.GetCount() != static_cast<int>(FColumns.size())) return false;
  FCopies.assign(FColumns.size(), TCopy());
  for (size_t i = 0; i < FColumns.size(); ++i) {
    const TNmbColumnDef& to = layout.GetColumnDef(static_cast<int>(i));
    if (NmbIsBlobColumn(to.GetColumnType()) || to.DataType != FColumns[i].Type) return false;
    TCopy& c = FCopies[i];
    c.To = to.Position;
    c.Size = to.Size;
    c.Unconverted = WritesUnconverted(FItems[i]->DataType(), to.DataType);
    const TColumn& col = FColumns[i];
    if (col.BaseTable < 0) continue;
    const TNmbColumnDef& from = FCtx.Table(col.BaseTable).Schema->Columns.GetColumnDef(col.BaseColumn);
    // The stored bytes serve as they are when the layouts agree.
    if (from.DataType == to.DataType && from.Size == to.Size && FItems[i]->DataType() == to.DataType) {
      c.Table = col.BaseTable;
      c.From = from.Position;
    }
  }
  FCopyRuns.clear();
  FComputed.clear();
  for (size_t i = 0; i < FCopies.size(); ++i) {
    const TCopy& c = FCopies[i];
    if (c.Table < 0) {
      FComputed.push_back(i);
      continue;
    }
    if (!FCopyRuns.empty()) {
      TCopyRun& r = FCopyRuns.back();
      if (r.End == i && r.Bytes.Table == c.Table && r.Bytes.From + r.Bytes.Size == c.From &&
          r.Bytes.To + r.Bytes.Size == c.To) {
        r.Bytes.Size += c.Size;
        r.End = i + 1;
        continue;
      }
    }
    FCopyRuns.push_back({c, i, i + 1});
  }
  return true;
}

void TSelectBlock::RunImages(std::vector<uint8_t>& images, const std::vector<uint8_t>& empty, std::vector<TRow>& keys,
                             const std::vector<int>& keyColumns, std::vector<int32_t>& recNos) {
  const size_t size = empty.size();
  ++FCtx.Runs;
  images.clear();
  keys.clear();
  recNos.clear();
  std::vector<int32_t> combo(FTables.size(), 0);
  TNmbDataValue converted;
  Loops(combo, [&] {
    recNos.push_back(combo.empty() ? 0 : combo.front());
    if (!keyColumns.empty()) {
      keys.emplace_back(keyColumns.size());
      TRow& key = keys.back();
      for (size_t k = 0; k < keyColumns.size(); ++k) {
        const size_t col = static_cast<size_t>(keyColumns[k]);
        TNmbExprNode& node = col < FItems.size() ? *FItems[col] : *FHidden[col - FItems.size()];
        const TNmbDataType* to = col < FItems.size() ? FColumns[col].Type : node.DataType();
        const TNmbDataValue& v = NmbWithEngineErrors([&]() -> const TNmbDataValue& { return node.Calculate(FCtx); });
        if (IsNullValue(v, node.DataType()))
          to->SetNull(key[k]);
        else if (node.DataType() == to)
          to->CopyTo(v, key[k]);
        else
          NmbWithEngineErrors([&] { node.DataType()->ConvertTo(v, key[k], to); });
      }
    }
    // No image is wanted when only the record numbers are (a view).
    if (size == 0) return;
    images.insert(images.end(), empty.begin(), empty.end());
    std::span<uint8_t> image(images.data() + images.size() - size, size);
    auto compute = [&](size_t i) {
      const TCopy& c = FCopies[i];
      const TNmbDataType* to = FColumns[i].Type;
      const TNmbDataValue& v =
          NmbWithEngineErrors([&]() -> const TNmbDataValue& { return FItems[i]->Calculate(FCtx); });
      const TNmbDataType* type = FItems[i]->DataType();
      const TNmbDataValue* out = &v;
      if (IsNullValue(v, type)) {
        to->SetNull(converted);
        out = &converted;
      } else if (type != to && !c.Unconverted) {
        NmbWithEngineErrors([&] { type->ConvertTo(v, converted, to); });
        out = &converted;
      }
      NmbWithEngineErrors([&] { to->WriteField(*out, image, static_cast<size_t>(c.To), static_cast<size_t>(c.Size)); });
    };
    for (const TCopyRun& r : FCopyRuns) {
      // A table without a current record (the NULL side of an outer join)
      // gives its columns as computed values.
      if (const uint8_t* from = FCtx.Record(r.Bytes.Table))
        std::memcpy(image.data() + r.Bytes.To, from + r.Bytes.From, static_cast<size_t>(r.Bytes.Size));
      else
        for (size_t i = r.First; i < r.End; ++i) compute(i);
    }
    for (size_t i : FComputed) compute(i);
  });
}

void TSelectBlock::Run(std::vector<TRow>& rows) {
  ++FCtx.Runs;
  rows.clear();
  // The loops, each combination tested against WHERE: only true passes.
  // Rows are computed as they pass; groups need all passing combinations
  // first.
  // For groups, each passing combination (a record number per table) and
  // its GROUP BY values, row after row in two flat arrays.
  const size_t width = FTables.size(), groupWidth = FGroupBy.size();
  std::vector<int32_t> passing;
  std::vector<TNmbDataValue> keys;
  std::vector<int32_t> combo(width, 0);
  auto pass = [&] {
    if (FGrouping) {
      passing.insert(passing.end(), combo.begin(), combo.end());
      keys.resize(keys.size() + groupWidth);
      TNmbDataValue* key = keys.data() + keys.size() - groupWidth;
      for (size_t g = 0; g < groupWidth; ++g) {
        const TNmbDataValue& v =
            NmbWithEngineErrors([&]() -> const TNmbDataValue& { return FGroupBy[g]->Calculate(FCtx); });
        CopyValue(v, FGroupBy[g]->DataType(), key[g]);
      }
      return;
    }
    rows.emplace_back();
    ComputeRow(rows.back());
  };
  auto bindRow = [&](size_t i) {
    combo.assign(passing.begin() + static_cast<std::ptrdiff_t>(i * width),
                 passing.begin() + static_cast<std::ptrdiff_t>((i + 1) * width));
    Bind(combo);
  };
  // One group of `size` rows, `bindRowAt(k)` binding its k-th row in the
  // order they passed. Aggregates that need only the number of rows take
  // them at once instead of reading each row again.
  auto emitGroup = [&](size_t size, const std::function<void(size_t)>& bindRowAt) {
    for (auto& n : FItems) NmbResetAggregations(*n);
    if (FHaving) NmbResetAggregations(*FHaving);
    if (FCountsRowsOnly) {
      for (auto& n : FItems) NmbAccumulateRows(*n, static_cast<int64_t>(size));
      if (FHaving) NmbAccumulateRows(*FHaving, static_cast<int64_t>(size));
    } else {
      for (size_t k = 0; k < size; ++k) {
        bindRowAt(k);
        for (auto& n : FItems) NmbWithEngineErrors([&] { NmbCalcAggregations(*n, FCtx); });
        if (FHaving) NmbWithEngineErrors([&] { NmbCalcAggregations(*FHaving, FCtx); });
      }
    }
    // The plain elements are read from the group's last row; with no row
    // at all every table reads as NULL.
    if (size > 0)
      bindRowAt(size - 1);
    else
      Bind(std::vector<int32_t>(width, 0));
    if (FHaving && NmbWithEngineErrors([&] { return FHaving->Evaluate(FCtx); }) != tbvTrue) return;
    rows.emplace_back();
    ComputeRow(rows.back());
  };
  if (FCountsWholeTable) {
    // Every record of one table counted and nothing of a record read: the
    // table's record count is the group's size.
    const int32_t records = FTables.front().Table->RecordCount();
    if (records < 0) throw ENmbEngine::AlreadyRecorded();
    Bind(combo);
    emitGroup(static_cast<size_t>(records), [](size_t) {});
    return;
  }
  Loops(combo, pass);
  if (!FGrouping) return;
  const size_t count = width ? passing.size() / width : 0;
  if (FGroupBy.empty()) {
    // Aggregates without GROUP BY: every passing row is in the one group,
    // which gives a row even when no row passed.
    emitGroup(count, bindRow);
    return;
  }
  // Groups: the passing rows ordered by their GROUP BY values (NULL equal
  // to NULL), each run of equal values one group.
  TRowKeys groupKeys;
  for (size_t g = 0; g < groupWidth; ++g) groupKeys.Add(static_cast<int>(g), FGroupBy[g]->DataType());
  auto cmp = [&](size_t a, size_t b) {
    return groupKeys.Compare(keys.data() + a * groupWidth, keys.data() + b * groupWidth);
  };
  // Each row finds its group among the distinct keys seen so far (a search
  // among the groups, not among all rows); the rows are then ordered group
  // by group, in the order they passed within each group.
  std::map<size_t, size_t, std::function<bool(size_t, size_t)>> groups(
      [&](size_t a, size_t b) { return cmp(a, b) < 0; });
  std::vector<size_t> groupOf(count);
  for (size_t i = 0; i < count; ++i) groupOf[i] = groups.try_emplace(i, groups.size()).first->second;
  std::vector<size_t> rank(groups.size()), start(groups.size() + 1, 0);
  size_t r = 0;
  for (const auto& [row, id] : groups) rank[id] = r++;
  for (size_t i = 0; i < count; ++i) ++start[rank[groupOf[i]] + 1];
  for (size_t g = 0; g < groups.size(); ++g) start[g + 1] += start[g];
  std::vector<size_t> order(count), fill(start.begin(), start.end() - 1);
  for (size_t i = 0; i < count; ++i) order[fill[rank[groupOf[i]]]++] = i;
  for (size_t g = 0; g < groups.size(); ++g)
    emitGroup(start[g + 1] - start[g], [&](size_t k) { bindRow(order[start[g] + k]); });
}

}  // namespace nmb::query
