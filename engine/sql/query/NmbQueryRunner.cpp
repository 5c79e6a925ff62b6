// The body of a query: its SELECT blocks joined by UNION, EXCEPT and
// INTERSECT, then ORDER BY, DISTINCT and TOP; the values a subquery
// predicate reads; and the helpers of result rows and names.
#include <algorithm>
#include <cctype>

#include "NmbMessages.h"
#include "NmbQueryImpl.h"
#include "NmbSqlText.h"

namespace nmb::query {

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

std::string UniqueName(std::string name, const std::function<bool(const std::string&)>& used) {
  if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
  if (!used(name)) return name;
  for (int i = 1;; ++i) {
    std::string suffix = "_" + std::to_string(i);
    std::string n = name.substr(0, std::min(name.size(), kMaxNameLength - suffix.size())) + suffix;
    if (!used(n)) return n;
  }
}

namespace {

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

}  // namespace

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
  order.resize(recNos.size());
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
  // A subquery that reads no outer column gives the same rows throughout
  // one run of the outer context; the next run (another execution of the
  // prepared command) may have other parameter values and table contents.
  if (!FRan || FRunner->UsesOuter() || FRanFor != outer.Runs) {
    FRefs->Refresh();
    FRunner->Run(FRows);
    FRan = true;
    FRanFor = outer.Runs;
  }
  FNext = 0;
}

bool TSubQueryValues::Next(TNmbDataValue& value) {
  if (FNext >= FRows.size()) return false;
  const TNmbDataType* t = FRunner->Columns().front().Type;
  CopyValue(FRows[FNext++][0], t, value);
  return true;
}

}  // namespace nmb::query
