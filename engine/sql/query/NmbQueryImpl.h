// What the query command's source files share (its interface is NmbQuery.h):
// result rows and their keys, the SELECT block (NmbQueryBlock.cpp), the
// query body with its set operations, order and subquery values
// (NmbQueryRunner.cpp); the command itself is in NmbQuery.cpp.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "NmbAccessor.h"
#include "NmbExprNodes.h"
#include "NmbQuery.h"
#include "NmbQueryPlan.h"
#include "NmbRecordValues.h"

namespace nmb::query {

constexpr int kResultLevel = 6;
constexpr size_t kMaxNameLength = 40;

using TRow = std::vector<TNmbDataValue>;

inline bool IsNullValue(const TNmbDataValue& v, const TNmbDataType* t) { return v.IsEmpty() || !t || t->IsNull(v); }

// Compares two values as index keys do: NULL equals NULL and sorts first.
inline int CompareKeys(const TNmbDataValue& a, const TNmbDataType* ta, const TNmbDataValue& b, const TNmbDataType* tb) {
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
TRowKeys LeadingKeys(size_t width, const std::vector<const TNmbDataType*>& types);
void CopyValue(const TNmbDataValue& src, const TNmbDataType* t, TNmbDataValue& dst);
bool SameName(const std::string& a, const std::string& b);
// An expression that is the bare column reference `name`.
std::unique_ptr<TNmbExpression> ColumnExpression(const std::string& name);
std::string ExpressionText(const TNmbExpression& e);
// The name of a computed result column without label: a function call is
// named after its function (COUNT for count(*), CAST, UPPER, ...), any other
// expression EXPR; parentheses around the whole do not count. Equal names
// are told apart by the suffix rule of UniqueName.
std::string ComputedColumnName(const TNmbExpression& e);
bool ContainsAggregate(TNmbExprItem& item);
// A name for which `used` says false: `name` itself, else name_1, name_2, ...
// shortened so that the whole fits into 40 characters.
std::string UniqueName(std::string name, const std::function<bool(const std::string&)>& used);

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

// A use of a catalog slot for as long as the object lives (see
// TNmbCatalog::RetainRelation): no sweep of unneeded tables closes the
// relation meanwhile, and dropping, renaming or restructuring it is refused
// as "in use". A prepared query keeps its tables open this way until it is
// unprepared.
class TRelationHold {
 public:
  TRelationHold() = default;
  TRelationHold(TNmbCatalog& catalog, int16_t relIdx) : FCatalog(&catalog), FRelIdx(relIdx) {
    catalog.RetainRelation(relIdx);
  }
  TRelationHold(TRelationHold&& o) noexcept : FCatalog(std::exchange(o.FCatalog, nullptr)), FRelIdx(o.FRelIdx) {}
  TRelationHold& operator=(TRelationHold&& o) noexcept {
    if (this != &o) {
      Drop();
      FCatalog = std::exchange(o.FCatalog, nullptr);
      FRelIdx = o.FRelIdx;
    }
    return *this;
  }
  ~TRelationHold() { Drop(); }

 private:
  void Drop() {
    if (FCatalog) FCatalog->ReleaseRelation(FRelIdx);
    FCatalog = nullptr;
  }
  TNmbCatalog* FCatalog = nullptr;
  int16_t FRelIdx = 0;
};

struct TTable {
  int16_t RelIdx = 0;
  TRelationHold Hold;  // the slot stays this table's while the block lives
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
  uint64_t FRanFor = 0;  // the outer context's run the rows are of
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
  // REQUIRES: PrepareImages returned true, or `empty` is empty. The images
  // of the rows, one after another, each made from `empty` (an initialised
  // record; none when it is empty), and for each row the values of the row
  // positions `keyColumns` (result columns, then hidden keys).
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
  // Whether the block yields every record of its tables: no WHERE, no TOP.
  bool EveryRecord() const { return !FSel.FSearchCondition && FSel.FTopCount < 0; }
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
  // The result columns' names in upper case, to keep them unique without
  // comparing each new name with every earlier one.
  std::unordered_set<std::string> FColumnNames;
  bool FHasRecordId = false;  // a result column is a record id
  bool FGrouping = false;
  bool FSingle = true;
  bool FCountsRowsOnly = false;    // grouping whose aggregates need only the number of rows
  bool FCountsWholeTable = false;  // ... of every record of one table, reading none of them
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
  // The images (each made from `empty`; none when it is empty) and the
  // result order: sorted, cut to TOP.
  // `recNos`: the record number of the first table for each row.
  void RunImages(std::vector<uint8_t>& images, const std::vector<uint8_t>& empty, std::vector<size_t>& order,
                 std::vector<int32_t>& recNos);
  // The catalog slot of the one stored table whose records the result rows
  // are, when the query is one plain SELECT over it; 0 otherwise.
  int16_t SingleTable() const { return FBlocks.size() == 1 ? FBlocks.front()->SingleTable() : 0; }
  // Whether the rows are every record of that one table in record-number
  // order: no WHERE, TOP or ORDER BY.
  bool WholeTable() const {
    return SingleTable() > 0 && (!FOrder || FOrder->empty()) && FBlocks.front()->EveryRecord();
  }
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

}  // namespace nmb::query
