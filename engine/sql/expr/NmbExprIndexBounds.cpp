// Choosing an index for a condition, and the key bounds that go with it.
//
// The bounds must hold every row the condition accepts. A comparison value
// is therefore never narrowed to the column's type in a way that moves the
// bound inwards: `rank >= 30.5` on an integer column bounds at 31 (the
// smallest integer that can pass), `rank <= 30.5` at 30; a value beyond the
// column's range leaves that side open (or proves the range empty); float
// bounds are widened by the tolerance under which two floats compare equal;
// a text that does not fit the column, or compares under another collation,
// gives no bound at all.
#include <cmath>

#include "NmbBaseTable.h"
#include "NmbCollation.h"
#include "NmbExprNodes.h"
#include "NmbIndexFile.h"
#include "NmbSqlCondition.h"
#include "NmbTypeCharset.h"
#include "NmbTypeKinds.h"

namespace nmb {

namespace {

struct TColumnRange : TNmbKeyRange {
  bool Equal = false;
  int Single = 0;  // best rating of a one-sided predicate
  bool Like = false;
};

bool Impossible(TNmbKeyRange& r) {
  r.Empty = true;
  return true;
}

void Tighten(TNmbKeyRange& r, const TNmbDataType* ct, TNmbDataValue& b, bool lower, bool inclusive) {
  bool& has = lower ? r.HasLower : r.HasUpper;
  TNmbDataValue& cur = lower ? r.Lower : r.Upper;
  bool& inc = lower ? r.LowerInclusive : r.UpperInclusive;
  if (has) {
    int cmp = ct->CompareTo(b, cur, ct);
    bool tighter = lower ? cmp == kNmbCmpGreater : cmp == kNmbCmpLess;
    if (cmp == kNmbCmpEqual) inc = inc && inclusive;
    if (!tighter) return;
  }
  has = true;
  inc = inclusive;
  cur = std::move(b);
}

// Adds one bound for column type `ct` from `v` of `vt`; false when the
// value gives no usable bound.
bool Bound(TNmbKeyRange& r, const TNmbDataType* ct, const TNmbDataValue& v, const TNmbDataType* vt, bool lower,
           bool inclusive) {
  TNmbDataValue b;
  TNmbTypeKind ck = NmbTypeKind(ct->ColumnType()), vk = NmbTypeKind(vt->ColumnType());
  if (ck == tkInteger && ct->ColumnType() != nmbLink) {
    auto* it = dynamic_cast<const TNmbIntegerType*>(ct);
    if (!it) return false;
    double lo = static_cast<double>(it->MinValue()), hi = static_cast<double>(it->MaxValue());
    int64_t x;
    if (vk == tkInteger) {
      int64_t i = vt->GetInteger(v);
      if (!inclusive) {
        if (lower ? i == INT64_MAX : i == INT64_MIN) return Impossible(r);
        i += lower ? 1 : -1;
      }
      if (i > it->MaxValue()) return lower ? Impossible(r) : false;
      if (i < it->MinValue()) return lower ? false : Impossible(r);
      x = i;
    } else if (vk == tkFloat) {
      // Floats equal within 1e-15 relative compare equal: widen first.
      double d = vt->GetDouble(v);
      double eps = std::fabs(d) * 1e-14 + 1e-300;
      double e = lower ? std::ceil(d - eps) : std::floor(d + eps);
      if (e > hi) return lower ? Impossible(r) : false;
      if (e < lo) return lower ? false : Impossible(r);
      x = static_cast<int64_t>(e);
    } else {
      return false;
    }
    ct->GetNullableType(true)->SetInteger(b, x);
    inclusive = true;
  } else if (ck == tkFloat) {
    if (vk != tkInteger && vk != tkFloat) return false;
    double d = vt->GetDouble(v);
    double eps = std::fabs(d) * 1e-14 + 1e-15;
    ct->GetNullableType(true)->SetDouble(b, lower ? d - eps : d + eps);
    inclusive = true;
  } else if (ck == tkText && ct->ColumnType() != nmbMemo && ct->ColumnType() != nmbWideMemo) {
    if (vk != tkText && vk != tkChar) return false;
    std::u16string s = vt->GetWideString(v);
    ct->GetNullableType(true)->SetWideString(b, s);
    if (ct->GetWideString(b) != s) return false;  // does not fit the column: no bound
  } else if (ck == tkDate) {
    if (vk != tkDate && vk != tkDateTime) return false;
    ct->GetNullableType(true)->SetDate(b, vt->GetTimeStamp(v).Date);
    inclusive = true;
  } else if ((ck == tkDateTime || ck == tkTime) && vk == ck) {
    ct->GetNullableType(true)->Assign(b, v, vt);
  } else {
    return false;
  }
  Tighten(r, ct, b, lower, inclusive);
  return true;
}

// Whether `n` reads no record of table `tableNo`, only records of `known`
// tables, and no aggregate.
bool Independent(TNmbExprNode& n, int tableNo, uint64_t known) {
  bool aggregate = false;
  NmbTraverseDepthFirst(n, [&](TNmbExprItem& i) { aggregate = aggregate || i.IsAggregate(); });
  uint64_t bit = tableNo < 63 ? uint64_t{1} << tableNo : uint64_t{1} << 63;
  uint64_t used = n.UsedTables();
  return !aggregate && (used & bit) == 0 && (used & ~known) == 0;
}

TNmbColumnNode* OwnColumn(TNmbExprNode& n, int tableNo) {
  auto* c = dynamic_cast<TNmbColumnNode*>(&n);
  return c && c->TableNo() == tableNo ? c : nullptr;
}

// A comparison of a column of `tableNo` with an independent value, seen
// from the column; false when the comparison bounds no column.
bool MatchTerm(const TNmbCompareNode& cmp, int tableNo, uint64_t known, TNmbBoundTerm& term) {
  if (cmp.FIsNot) return false;
  TNmbComparisonOperator op = cmp.FOp;
  TNmbColumnNode* col = OwnColumn(*cmp.FLeft, tableNo);
  TNmbExprNode* value = cmp.FRight.get();
  bool columnRight = false;
  if (!col || !Independent(*cmp.FRight, tableNo, known)) {
    col = OwnColumn(*cmp.FRight, tableNo);
    value = cmp.FLeft.get();
    op = NmbFlipComparison(op);
    columnRight = true;
    if (!col || !Independent(*cmp.FLeft, tableNo, known)) return false;
  }
  term.NullSafe = op == tcoEqualNull;
  if (term.NullSafe) op = tcoEqual;
  if (op != tcoEqual && op != tcoLess && op != tcoLessOrEqual && op != tcoGreater && op != tcoGreaterOrEqual)
    return false;
  // Texts compared through the value's type must sort like the column.
  if (columnRight && NmbIsTextType(value->DataType())) {
    auto* a = dynamic_cast<const TNmbStringType*>(col->DataType());
    auto* b = dynamic_cast<const TNmbStringType*>(value->DataType());
    if (!a || !b || a->Collation() != b->Collation()) return false;
  }
  term.Column = col->ColumnNo();
  term.Op = op;
  term.Value = value;
  return true;
}

// Narrows `r` by one comparison; false when it gives no bound.
bool Narrow(TNmbKeyRange& r, const TNmbDataType* ct, TNmbComparisonOperator op, bool nullSafe, const TNmbDataValue& v,
            const TNmbDataType* vt) {
  if (NmbIsNullValue(v, vt)) {
    if (!nullSafe) r.Empty = true;  // a comparison with NULL is never true
    return !nullSafe;
  }
  const bool lower = op == tcoEqual || op == tcoGreater || op == tcoGreaterOrEqual;
  const bool upper = op == tcoEqual || op == tcoLess || op == tcoLessOrEqual;
  const bool inclusive = op == tcoEqual || op == tcoLessOrEqual || op == tcoGreaterOrEqual;
  bool any = false;
  if (lower) any |= Bound(r, ct, v, vt, true, inclusive);
  if (upper) any |= Bound(r, ct, v, vt, false, inclusive);
  return any;
}

void CollectTerms(TNmbCondNode& c, int tableNo, uint64_t known, std::vector<TNmbBoundTerm>& out) {
  if (c.FIsNot) return;
  if (auto* cmp = dynamic_cast<TNmbCompareNode*>(&c)) {
    TNmbBoundTerm t;
    if (MatchTerm(*cmp, tableNo, known, t)) out.push_back(t);
  } else if (auto* b = dynamic_cast<TNmbBetweenNode*>(&c)) {
    CollectTerms(*b->FLower, tableNo, known, out);
    CollectTerms(*b->FUpper, tableNo, known, out);
  } else if (auto* logic = dynamic_cast<TNmbLogicNode*>(&c); logic && !logic->FIsOr) {
    for (auto& p : logic->FParts) CollectTerms(*p, tableNo, known, out);
  }
}

class TBoundsBuilder {
 public:
  TBoundsBuilder(TNmbExprContext& ctx, int tableNo, const TNmbTableSchema& schema, uint64_t known)
      : Ctx(ctx),
        TableNo(tableNo),
        Ranges(static_cast<size_t>(schema.Columns.GetCount())),
        Schema(schema),
        Known(known) {}

  void Part(TNmbCondNode& c) {
    if (c.FIsNot) return;
    if (auto* cmp = dynamic_cast<TNmbCompareNode*>(&c)) {
      Comparison(*cmp);
    } else if (auto* b = dynamic_cast<TNmbBetweenNode*>(&c)) {
      Part(*b->FLower);
      Part(*b->FUpper);
    } else if (auto* like = dynamic_cast<TNmbLikeNode*>(&c)) {
      Like(*like);
    } else if (auto* logic = dynamic_cast<TNmbLogicNode*>(&c); logic && !logic->FIsOr) {
      for (auto& p : logic->FParts) Part(*p);
    }
  }

  TNmbExprContext& Ctx;
  int TableNo;
  std::vector<TColumnRange> Ranges;
  const TNmbTableSchema& Schema;
  uint64_t Known;  // the tables whose current records the values may read

 private:
  void Comparison(TNmbCompareNode& cmp) {
    TNmbBoundTerm t;
    if (!MatchTerm(cmp, TableNo, Known, t)) return;
    TNmbColumnNode* col = OwnColumn(t.Value == cmp.FRight.get() ? *cmp.FLeft : *cmp.FRight, TableNo);
    const TNmbDataValue& v = t.Value->Calculate(Ctx);
    TColumnRange& r = Ranges[static_cast<size_t>(t.Column)];
    if (!Narrow(r, col->DataType(), t.Op, t.NullSafe, v, t.Value->DataType()) || r.Empty) return;
    if (t.Op == tcoEqual)
      r.Equal = true;
    else
      r.Single = std::max(r.Single, t.Op == tcoLessOrEqual || t.Op == tcoGreaterOrEqual ? 2 : 1);
  }

  void Like(TNmbLikeNode& like) {
    TNmbColumnNode* col = OwnColumn(*like.FLeft, TableNo);
    if (!col || !Independent(*like.FPattern, TableNo, Known)) return;
    auto* st = dynamic_cast<const TNmbStringType*>(col->DataType());
    if (!st || st->IsMemo()) return;
    const TNmbDataValue& p = like.FPattern->Calculate(Ctx);
    if (NmbIsNullValue(p, like.FPattern->DataType())) {
      Ranges[static_cast<size_t>(col->ColumnNo())].Empty = true;
      return;
    }
    std::u16string pattern = like.FPattern->DataType()->GetWideString(p), prefix;
    for (char16_t c : pattern) {
      if (c == u'%' || c == u'_' || (like.FEscape && c == like.FEscape)) break;
      prefix += c;
    }
    // A surrogate pair cut in half would not sort like its character.
    if (!prefix.empty() && prefix.back() >= 0xD800 && prefix.back() <= 0xDBFF) prefix.pop_back();
    if (prefix.empty()) return;
    TColumnRange& r = Ranges[static_cast<size_t>(col->ColumnNo())];
    TNmbDataValue lo, hi;
    const TNmbDataType* wt = TNmbDataType::GetStringType(nmbWideString, true, st->Level(), 0, st->CollationName());
    wt->SetWideString(lo, prefix);
    std::u16string top = prefix;
    NmbUtf16Append(top, st->Collation()->MaximumChar());
    wt->SetWideString(hi, top);
    bool a = Bound(r, st, lo, wt, true, true);
    bool b = Bound(r, st, hi, wt, false, true);
    r.Like = r.Like || (a && b);
  }
};

int Rating(const TColumnRange& r) {
  if (r.Empty || r.Equal) return 4;
  if ((r.HasLower && r.HasUpper) || r.Like) return 3;
  return r.Single;
}

}  // namespace

int NmbFindBestIndexAndBounds(TNmbCondNode& cond, TNmbExprContext& ctx, int tableNo, TNmbBaseTable& table,
                              TNmbIndexBounds& bounds, uint64_t knownTables) {
  bounds = TNmbIndexBounds();
  const TNmbTableSchema& schema = table.Schema();
  TBoundsBuilder builder(ctx, tableNo, schema, knownTables);
  NmbWithEngineErrors([&] { builder.Part(cond); });
  int best = -1, bestRating = 0;
  for (int i = 0; i < table.IndexCount(); ++i) {
    TNmbIndexFile* f = table.OpenIndex(i);
    if (!f) continue;
    const TNmbSortDef& def = f->Definition();
    if (def.Calculated || def.Levels.empty() || def.Levels[0].Descending) continue;
    int col = def.Levels[0].Column - 1;
    if (col < 0 || col >= schema.Columns.GetCount()) continue;
    int rating = Rating(builder.Ranges[static_cast<size_t>(col)]);
    if (rating > bestRating) {
      best = i;
      bestRating = rating;
    }
  }
  if (best < 0) return -1;
  int col = table.OpenIndex(best)->Definition().Levels[0].Column - 1;
  TColumnRange& r = builder.Ranges[static_cast<size_t>(col)];
  bounds.IndexNo = best;
  bounds.Column = col;
  bounds.KeyType = schema.Columns.GetColumnDef(col).DataType;
  bounds.Empty = r.Empty;
  bounds.HasLower = r.HasLower;
  bounds.HasUpper = r.HasUpper;
  bounds.LowerInclusive = r.LowerInclusive;
  bounds.UpperInclusive = r.UpperInclusive;
  bounds.Lower = std::move(r.Lower);
  bounds.Upper = std::move(r.Upper);
  if (r.HasLower && r.HasUpper && !r.Empty) {
    int cmp = bounds.KeyType->CompareTo(bounds.Lower, bounds.Upper, bounds.KeyType);
    if (cmp == kNmbCmpGreater || (cmp == kNmbCmpEqual && !(r.LowerInclusive && r.UpperInclusive))) bounds.Empty = true;
  }
  return best;
}

TNmbComparisonOperator NmbFlipComparison(TNmbComparisonOperator op) {
  switch (op) {
    case tcoLess:
      return tcoGreater;
    case tcoLessOrEqual:
      return tcoGreaterOrEqual;
    case tcoGreater:
      return tcoLess;
    case tcoGreaterOrEqual:
      return tcoLessOrEqual;
    default:
      return op;
  }
}

void NmbCollectBoundTerms(TNmbCondNode& cond, int tableNo, uint64_t knownTables, std::vector<TNmbBoundTerm>& out) {
  CollectTerms(cond, tableNo, knownTables, out);
}

void NmbNarrowKeyRange(TNmbKeyRange& range, const TNmbDataType* ct, TNmbComparisonOperator op, bool nullSafe,
                       const TNmbDataValue& v, const TNmbDataType* vt) {
  NmbWithEngineErrors([&] { Narrow(range, ct, op, nullSafe, v, vt); });
}

}  // namespace nmb
