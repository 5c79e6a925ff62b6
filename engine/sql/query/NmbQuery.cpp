#include "NmbQuery.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "NmbAccessor.h"
#include "NmbExprNodes.h"
#include "NmbMessages.h"
#include "NmbQueryPlan.h"
#include "NmbRecordValues.h"
#include "NmbServices.h"
#include "NmbSqlCondition.h"
#include "NmbSqlText.h"
#include "NmbTypeKinds.h"
#include "NmbTypeString.h"

namespace nmb {

namespace {

constexpr int kResultLevel = 6;
constexpr size_t kMaxNameLength = 40;

using TRow = std::vector<TNmbDataValue>;

bool IsNullValue(const TNmbDataValue& v, const TNmbDataType* t) { return v.IsEmpty() || !t || t->IsNull(v); }

// Compares two values as index keys do: NULL equals NULL and sorts first.
int CompareKeys(const TNmbDataValue& a, const TNmbDataType* ta, const TNmbDataValue& b, const TNmbDataType* tb) {
  bool na = IsNullValue(a, ta), nb = IsNullValue(b, tb);
  if (na || nb) return na == nb ? 0 : (na ? -1 : 1);
  switch (TNmbDataType::Compare(a, b, ta, tb)) {
    case kNmbCmpLess:
      return -1;
    case kNmbCmpGreater:
      return 1;
    default:
      return 0;
  }
}

// Compares rows position by position as index keys do (NULL equal to NULL
// and first), through comparers set up once for the positions' types.
// Memo and blob positions (no index key) take no part.
class TRowKeys {
 public:
  void Add(int column, const TNmbDataType* t, bool asc = true) {
    if (!t || NmbIsBlobColumn(t->ColumnType())) return;
    FKeys.push_back({column, t, asc, {}});
    FKeys.back().Comparer.Init(t, t);
  }
  // <0, 0, >0.
  int Compare(const TNmbDataValue* a, const TNmbDataValue* b) const {
    for (const TKey& k : FKeys) {
      const TNmbDataValue& x = a[k.Column];
      const TNmbDataValue& y = b[k.Column];
      int c = k.Comparer.Compare(x, y);
      int r;
      if (c == kNmbCmpNull) {
        bool nx = IsNullValue(x, k.Type), ny = IsNullValue(y, k.Type);
        r = nx || ny ? (nx == ny ? 0 : (nx ? -1 : 1)) : CompareKeys(x, k.Type, y, k.Type);
      } else {
        r = c == kNmbCmpLess ? -1 : c == kNmbCmpGreater ? 1 : 0;
      }
      if (r != 0) return k.Asc ? r : -r;
    }
    return 0;
  }
  int Compare(const TRow& a, const TRow& b) const { return Compare(a.data(), b.data()); }

 private:
  struct TKey {
    int Column;
    const TNmbDataType* Type;
    bool Asc;
    TNmbComparer Comparer;
  };
  std::vector<TKey> FKeys;
};

// The keys of the first `width` positions of rows of `types`.
TRowKeys LeadingKeys(size_t width, const std::vector<const TNmbDataType*>& types) {
  TRowKeys keys;
  for (size_t i = 0; i < width; ++i) keys.Add(static_cast<int>(i), types[i]);
  return keys;
}

void CopyValue(const TNmbDataValue& src, const TNmbDataType* t, TNmbDataValue& dst) {
  if (IsNullValue(src, t)) {
    dst = TNmbDataValue();
    if (t) t->SetNull(dst);
    return;
  }
  t->CopyTo(src, dst);
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An expression that is the bare column reference `name`.
std::unique_ptr<TNmbExpression> ColumnExpression(const std::string& name) {
  auto f = std::make_unique<TNmbSimpleFactor>();
  f->FType = sftColumn;
  f->FColumnNameOrLiteral = name;
  auto e = std::make_unique<TNmbExpression>();
  e->FTerm = std::make_unique<TNmbTerm>();
  e->FTerm->FFactor = std::move(f);
  return e;
}

std::string ExpressionText(const TNmbExpression& e) {
  try {
    return GetSqlText(e);
  } catch (const ENmbEngine&) {
    return "expression";
  }
}

// The name of a computed result column without label: a function call is
// named after its function (COUNT for count(*), CAST, UPPER, ...), any other
// expression EXPR; parentheses around the whole do not count. Equal names
// are told apart by the suffix rule of UniqueName.
std::string ComputedColumnName(const TNmbExpression& e) {
  const TNmbExpression* x = &e;
  for (;;) {
    auto* f = dynamic_cast<const TNmbSimpleFactor*>(x->SingleFactor());
    if (f && f->FType == sftExpression && f->FExpression) {
      x = f->FExpression.get();
      continue;
    }
    if (f && f->FType == sftFunction) {
      // The call as text starts with the function's name; a call without
      // arguments (CURRENT_DATE) is only its name.
      std::string name;
      try {
        std::string text = GetSqlText(*x);
        name = text.substr(0, text.find('('));
      } catch (const ENmbEngine&) {
      }
      if (!name.empty() && name.find_first_of(" .'\"") == std::string::npos) return name;
    }
    return "EXPR";
  }
}

bool ContainsAggregate(TNmbExprItem& item) {
  bool found = false;
  NmbTraverseDepthFirst(item, [&](TNmbExprItem& i) { found = found || i.IsAggregate(); });
  return found;
}

// A name not yet used in `names` (ignoring case): `name` itself, else
// name_1, name_2, ... shortened so that the whole fits into 40 characters.
std::string UniqueName(std::string name, const std::vector<std::string>& names) {
  auto used = [&](const std::string& n) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& x) { return SameName(x, n); });
  };
  if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
  if (!used(name)) return name;
  for (int i = 1;; ++i) {
    std::string suffix = "_" + std::to_string(i);
    std::string n = name.substr(0, std::min(name.size(), kMaxNameLength - suffix.size())) + suffix;
    if (!used(n)) return n;
  }
}

struct TColumn {
  std::string Name;
  std::string Label;  // the label as written, empty when none
  const TNmbDataType* Type = nullptr;
  std::unique_ptr<TNmbColumnDef> Def;
  int BaseTable = -1;  // context table of a bare column, else -1
  int BaseColumn = -1;
};

struct TSortKey {
  int Column;  // position in the row (result columns, then hidden keys)
  bool Asc;
};

// One FROM item or join of the block.
struct TJoin {
  int TableNo = -1;  // a leaf: its context table
  TNmbJoinType Type = tjtNone;
  std::unique_ptr<TJoin> Left, Right;
  std::unique_ptr<TNmbCondNode> On;
};

struct TTable {
  int16_t RelIdx = 0;
  TNmbBaseTable* Table = nullptr;
  std::vector<uint8_t> Buffer;
  int32_t Current = 0;
  bool Whole = true;  // Buffer holds all of record Current, not only its leading bytes
  // The conditions that may narrow this table's loop to an index range,
  // and the tables positioned before it (bit per context table).
  std::vector<TNmbCondNode*> Restrict;
  uint64_t Known = 0;
  std::unique_ptr<TNmbAccessor> Access;  // walks an index range
};

class TSelectBlock;

// Columns of an enclosing query that a subquery reads: each becomes a
// variable of the subquery, assigned from the outer row before each run.
struct TOuterRefs {
  TNmbExprContext* Outer = nullptr;
  TNmbSqlVariableList Variables;
  std::vector<std::pair<TNmbSqlVariable*, std::unique_ptr<TNmbExprNode>>> Items;

  TNmbSqlVariable* Resolve(const std::string& name, bool knownNamesOnly) {
    if (!Outer) return nullptr;
    std::unique_ptr<TNmbExprNode> node;
    const bool was = Outer->KnownNamesOnly;
    Outer->KnownNamesOnly = knownNamesOnly;
    try {
      node = NmbPrepareExpression(*ColumnExpression(name), *Outer, tpoCaseInsensitive);
    } catch (const ENmbEngine&) {
      Outer->KnownNamesOnly = was;
      return nullptr;
    }
    Outer->KnownNamesOnly = was;
    TNmbSqlVariable& v = Variables.FindOrAdd("outer " + std::to_string(Items.size()) + " " + name);
    v.SetDataType(node->DataType()->GetNullableType(true));
    Items.emplace_back(&v, std::move(node));
    return &v;
  }
  void Refresh() {
    for (auto& item : Items) {
      TNmbSqlVariable* v = item.first;
      TNmbExprNode* node = item.second.get();
      const TNmbDataValue& value =
          NmbWithEngineErrors([&]() -> const TNmbDataValue& { return node->Calculate(*Outer); });
      if (IsNullValue(value, node->DataType()))
        v->SetNull();
      else
        NmbWithEngineErrors([&] { v->Assign(value, node->DataType()); });
    }
  }
};

struct TRunEnv {
  TNmbCatalog& Catalog;
  TNmbServices& Services;
  TNmbSqlVariableList* Parameters;
  // A live result is asked for: a plain SELECT over one table opens it for
  // writing when it can.
  bool WantLive = false;
};

class TQueryRunner;

// The values a subquery predicate reads: the first column of the
// subquery's rows, computed again on every Open.
class TSubQueryValues : public TNmbSubQueryValues {
 public:
  TSubQueryValues(const TRunEnv& env, const TNmbSqlQuery& query, TNmbExprContext& outer);
  const TNmbDataType* ColumnType() const override;
  void Open(TNmbExprContext& outer) override;
  bool Next(TNmbDataValue& value) override;

 private:
  std::unique_ptr<TOuterRefs> FRefs;
  std::unique_ptr<TQueryRunner> FRunner;
  std::vector<TRow> FRows;
  size_t FNext = 0;
  bool FRan = false;
};

// One SELECT: its tables, prepared expressions and result columns.
class TSelectBlock {
 public:
  TSelectBlock(const TRunEnv& env, const TNmbSqlSelectExpression& sel, TOuterRefs* outer)
      : FEnv(env), FSel(sel), FOuter(outer) {}

  void Setup(bool single);
  std::vector<TColumn>& Columns() { return FColumns; }
  const std::vector<TColumn>& Columns() const { return FColumns; }
  bool Grouped() const { return FGrouping; }
  bool Distinct() const { return FSel.FDistinct; }
  size_t HiddenCount() const { return FHidden.size(); }
  const TNmbDataType* HiddenType(size_t h) const { return FHidden[h]->DataType(); }
  int64_t Top() const { return FSel.FTopCount; }
  // Resolves an ORDER BY item to a row position, adding a hidden key for a
  // column that is not in the result; -1 when the name is unknown.
  int ResolveOrderItem(const std::string& item);
  // Runs the block: the rows (result columns, then hidden keys).
  void Run(std::vector<TRow>& rows);
  // Result records written directly: each passing row becomes a record
  // image of `layout` (the result table's columns), its stored fields copied
  // byte for byte where a column is a base column of the same layout. False
  // when the block cannot (grouping, DISTINCT, memo or blob columns).
  bool PrepareImages(const TNmbColumnDefs& layout);
  // REQUIRES: PrepareImages returned true. The images of the rows, one after
  // another, each made from `empty` (an initialised record), and for each
  // row the values of the row positions `keyColumns` (result columns, then
  // hidden keys).
  void RunImages(std::vector<uint8_t>& images, const std::vector<uint8_t>& empty, std::vector<TRow>& keys,
                 const std::vector<int>& keyColumns, std::vector<int32_t>& recNos);
  // The catalog slot of the one stored table a plain SELECT (no grouping,
  // DISTINCT or join) reads; 0 for any other block.
  int16_t SingleTable() const {
    return FSingle && !FGrouping && !FSel.FDistinct && FTables.size() == 1 ? FTables.front().RelIdx : 0;
  }
  void GetTables(TNmbTouchedTables& touched) const {
    for (const TTable& t : FTables) TNmbTouchedTables::Add(touched.Read, t.RelIdx);
  }
  bool UsesOuter() const { return FOuter && !FOuter->Items.empty(); }

 private:
  std::unique_ptr<TJoin> AddReference(const TNmbSqlTableReference& ref);
  int OpenTable(const std::string& name, const std::string& alias);
  void Bind(const std::vector<int32_t>& combo);
  std::vector<std::vector<int32_t>> Rows(TJoin& j);
  // Calls `emit` for every combination join `j` produces with the tables of
  // the outer loops positioned as `combo` says; `combo` holds the
  // combination during the call.
  void Enumerate(TJoin& j, std::vector<int32_t>& combo, const std::function<void()>& emit);
  // The record numbers of table `t` the loop visits for the outer records
  // of `combo`: an index range when a condition gives one, else all.
  void Candidates(int t, std::vector<int32_t>& combo, std::vector<int32_t>& out);
  void PlanRestrictions(TJoin& j, std::vector<TNmbCondNode*> conds, bool nullSupplied, uint64_t& known);
  bool OnHolds(TJoin& j, const std::vector<int32_t>& combo);
  // A result column computed by `node` from `expr`; or, with `expr` null,
  // column `baseColumn` of context table `baseTable` as it is (the columns of
  // "*").
  void AddColumn(const std::string& name, const std::string& label, std::unique_ptr<TNmbExprNode> node,
                 const TNmbExpression* expr, int baseTable = -1, int baseColumn = -1);
  void CheckGrouping();
  void ComputeRow(TRow& row);

  TRunEnv FEnv;
  const TNmbSqlSelectExpression& FSel;
  TOuterRefs* FOuter;
  // The optimised copies of the conditions: their subqueries stay in use.
  std::vector<std::unique_ptr<TNmbSearchCondition>> FOwnedConds;
  TNmbExprContext FCtx;
  std::vector<TTable> FTables;
  std::unique_ptr<TJoin> FFrom;
  std::unique_ptr<TNmbCondNode> FWhere, FHaving;
  std::vector<std::unique_ptr<TNmbExprNode>> FItems;   // one per result column
  std::vector<bool> FElementAggregated;                // per select element
  std::vector<std::unique_ptr<TNmbExprNode>> FHidden;  // extra ORDER BY keys
  std::vector<std::unique_ptr<TNmbExprNode>> FGroupBy;
  std::vector<TColumn> FColumns;
  std::vector<std::string> FColumnNames;  // the names of FColumns, as they were given
  bool FGrouping = false;
  bool FSingle = true;
  // Inner joins only: the loops run as planned (NmbQueryPlan.h), the AND
  // parts of WHERE and of the ON conditions tested at the first loop where
  // their tables are positioned. The plan is made again when a table's
  // record count has moved far from the one it was made for.
  bool FFlat = false;
  std::vector<TNmbCondNode*> FConjuncts;
  std::vector<TNmbPlanStep> FPlan;
  std::vector<int32_t> FPlanCounts;
  std::vector<TNmbStepReader> FReaders;
  // Per step that reads every record: the run of records read at once.
  struct TRun {
    std::vector<uint8_t> Records;
    std::vector<int32_t> Numbers;
  };
  std::vector<TRun> FRuns;
  void PlanIfNeeded();
  void Loop(size_t k, std::vector<int32_t>& combo, const std::function<void()>& emit);
  // Runs the loops, calling `pass` with the records of every combination
  // that passes WHERE bound.
  void Loops(std::vector<int32_t>& combo, const std::function<void()>& pass);
  struct TCopy {
    int Table = -1;  // the context table whose field is copied, -1: computed
    int From = 0, To = 0, Size = 0;
    // A computed value of another type that the result column writes as it
    // is, without a conversion (see WritesUnconverted).
    bool Unconverted = false;
  };
  std::vector<TCopy> FCopies;
  // The copied columns as runs of neighbours that lie side by side in both
  // records (one copy each), and the computed columns.
  struct TCopyRun {
    TCopy Bytes;
    size_t First = 0, End = 0;  // the result columns [First, End)
  };
  std::vector<TCopyRun> FCopyRuns;
  std::vector<size_t> FComputed;
};

// A whole query body: its SELECT blocks joined by UNION, EXCEPT and
// INTERSECT (parenthesised bodies nest), then ORDER BY and TOP.
class TQueryRunner {
 public:
  TQueryRunner(const TRunEnv& env, const TNmbSqlTableExpression& body,
               const std::vector<std::unique_ptr<TNmbSqlSortSpecification>>* order, TOuterRefs* outer);
  void Setup();
  void Run(std::vector<TRow>& rows);
  // Record images for a result table of `layout` (one SELECT without
  // DISTINCT or grouping): see TSelectBlock::PrepareImages.
  bool PrepareImages(const TNmbColumnDefs& layout) {
    return FBlocks.size() == 1 && FBlocks.front()->PrepareImages(layout);
  }
  // The images (each made from `empty`) and the result order: sorted, cut
  // to TOP.
  // `recNos`: the record number of the first table for each image.
  void RunImages(std::vector<uint8_t>& images, const std::vector<uint8_t>& empty, std::vector<size_t>& order,
                 std::vector<int32_t>& recNos);
  // The catalog slot of the one stored table whose records the result rows
  // are, when the query is one plain SELECT over it; 0 otherwise.
  int16_t SingleTable() const { return FBlocks.size() == 1 ? FBlocks.front()->SingleTable() : 0; }
  const std::vector<TColumn>& Columns() const { return NodeColumns(*FRoot); }
  void GetTables(TNmbTouchedTables& touched) const {
    for (auto& b : FBlocks) b->GetTables(touched);
  }
  bool UsesOuter() const {
    return std::any_of(FBlocks.begin(), FBlocks.end(), [](auto& b) { return b->UsesOuter(); });
  }

 private:
  enum TSetOp { sopUnion, sopExcept, sopIntersect };
  // The body as the text nests it: a leaf is one SELECT block; an inner node
  // joins its two operands by a set operation and has columns of its own,
  // each drawn from one column of either operand (all of them in order, or
  // the corresponding ones).
  struct TSetNode {
    size_t Block = 0;  // a leaf when there are no operands
    std::unique_ptr<TSetNode> Left, Right;
    TSetOp Op = sopUnion;
    bool All = false;
    bool Corresponding = false;
    std::vector<std::string> By;  // the CORRESPONDING BY columns, empty for all common ones
    std::vector<size_t> LeftCols, RightCols;
    std::vector<TColumn> Cols;
    bool IsLeaf() const { return !Left; }
  };
  // A set operation of the text (UNION or EXCEPT of an expression, INTERSECT
  // of a term): its operator, ALL and CORRESPONDING [BY], and its operands.
  template <class TNode>
  static std::unique_ptr<TSetNode> MakeSetNode(TSetOp op, const TNode& node, std::unique_ptr<TSetNode> left,
                                               std::unique_ptr<TSetNode> right) {
    auto n = std::make_unique<TSetNode>();
    n->Op = op;
    n->All = node.FAll;
    n->Corresponding = node.FCorresponding;
    n->By = node.FCorrespondingFields;
    n->Left = std::move(left);
    n->Right = std::move(right);
    return n;
  }
  std::unique_ptr<TSetNode> AddExpression(const TNmbSqlTableExpression& e);
  std::unique_ptr<TSetNode> AddTerm(const TNmbSqlTableTerm& t);
  std::unique_ptr<TSetNode> AddPrimitive(const TNmbSqlTablePrimitive* prim);
  void SetupNode(TSetNode& n);
  const std::vector<TColumn>& NodeColumns(const TSetNode& n) const {
    return n.IsLeaf() ? FBlocks[n.Block]->Columns() : n.Cols;
  }
  void NodeRows(const TSetNode& n, std::vector<TRow>& rows);
  void BlockRows(size_t b, std::vector<TRow>& rows);
  void Combine(const TSetNode& n, std::vector<TRow>& left, std::vector<TRow>& right);

  TRunEnv FEnv;
  TOuterRefs* FOuter;
  const std::vector<std::unique_ptr<TNmbSqlSortSpecification>>* FOrder;
  std::vector<std::unique_ptr<TNmbSqlSelectExpression>> FOwnedSelects;  // TABLE name as SELECT *
  std::vector<std::unique_ptr<TSelectBlock>> FBlocks;
  std::unique_ptr<TSetNode> FRoot;
  std::vector<TSortKey> FKeys;
};

void SortRows(std::vector<TRow>& rows, const std::vector<TSortKey>& keys,
              const std::vector<const TNmbDataType*>& types) {
  if (keys.empty()) return;
  TRowKeys order;
  for (const TSortKey& k : keys) order.Add(k.Column, types[static_cast<size_t>(k.Column)], k.Asc);
  std::stable_sort(rows.begin(), rows.end(), [&](const TRow& a, const TRow& b) { return order.Compare(a, b) < 0; });
}

// Memo and blob values have no index key: they take no part in making rows
// distinct, and cannot order a result.
bool Indexable(const TNmbDataType* t) { return t && !NmbIsBlobColumn(t->ColumnType()); }

// Keeps the first of equal rows (over the first `width` columns), in
// order: sorts a copy of the positions by all columns, marks duplicates.
void MakeDistinct(std::vector<TRow>& rows, size_t width, const std::vector<const TNmbDataType*>& types) {
  TRowKeys keys = LeadingKeys(width, types);
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return keys.Compare(rows[x], rows[y]) < 0; });
  std::vector<bool> drop(rows.size(), false);
  for (size_t k = 1; k < order.size(); ++k)
    if (keys.Compare(rows[order[k - 1]], rows[order[k]]) == 0) drop[order[k]] = true;
  std::vector<TRow> kept;
  for (size_t i = 0; i < rows.size(); ++i)
    if (!drop[i]) kept.push_back(std::move(rows[i]));
  rows = std::move(kept);
}

// ------------------------------------------------------------ select block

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
      bool secondId = std::any_of(FColumns.begin(), FColumns.end(),
                                  [](const TColumn& c) { return c.Type->ColumnType() == nmbRecordId; });
      if ((recordId && (!simple || secondId)) || base.GetColumnType() == nmbRelation) {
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
  col.Name = UniqueName(col.Name, FColumnNames);
  FColumnNames.push_back(col.Name);
  if (col.Def) col.Def->Name = col.Name;
  if (!col.Def) {
    const TNmbDataType* t = col.Type;
    if (!simple || !t) t = t ? t->GetNullableType(true) : TNmbDataType::GetNullType();
    col.Def = CreateColumnDef(col.Name, t, t->Nullable() ? cdoNullable : 0);
    if (!col.Def) throw ENmbEngine::Fmt(162, {col.Name});
  }
  col.Type = col.Def->DataType;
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
  images.clear();
  keys.clear();
  recNos.clear();
  std::vector<int32_t> combo(FTables.size(), 0);
  TNmbDataValue converted;
  Loops(combo, [&] {
    recNos.push_back(combo.empty() ? 0 : combo.front());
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
    if (keyColumns.empty()) return;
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
  });
}

void TSelectBlock::Run(std::vector<TRow>& rows) {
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
  // Aggregates that need only the number of rows (COUNT(*)) take a group's
  // rows at once instead of reading each row again.
  bool countOnly = FGrouping && (!FHaving || NmbAggregatesCountRowsOnly(*FHaving));
  for (auto& n : FItems) countOnly = countOnly && NmbAggregatesCountRowsOnly(*n);
  if (countOnly && FGroupBy.empty() && width == 1 && !FWhere && FConjuncts.empty() &&
      (!FHaving || FHaving->UsedTables() == 0) &&
      std::all_of(FItems.begin(), FItems.end(), [](auto& n) { return n->UsedTables() == 0; })) {
    // Every record of one table counted and nothing of a record read: the
    // table's record count is the group's size.
    const int32_t records = FTables.front().Table->RecordCount();
    if (records < 0) throw ENmbEngine::AlreadyRecorded();
    for (auto& n : FItems) NmbResetAggregations(*n);
    if (FHaving) NmbResetAggregations(*FHaving);
    for (auto& n : FItems) NmbAccumulateRows(*n, records);
    if (FHaving) NmbAccumulateRows(*FHaving, records);
    Bind(combo);
    if (FHaving && NmbWithEngineErrors([&] { return FHaving->Evaluate(FCtx); }) != tbvTrue) return;
    rows.emplace_back();
    ComputeRow(rows.back());
    return;
  }
  Loops(combo, pass);
  if (!FGrouping) return;
  const size_t count = width ? passing.size() / width : 0;
  auto bindRow = [&](size_t i) {
    combo.assign(passing.begin() + static_cast<std::ptrdiff_t>(i * width),
                 passing.begin() + static_cast<std::ptrdiff_t>((i + 1) * width));
    Bind(combo);
  };
  // The rows of one group, `at(k)` its k-th row in the order they passed.
  auto emitGroup = [&](size_t from, size_t to, const std::function<size_t(size_t)>& at) {
    for (auto& n : FItems) NmbResetAggregations(*n);
    if (FHaving) NmbResetAggregations(*FHaving);
    if (countOnly) {
      for (auto& n : FItems) NmbAccumulateRows(*n, static_cast<int64_t>(to - from));
      if (FHaving) NmbAccumulateRows(*FHaving, static_cast<int64_t>(to - from));
    } else {
      for (size_t k = from; k < to; ++k) {
        bindRow(at(k));
        for (auto& n : FItems) NmbWithEngineErrors([&] { NmbCalcAggregations(*n, FCtx); });
        if (FHaving) NmbWithEngineErrors([&] { NmbCalcAggregations(*FHaving, FCtx); });
      }
    }
    // The plain elements are read from the group's last row; with no row
    // at all every table reads as NULL.
    if (to > from)
      bindRow(at(to - 1));
    else
      Bind(std::vector<int32_t>(width, 0));
    if (FHaving && NmbWithEngineErrors([&] { return FHaving->Evaluate(FCtx); }) != tbvTrue) return;
    rows.emplace_back();
    ComputeRow(rows.back());
  };
  if (FGroupBy.empty()) {
    // Aggregates without GROUP BY: every passing row is in the one group,
    // which gives a row even when no row passed.
    emitGroup(0, count, [](size_t k) { return k; });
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
  auto inOrder = [&](size_t k) { return order[k]; };
  for (size_t g = 0; g < groups.size(); ++g) emitGroup(start[g], start[g + 1], inOrder);
}

// ------------------------------------------------------------ query runner

TQueryRunner::TQueryRunner(const TRunEnv& env, const TNmbSqlTableExpression& body,
                           const std::vector<std::unique_ptr<TNmbSqlSortSpecification>>* order, TOuterRefs* outer)
    : FEnv(env), FOuter(outer), FOrder(order) {
  // A parenthesised body is an operand of a set operation, not a query of its own.
  auto* whole = dynamic_cast<const TNmbSqlTableSimplePrimitive*>(body.FTableTerm->FTablePrimitive.get());
  if (!body.FTableExpression && !body.FTableTerm->FTableTerm && whole && whole->FTableExpression)
    throw ENmbEngine::Fmt(nmbErrNotSupported, {"Stand-alone table expression"});
  FRoot = AddExpression(body);
}

std::unique_ptr<TQueryRunner::TSetNode> TQueryRunner::AddExpression(const TNmbSqlTableExpression& e) {
  std::unique_ptr<TSetNode> left = AddTerm(*e.FTableTerm);
  if (!e.FTableExpression) return left;
  return MakeSetNode(e.FIsUnion ? sopUnion : sopExcept, e, std::move(left), AddExpression(*e.FTableExpression));
}

std::unique_ptr<TQueryRunner::TSetNode> TQueryRunner::AddTerm(const TNmbSqlTableTerm& t) {
  std::unique_ptr<TSetNode> left = AddPrimitive(t.FTablePrimitive.get());
  if (!t.FTableTerm) return left;
  return MakeSetNode(sopIntersect, t, std::move(left), AddTerm(*t.FTableTerm));
}

std::unique_ptr<TQueryRunner::TSetNode> TQueryRunner::AddPrimitive(const TNmbSqlTablePrimitive* prim) {
  const TNmbSqlSelectExpression* sel = dynamic_cast<const TNmbSqlSelectExpression*>(prim);
  if (!sel) {
    auto* simple = dynamic_cast<const TNmbSqlTableSimplePrimitive*>(prim);
    if (simple && simple->FTableExpression) return AddExpression(*simple->FTableExpression);
    if (!simple || simple->FTableName.empty())
      throw ENmbEngine::Fmt(nmbErrNotSupported, {"Stand-alone table expression"});
    // TABLE name: all columns of the table, as SELECT * FROM name.
    auto s = std::make_unique<TNmbSqlSelectExpression>();
    s->FSelectElements.push_back(std::make_unique<TNmbSqlSelectElement>());
    s->FLabelList.emplace_back();
    auto ref = std::make_unique<TNmbSqlTableReference>();
    ref->FTableName = simple->FTableName;
    s->FTableReferences.push_back(std::move(ref));
    sel = s.get();
    FOwnedSelects.push_back(std::move(s));
  }
  FBlocks.push_back(std::make_unique<TSelectBlock>(FEnv, *sel, FOuter));
  auto n = std::make_unique<TSetNode>();
  n->Block = FBlocks.size() - 1;
  return n;
}

// The columns of a set operation: without CORRESPONDING the operands'
// columns pair up by position; with it only the columns of the same name
// (ignoring case) take part, in the left operand's order, or those of the BY
// list in its order. Each column takes the common type of its pair.
void TQueryRunner::SetupNode(TSetNode& n) {
  if (n.IsLeaf()) return;
  SetupNode(*n.Left);
  SetupNode(*n.Right);
  const std::vector<TColumn>& left = NodeColumns(*n.Left);
  const std::vector<TColumn>& right = NodeColumns(*n.Right);
  auto find = [](const std::vector<TColumn>& cols, const std::string& name) {
    for (size_t i = 0; i < cols.size(); ++i)
      if (SameName(cols[i].Name, name)) return static_cast<int>(i);
    return -1;
  };
  if (!n.Corresponding) {
    if (left.size() != right.size()) throw ENmbEngine::Fmt(57, {});
    for (size_t i = 0; i < left.size(); ++i) {
      n.LeftCols.push_back(i);
      n.RightCols.push_back(i);
    }
  } else if (n.By.empty()) {
    for (size_t i = 0; i < left.size(); ++i)
      if (int j = find(right, left[i].Name); j >= 0) {
        n.LeftCols.push_back(i);
        n.RightCols.push_back(static_cast<size_t>(j));
      }
    if (n.LeftCols.empty()) throw ENmbEngine::Fmt(57, {});
  } else {
    for (size_t k = 0; k < n.By.size(); ++k) {
      const std::string& name = n.By[k];
      for (size_t earlier = 0; earlier < k; ++earlier)
        if (SameName(n.By[earlier], name)) throw ENmbEngine::Fmt(71, {name});
      int i = find(left, name), j = find(right, name);
      if (i < 0 || j < 0) throw ENmbEngine::Fmt(50, {name});
      n.LeftCols.push_back(static_cast<size_t>(i));
      n.RightCols.push_back(static_cast<size_t>(j));
    }
  }
  for (size_t k = 0; k < n.LeftCols.size(); ++k) {
    const TColumn& l = left[n.LeftCols[k]];
    const TColumn& r = right[n.RightCols[k]];
    TColumn col;
    col.Name = l.Name;
    col.Label = l.Label;
    col.BaseTable = l.BaseTable;
    col.BaseColumn = l.BaseColumn;
    const TNmbDataType* t = l.Type->GetSuperType(r.Type);
    if (!t) throw ENmbEngine::Fmt(44, {r.Type->SqlName() + "->" + l.Type->SqlName()});
    t = t->GetNullableType(true);
    col.Def = t == l.Type ? l.Def->Clone() : CreateColumnDef(l.Name, t, cdoNullable);
    if (!col.Def) throw ENmbEngine::Fmt(162, {l.Name});
    col.Type = t;
    n.Cols.push_back(std::move(col));
  }
}

void TQueryRunner::Setup() {
  bool single = FRoot->IsLeaf();
  for (auto& b : FBlocks) b->Setup(single);
  SetupNode(*FRoot);
  const std::vector<TColumn>& first = Columns();
  size_t width = first.size();
  if (FOrder) {
    for (const auto& spec : *FOrder) {
      const std::string& item = spec->FColumnNameOrIdx;
      int pos = -1;
      if (!item.empty() &&
          std::all_of(item.begin(), item.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); })) {
        if (item.size() < 6) {
          int n = std::stoi(item);
          if (n >= 1 && static_cast<size_t>(n) <= width) pos = n - 1;
        }
      } else if (single) {
        pos = FBlocks.front()->ResolveOrderItem(item);
      } else {
        for (size_t i = 0; i < width && pos < 0; ++i)
          if (SameName(first[i].Name, item)) pos = static_cast<int>(i);
      }
      if (pos < 0) throw ENmbEngine::Fmt(50, {item});
      const TNmbDataType* kt = static_cast<size_t>(pos) < first.size()
                                   ? first[static_cast<size_t>(pos)].Type
                                   : FBlocks.front()->HiddenType(static_cast<size_t>(pos) - first.size());
      if (!Indexable(kt)) throw ENmbEngine::Fmt(162, {item});
      FKeys.push_back({pos, spec->FAsc});
    }
  }
}

void TQueryRunner::Run(std::vector<TRow>& rows) {
  const std::vector<TColumn>& cols = Columns();
  std::vector<const TNmbDataType*> types;
  for (const TColumn& c : cols) types.push_back(c.Type);
  rows.clear();
  if (FRoot->IsLeaf()) {
    TSelectBlock& b = *FBlocks[FRoot->Block];
    b.Run(rows);
    for (size_t h = 0; h < b.HiddenCount(); ++h) types.push_back(b.HiddenType(h));
    std::vector<TSortKey> keys = FKeys;
    if (b.Distinct()) {
      MakeDistinct(rows, cols.size(), types);
      // Distinct rows come in the order of their values: the ORDER BY
      // items first, then every other column.
      for (size_t c = 0; c < cols.size(); ++c)
        if (Indexable(cols[c].Type) &&
            std::none_of(keys.begin(), keys.end(), [&](const TSortKey& k) { return k.Column == static_cast<int>(c); }))
          keys.push_back({static_cast<int>(c), true});
    } else if (b.Grouped() && keys.empty() && !cols.empty() && Indexable(cols[0].Type)) {
      keys.push_back({0, true});
    }
    SortRows(rows, keys, types);
    if (b.Top() >= 0 && static_cast<size_t>(b.Top()) < rows.size()) rows.resize(static_cast<size_t>(b.Top()));
    return;
  }
  NodeRows(*FRoot, rows);
  SortRows(rows, FKeys, types);
}

void TQueryRunner::RunImages(std::vector<uint8_t>& images, const std::vector<uint8_t>& empty,
                             std::vector<size_t>& order, std::vector<int32_t>& recNos) {
  TSelectBlock& b = *FBlocks.front();
  const std::vector<TColumn>& cols = Columns();
  std::vector<int> keyColumns;
  TRowKeys keys;
  for (size_t k = 0; k < FKeys.size(); ++k) {
    const size_t col = static_cast<size_t>(FKeys[k].Column);
    keyColumns.push_back(FKeys[k].Column);
    keys.Add(static_cast<int>(k), col < cols.size() ? cols[col].Type : b.HiddenType(col - cols.size()), FKeys[k].Asc);
  }
  std::vector<TRow> values;
  b.RunImages(images, empty, values, keyColumns, recNos);
  order.resize(empty.empty() ? 0 : images.size() / empty.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (!FKeys.empty())
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return keys.Compare(values[x], values[y]) < 0; });
  if (b.Top() >= 0 && static_cast<size_t>(b.Top()) < order.size()) order.resize(static_cast<size_t>(b.Top()));
}

// The rows of node `n`, in its columns and their types.
void TQueryRunner::NodeRows(const TSetNode& n, std::vector<TRow>& rows) {
  if (n.IsLeaf()) {
    BlockRows(n.Block, rows);
    return;
  }
  // Each operand's rows are cut to this node's columns and converted to their types.
  auto operand = [&](const TSetNode& o, const std::vector<size_t>& map, std::vector<TRow>& out) {
    NodeRows(o, out);
    const std::vector<TColumn>& own = NodeColumns(o);
    for (TRow& r : out) {
      TRow projected(map.size());
      for (size_t c = 0; c < map.size(); ++c) {
        TNmbDataValue& v = r[map[c]];
        const TNmbDataType* from = own[map[c]].Type;
        const TNmbDataType* to = n.Cols[c].Type;
        if (from == to)
          projected[c] = std::move(v);
        else if (IsNullValue(v, from))
          to->SetNull(projected[c]);
        else
          NmbWithEngineErrors([&] { from->ConvertTo(v, projected[c], to); });
      }
      r = std::move(projected);
    }
  };
  std::vector<TRow> right;
  operand(*n.Left, n.LeftCols, rows);
  operand(*n.Right, n.RightCols, right);
  Combine(n, rows, right);
}

// The rows of one operand block, in the block's own columns.
void TQueryRunner::BlockRows(size_t b, std::vector<TRow>& rows) {
  TSelectBlock& block = *FBlocks[b];
  const std::vector<TColumn>& cols = block.Columns();
  std::vector<const TNmbDataType*> types;
  for (const TColumn& c : cols) types.push_back(c.Type);
  block.Run(rows);
  if (block.Distinct()) MakeDistinct(rows, cols.size(), types);
  if (block.Top() >= 0 && static_cast<size_t>(block.Top()) < rows.size()) rows.resize(static_cast<size_t>(block.Top()));
}

// left := left op right, over the columns of node `n`. UNION appends;
// EXCEPT and INTERSECT keep the left rows not found, or found, among the
// right ones, in value order. Without ALL, equal rows appear once.
void TQueryRunner::Combine(const TSetNode& n, std::vector<TRow>& left, std::vector<TRow>& right) {
  const size_t width = n.Cols.size();
  std::vector<const TNmbDataType*> types;
  for (const TColumn& c : n.Cols) types.push_back(c.Type);
  if (n.Op == sopUnion) {
    left.insert(left.end(), std::make_move_iterator(right.begin()), std::make_move_iterator(right.end()));
    if (!n.All) MakeDistinct(left, width, types);
    return;
  }
  TRowKeys keys = LeadingKeys(width, types);
  auto less = [&](const TRow& a, const TRow& b) { return keys.Compare(a, b) < 0; };
  std::stable_sort(left.begin(), left.end(), less);
  std::sort(right.begin(), right.end(), less);
  std::vector<bool> keep(left.size(), false);
  for (size_t i = 0; i < left.size(); ++i) {
    if (!n.All && i > 0 && !less(left[i - 1], left[i])) continue;
    keep[i] = std::binary_search(right.begin(), right.end(), left[i], less) == (n.Op == sopIntersect);
  }
  std::vector<TRow> kept;
  for (size_t i = 0; i < left.size(); ++i)
    if (keep[i]) kept.push_back(std::move(left[i]));
  left = std::move(kept);
}

// ---------------------------------------------------------- subquery values

TSubQueryValues::TSubQueryValues(const TRunEnv& env, const TNmbSqlQuery& query, TNmbExprContext& outer)
    : FRefs(std::make_unique<TOuterRefs>()) {
  FRefs->Outer = &outer;
  if (!query.FTableExpression) throw ENmbEngine::Fmt(nmbErrNotSupported, {"empty sub-query"});
  // Its ORDER BY decides which row comes first (UPDATE ... SET takes it).
  FRunner = std::make_unique<TQueryRunner>(env, *query.FTableExpression, &query.FSortSpecificationList, FRefs.get());
  FRunner->Setup();
  if (FRunner->Columns().empty()) throw ENmbEngine::Fmt(57, {});
}

const TNmbDataType* TSubQueryValues::ColumnType() const {
  return FRunner->Columns().front().Type->GetNullableType(true);
}

void TSubQueryValues::Open(TNmbExprContext& outer) {
  FRefs->Outer = &outer;
  // A subquery that reads no outer column gives the same rows every time.
  if (!FRan || FRunner->UsesOuter()) {
    FRefs->Refresh();
    FRunner->Run(FRows);
    FRan = true;
  }
  FNext = 0;
}

bool TSubQueryValues::Next(TNmbDataValue& value) {
  if (FNext >= FRows.size()) return false;
  const TNmbDataType* t = FRunner->Columns().front().Type;
  CopyValue(FRows[FNext++][0], t, value);
  return true;
}

}  // namespace

// ------------------------------------------------------------------ command

struct TNmbQuery::TImpl {
  std::unique_ptr<TQueryRunner> Runner;
};

TNmbQuery::TNmbQuery(TNmbCatalog& catalog, TNmbServices& services, std::unique_ptr<TNmbSqlCommand> node)
    : TNmbDmlCommand(catalog, services, std::move(node)) {}

namespace {

// The rows of a live result are records of one stored table: a change of a
// row is made to its record there first and kept in the result only when it
// succeeded (TNmbWriteThrough); the values the stored table gives the record
// (defaults, automatic ids, computed columns) come back into the row.
//
// It listens to the stored table: a record deleted there by anyone leaves its
// row unwritable, a record moved there keeps its row, and a change of the
// table as a whole (emptied, changed by another session) leaves every row
// unwritable until the query runs again. A row that cannot be written is
// refused with "record not found", never written to another record.
class TLiveRows : public TNmbWriteThrough, public TNmbTableListener {
 public:
  // `baseColumns`: per result column, the stored table's column (0-based)
  // it shows, or -1 for a computed one.
  TLiveRows(TNmbBaseTable& base, TNmbBaseTable& result, std::vector<int> baseColumns, std::vector<int32_t> rows)
      : FBase(&base),
        FResult(result),
        FBaseName(base.Name()),
        FBaseColumn(std::move(baseColumns)),
        FRows(std::move(rows)) {
    for (int& b : FBaseColumn)
      if (b >= base.Schema().Columns.GetCount()) b = -1;
    base.AddListener(this);
  }
  ~TLiveRows() override {
    if (FBase) FBase->RemoveListener(this);
  }
  TLiveRows(const TLiveRows&) = delete;
  TLiveRows& operator=(const TLiveRows&) = delete;

  // ---- The stored table's changes. ----
  void RecordDeleted(int32_t recNo) override { Renumber(recNo, 0); }
  void RecordMoved(int32_t fromRecNo, int32_t toRecNo) override { Renumber(fromRecNo, toRecNo); }
  void TableChanged() override { std::fill(FRows.begin(), FRows.end(), 0); }
  void TableGone() override {
    FBase = nullptr;
    std::fill(FRows.begin(), FRows.end(), 0);
  }

  void Append(uint8_t* rec, const TNmbPendingBlobs& blobs) override {
    TNmbBaseTable& base = Base();
    std::vector<uint8_t> stored(static_cast<size_t>(base.GetRecordSize()));
    Must(base.InitRecord(stored.data(), true));
    ToBase(rec, stored.data(), base);
    int32_t n = base.AppendRecord(stored.data(), Blobs(blobs));
    Must(n);
    Must(base.ReadRecord(n, stored.data()));
    FromBase(stored.data(), rec, base);
    FAppended = n;
  }
  void Appended(int32_t recNo) override {
    if (recNo < 1) return;
    if (FRows.size() < static_cast<size_t>(recNo)) FRows.resize(static_cast<size_t>(recNo), 0);
    FRows[static_cast<size_t>(recNo) - 1] = FAppended;
  }
  void Replace(int32_t recNo, uint8_t* rec, const TNmbPendingBlobs& blobs) override {
    TNmbBaseTable& base = Base();
    const int32_t n = Row(recNo);
    std::vector<uint8_t> orig(static_cast<size_t>(base.GetRecordSize()));
    Must(base.ReadRecord(n, orig.data()));
    std::vector<uint8_t> stored = orig;
    ToBase(rec, stored.data(), base);
    Must(base.ReplaceRecord(stored.data(), orig.data(), Blobs(blobs), n));
    Must(base.ReadRecord(n, stored.data()));
    FromBase(stored.data(), rec, base);
  }
  // The stored table's record moves reach the rows as notifications.
  void Delete(int32_t recNo) override { Must(Base().DeleteRecord(nullptr, Row(recNo))); }
  void Deleted(int32_t recNo, int32_t movedFrom) override {
    const auto at = static_cast<size_t>(recNo) - 1;
    if (recNo < 1 || at >= FRows.size()) return;
    if (movedFrom > 0 && static_cast<size_t>(movedFrom) <= FRows.size()) {
      FRows[at] = FRows[static_cast<size_t>(movedFrom) - 1];
      FRows.erase(FRows.begin() + (movedFrom - 1));
    } else if (at + 1 == FRows.size()) {
      FRows.pop_back();
    } else {
      FRows[at] = 0;
    }
  }

 private:
  static void Must(int32_t rc) {
    if (rc < 0) throw ENmbEngine::AlreadyRecorded();
  }
  // The stored table, while its object lives and is open.
  TNmbBaseTable& Base() {
    if (!FBase || !FBase->GetActive()) throw ENmbEngine::Fmt(88, {FBaseName});
    return *FBase;
  }
  void Renumber(int32_t from, int32_t to) {
    for (int32_t& r : FRows)
      if (r == from) r = to;
  }
  int32_t Row(int32_t recNo) const {
    if (recNo < 1 || static_cast<size_t>(recNo) > FRows.size() || FRows[static_cast<size_t>(recNo) - 1] <= 0)
      throw ENmbEngine::Fmt(nmbErrRecordNotFound, {});
    return FRows[static_cast<size_t>(recNo) - 1];
  }
  // Whether a column's value is the stored table's own business: record
  // ids and relations; memo and blob values travel as pending values.
  static bool Kept(const TNmbColumnDef& d) {
    int t = d.GetColumnType();
    return t == nmbRecordId || t == nmbRelation || NmbIsBlobColumn(t);
  }
  void Copy(TNmbBaseTable& from, const uint8_t* src, int fc, TNmbBaseTable& to, uint8_t* dst, int tc) {
    const TNmbColumnDef& f = from.Schema().Columns.GetColumnDef(fc);
    const TNmbColumnDef& t = to.Schema().Columns.GetColumnDef(tc);
    if (f.DataType == t.DataType && f.Size == t.Size) {
      std::memcpy(dst + t.Position, src + f.Position, static_cast<size_t>(t.Size));
      return;
    }
    TNmbPendingBlobs none;
    NmbSetFieldText(to, dst, tc, NmbGetFieldText(from, src, fc), none);
  }
  void ToBase(const uint8_t* rec, uint8_t* stored, TNmbBaseTable& base) {
    for (size_t c = 0; c < FBaseColumn.size(); ++c) {
      const int b = FBaseColumn[c];
      if (b < 0 || Kept(base.Schema().Columns.GetColumnDef(b))) continue;
      Copy(FResult, rec, static_cast<int>(c), base, stored, b);
    }
  }
  void FromBase(const uint8_t* stored, uint8_t* rec, TNmbBaseTable& base) {
    for (size_t c = 0; c < FBaseColumn.size(); ++c) {
      const int b = FBaseColumn[c];
      if (b < 0 || NmbIsBlobColumn(FResult.Schema().Columns.GetColumnDef(static_cast<int>(c)).GetColumnType()) ||
          base.Schema().Columns.GetColumnDef(b).GetColumnType() == nmbRelation)
        continue;
      Copy(base, stored, b, FResult, rec, static_cast<int>(c));
    }
  }
  // Pending memo and blob values under the stored table's column numbers.
  TNmbPendingBlobs Blobs(const TNmbPendingBlobs& blobs) const {
    TNmbPendingBlobs out;
    for (const TNmbBlobData& b : blobs) {
      if (b.FieldNo < 1 || static_cast<size_t>(b.FieldNo) > FBaseColumn.size()) continue;
      const int col = FBaseColumn[static_cast<size_t>(b.FieldNo) - 1];
      if (col < 0) continue;
      out.push_back(b);
      out.back().FieldNo = col + 1;
    }
    return out;
  }

  TNmbBaseTable* FBase;  // null once the table object is gone
  TNmbBaseTable& FResult;
  std::string FBaseName;
  std::vector<int> FBaseColumn;  // per result column, the stored table's column (0-based) or -1
  std::vector<int32_t> FRows;    // per result record, its record number in the stored table
  int32_t FAppended = 0;
};

}  // namespace

TNmbQuery::~TNmbQuery() { TNmbQuery::Unprepare(); }

int16_t TNmbQuery::ResultRelIdx() const { return FResultRelIdx; }

int32_t TNmbQuery::Split() { return 0; }

int32_t TNmbQuery::BeforeSetupTables() { return 0; }

int32_t TNmbQuery::DoSetupTables() {
  if (int32_t r = TNmbCommand::DoSetupTables(); r < 0) return r;
  auto* q = dynamic_cast<TNmbSqlQuery*>(FSqlCommand.get());
  if (!q || !q->FTableExpression) return 0;
  try {
    TRunEnv env{FCatalog, FServices, &FParameters};
    env.WantLive = WantsLive();
    FImpl = std::make_unique<TImpl>();
    FImpl->Runner = std::make_unique<TQueryRunner>(env, *q->FTableExpression, &q->FSortSpecificationList, nullptr);
  } catch (const ENmbEngine& e) {
    FImpl.reset();
    return Recorded(e);
  }
  return 0;
}

void TNmbQuery::PrepareSyntax(int phase, TNmbPrepareOptions) {
  // The blocks prepare against contexts of their own, once the parameters
  // are bound (the first phase).
  if (phase != 1 || !FImpl) return;
  NmbWithEngineErrors([&] { FImpl->Runner->Setup(); });
  // A text without a length (a literal longer than any text column) cannot
  // be a column of the result table: refused under the statement's name
  // for the column.
  for (const TColumn& c : FImpl->Runner->Columns()) {
    auto* st = dynamic_cast<const TNmbStringType*>(c.Type);
    if (!st || st->IsMemo() || !st->IsUnlimited()) continue;
    bool wide = NmbIsWideText(st->ColumnType());
    throw ENmbEngine::Fmt(nmbErrValueOutOfRange,
                          {"result column " + c.Name + ": a text longer than " +
                           std::to_string(wide ? kNmbWideStringMaxLength : kNmbStringMaxLength) + " characters"});
  }
}

// The query holds its result relation (a user of its catalog slot) from
// its creation on, so that the catalog never closes it while the query may
// refill it, and no other table can take its slot. Dropped, it goes at once
// when nothing else uses it, else with the last cursor that reads it.
void TNmbQuery::DropResult() {
  if (FResultRelIdx > 0) {
    FCatalog.ReleaseRelation(FResultRelIdx);
    if (!FCatalog.RelationInUse(FResultRelIdx)) FCatalog.CloseRelation(FResultRelIdx, false, true);
  }
  FResultRelIdx = 0;
}

int32_t TNmbQuery::Execute() {
  if (int32_t r = TNmbCommand::Execute(); r < 0) return r;
  if (!FImpl) return 0;
  try {
    const std::vector<TColumn>& cols = FImpl->Runner->Columns();
    // The previous result is emptied and filled again when no cursor reads
    // it any more (its columns are those of this prepared query): making a
    // temporary table's files for every execution costs a small query most of
    // its time. A result a cursor still holds stays with that cursor.
    int16_t idx = 0;
    if (FResultRelIdx > 0) {
      FCatalog.ReleaseRelation(FResultRelIdx);
      bool others = FCatalog.RelationInUse(FResultRelIdx);
      FCatalog.RetainRelation(FResultRelIdx);
      TNmbBaseTable* old = others ? nullptr : FCatalog.GetBaseTable(FResultRelIdx);
      if (old && old->GetActive() && old->ClearDat() >= 0) idx = FResultRelIdx;
    }
    if (idx == 0) {
      DropResult();
      auto schema = std::make_unique<TNmbTableSchema>(kResultLevel);
      for (const TColumn& c : cols) schema->Columns.Add(c.Def->Clone());
      idx = FCatalog.CreateAndOpenTempTable("SimpleResultSet", std::move(schema));
      if (idx < 0) return idx;
      FResultRelIdx = idx;
      FCatalog.RetainRelation(idx);
    }
    TNmbBaseTable& result = *FCatalog.GetBaseTable(idx);
    // Filled as a table of its own: no change passes through while it fills.
    result.SetWriteThrough(nullptr);
    result.SetRights(static_cast<uint16_t>(result.Rights() | kNmbRightAppend));
    const TNmbColumnDefs& defs = result.Schema().Columns;
    std::vector<uint8_t> empty(static_cast<size_t>(result.GetRecordSize()));
    if (int16_t r = result.InitRecord(empty.data(), false); r < 0) return r;
    if (FImpl->Runner->PrepareImages(defs)) {
      std::vector<uint8_t> images;
      std::vector<size_t> order;
      std::vector<int32_t> recNos, rows;
      NmbWithEngineErrors([&] { FImpl->Runner->RunImages(images, empty, order, recNos); });
      for (size_t i : order) {
        if (int32_t r = result.AppendRecord(images.data() + i * empty.size(), {}); r < 0) return r;
        rows.push_back(recNos[i]);
      }
      SetResultAccess(result, &rows);
      return 0;
    }
    std::vector<TRow> rows;
    NmbWithEngineErrors([&] { FImpl->Runner->Run(rows); });
    bool blobs = false;
    for (int c = 0; c < defs.GetCount(); ++c) blobs = blobs || NmbIsBlobColumn(defs.GetColumnDef(c).GetColumnType());
    if (blobs) {
      // Memo and blob values go through the accessor, which stores them.
      TNmbAccessor acc(result, "Statement_ResultSetHolder");
      for (const TRow& row : rows) {
        if (int16_t r = acc.Append(); r < 0) return r;
        for (size_t c = 0; c < cols.size(); ++c)
          if (int16_t r = acc.SetValue(static_cast<int>(c) + 1, row[c], cols[c].Type); r < 0) return r;
        if (int32_t r = acc.Post(); r < 0) return r;
      }
    } else {
      // The values already have the result columns' types: each record
      // image is written field by field and appended as it is.
      std::vector<uint8_t> record(empty.size());
      TNmbDataValue converted;
      for (const TRow& row : rows) {
        record = empty;
        for (size_t c = 0; c < cols.size(); ++c) {
          const TNmbColumnDef& def = defs.GetColumnDef(static_cast<int>(c));
          const TNmbDataValue* v = &row[c];
          if (def.DataType != cols[c].Type && !IsNullValue(row[c], cols[c].Type)) {
            NmbWithEngineErrors([&] { def.DataType->Assign(converted, row[c], cols[c].Type); });
            v = &converted;
          }
          NmbWithEngineErrors([&] {
            def.DataType->WriteField(*v, std::span<uint8_t>(record), static_cast<size_t>(def.Position),
                                     static_cast<size_t>(def.Size));
          });
        }
        if (int32_t r = result.AppendRecord(record.data(), {}); r < 0) return r;
      }
    }
    // Rows of values only (grouped, DISTINCT, set operations, memo and blob
    // columns): read-only.
    SetResultAccess(result, nullptr);
  } catch (const ENmbEngine& e) {
    DropResult();
    return Recorded(e);
  }
  return 0;
}

void TNmbQuery::SetResultAccess(TNmbBaseTable& result, const std::vector<int32_t>* rows) {
  constexpr uint16_t kChanges = kNmbRightAppend | kNmbRightEdit | kNmbRightDelete;
  const int16_t baseIdx = rows ? FImpl->Runner->SingleTable() : 0;
  TNmbBaseTable* base = baseIdx > 0 ? FCatalog.GetBaseTable(baseIdx) : nullptr;
  const bool live = base && WantsLive() && !FCatalog.ReadOnly && (base->Rights() & kChanges) != 0;
  const uint16_t others = static_cast<uint16_t>(result.Rights() & ~kChanges);
  if (!live) {
    result.SetWriteThrough(nullptr);
    result.SetRights(others);
    return;
  }
  std::vector<int> baseColumns;
  for (const TColumn& c : FImpl->Runner->Columns()) baseColumns.push_back(c.BaseTable == 0 ? c.BaseColumn : -1);
  result.SetWriteThrough(std::make_shared<TLiveRows>(*base, result, std::move(baseColumns), *rows));
  result.SetRights(static_cast<uint16_t>(others | (base->Rights() & kChanges)));
}

void TNmbQuery::Unprepare() {
  DropResult();
  FImpl.reset();
  TNmbCommand::Unprepare();
}

void TNmbQuery::GetTouchedTables(TNmbTouchedTables& touched) const {
  TNmbCommand::GetTouchedTables(touched);
  if (FImpl) FImpl->Runner->GetTables(touched);
}

TNmbSubQueryFactory NmbQuerySubQueryFactory(TNmbCatalog& catalog, TNmbServices& services,
                                            TNmbSqlVariableList* parameters) {
  TRunEnv env{catalog, services, parameters};
  return [env](const TNmbSqlQuery& q, TNmbExprContext& outer) -> std::unique_ptr<TNmbSubQueryValues> {
    return std::make_unique<TSubQueryValues>(env, q, outer);
  };
}

}  // namespace nmb
