#include "NmbQueryPlan.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "NmbBaseTable.h"
#include "NmbCollation.h"
#include "NmbEndian.h"
#include "NmbExprNodes.h"
#include "NmbIndexFile.h"
#include "NmbRecordValues.h"
#include "NmbTypeLayout.h"
#include "NmbTypeNumeric.h"
#include "NmbTypeString.h"

namespace nmb {

namespace {

uint64_t Bit(int t) { return t < 63 ? uint64_t{1} << t : uint64_t{1} << 63; }

bool HasSubQuery(TNmbCondNode& c) {
  bool found = false;
  NmbTraverseDepthFirst(c, [&](TNmbExprItem& i) { found = found || dynamic_cast<TNmbSubQueryNode*>(&i) != nullptr; });
  return found;
}

bool IsIntegerKey(const TNmbDataType* t) {
  switch (t->ColumnType()) {
    case nmbInt16:
    case nmbByte:
    case nmbLongInt:
    case nmbInt64:
      return true;
    default:
      return false;
  }
}

// How many leading bytes of its table's record the filters of `step` read;
// -1 when they read all or cannot tell (a subquery reads the outer records
// as it likes), or when there is nothing to filter.
int FilterBytes(const TNmbPlanStep& step) {
  if (step.Filters.empty()) return -1;
  int bytes = 0;
  for (TNmbCondNode* f : step.Filters) {
    if (HasSubQuery(*f)) return -1;
    NmbTraverseDepthFirst(*f, [&](TNmbExprItem& i) {
      if (auto* c = dynamic_cast<TNmbColumnNode*>(&i); c && c->TableNo() == step.Table)
        bytes = std::max(bytes, c->End());
    });
  }
  return bytes;
}

// Whether `f` compares plain columns and constants, whose evaluation
// cannot fail on a readable record.
bool IsPlainComparison(TNmbCondNode& f) {
  auto* cmp = dynamic_cast<TNmbCompareNode*>(&f);
  auto plain = [](TNmbExprNode* n) {
    return dynamic_cast<TNmbColumnNode*>(n) != nullptr || dynamic_cast<TNmbLiteralNode*>(n) != nullptr;
  };
  return cmp && plain(cmp->FLeft.get()) && plain(cmp->FRight.get());
}

// The raw test for `f` when it compares an integer field of `table` with an
// integer constant, or a text field with a text constant of its collation;
// false when it is anything else.
bool RawTestFor(TNmbCondNode& f, int table, TNmbRawTest& out) {
  auto* cmp = dynamic_cast<TNmbCompareNode*>(&f);
  if (!cmp || cmp->FIsNot) return false;
  TNmbComparisonOperator op = cmp->FOp;
  auto* col = dynamic_cast<TNmbColumnNode*>(cmp->FLeft.get());
  auto* lit = dynamic_cast<TNmbLiteralNode*>(cmp->FRight.get());
  if (!col || !lit) {  // the constant on the left: swap the sides
    col = dynamic_cast<TNmbColumnNode*>(cmp->FRight.get());
    lit = dynamic_cast<TNmbLiteralNode*>(cmp->FLeft.get());
    op = NmbFlipComparison(op);
  }
  if (!col || !lit || col->TableNo() != table) return false;
  switch (op) {
    case tcoEqual:
    case tcoUnequal:
    case tcoLess:
    case tcoLessOrEqual:
    case tcoGreater:
    case tcoGreaterOrEqual:
      break;
    default:
      return false;
  }
  const TNmbDataType* t = col->DataType();
  const TNmbDataType* lt = lit->DataType();
  if (lt->IsNull(lit->Value())) return false;
  // A nullable field without an indicator keeps NULL as a value of its own:
  // left to the general evaluation.
  const bool indicator = t->GetHasNullByte();
  if (t->Nullable() && !indicator) return false;
  const int width = col->Size() - (indicator ? 1 : 0);
  const bool first = t->Level() >= kNmbIndicatorFirstLevel;
  out = TNmbRawTest();
  out.ValueAt = col->Offset() + (indicator && first ? 1 : 0);
  out.Width = width;
  out.IndicatorAt = !indicator ? -1 : first ? col->Offset() : col->Offset() + width;
  out.Op = op;
  out.Condition = &f;
  if (IsIntegerKey(t) && IsIntegerKey(lt)) {
    if (width != 1 && width != 2 && width != 4 && width != 8) return false;
    out.Kind = TNmbRawTest::rtInteger;
    out.Value = lt->GetInteger(lit->Value());
    return true;
  }
  // Texts compare as the general evaluation compares two stored texts of
  // one collation: by the collation, on the bytes.
  auto* st = dynamic_cast<const TNmbAnsiStringType*>(t);
  auto* sl = dynamic_cast<const TNmbAnsiStringType*>(lt);
  if (!st || !sl || t->ColumnType() != nmbString || lt->ColumnType() != nmbString ||
      st->Collation() != sl->Collation() || !lit->Value().HasBytes() || width < 1 || width > 65537)
    return false;
  std::string_view text = lit->Value().Bytes();
  if (!text.empty() && text.back() == 0) return false;
  out.Kind = TNmbRawTest::rtText;
  out.Text = std::string(text);
  out.Collation = st->Collation();
  out.MaxLength = st->IsUnlimited() ? -1 : st->MaxLength();
  return true;
}

// The guessed share of rows an AND part lets pass.
double Share(TNmbCondNode& c) {
  if (c.FIsNot) return 0.5;
  if (auto* cmp = dynamic_cast<TNmbCompareNode*>(&c)) {
    switch (cmp->FOp) {
      case tcoEqual:
      case tcoEqualNull:
        return 0.1;
      case tcoLess:
      case tcoLessOrEqual:
      case tcoGreater:
      case tcoGreaterOrEqual:
        return 0.33;
      default:
        return 0.5;
    }
  }
  if (dynamic_cast<TNmbBetweenNode*>(&c) || dynamic_cast<TNmbIsNullNode*>(&c)) return 0.25;
  return 0.5;
}

struct TPart {
  TNmbCondNode* Node;
  uint64_t Tables;  // all ones: tested after the last loop
  double Share;
};

// How one table is read once the tables of `known` are positioned.
struct TAccess {
  int IndexNo = -1;
  std::vector<int> NewIndexColumns;  // a temporary index to make
  double BuildCost = 0;              // once, for making it
  std::vector<TNmbBoundTerm> Equal, Range;
  std::vector<size_t> UsedParts;  // the parts whose share the index range stands for
  double Rows = 0;                // records read per visit
  double Cost = 0;                // per visit
};

class TPlanner {
 public:
  TPlanner(TNmbExprContext& ctx, const std::vector<TNmbBaseTable*>& tables, std::vector<TPart> parts,
           bool temporaryIndexes)
      : FCtx(ctx), FTables(tables), FParts(std::move(parts)), FTemporaryIndexes(temporaryIndexes) {
    for (TNmbBaseTable* t : tables) FCounts.push_back(std::max<double>(1, t->RecordCount()));
  }

  std::vector<TNmbPlanStep> Plan() {
    const size_t n = FTables.size();
    // Each loop: a table and which of its ways to be read.
    std::vector<std::pair<int, size_t>> order;
    for (size_t t = 0; t < n; ++t) order.emplace_back(static_cast<int>(t), 0);
    if (n <= static_cast<size_t>(kNmbMaxOrderedTables)) {
      std::vector<std::pair<int, size_t>> current;
      std::vector<bool> used(n, false);
      FBest = INFINITY;
      Search(current, used, 0, 1, 0);
      order = FBestOrder;
    }
    std::vector<TNmbPlanStep> steps;
    uint64_t known = 0;
    std::vector<bool> placed(FParts.size(), false);
    for (size_t k = 0; k < order.size(); ++k) {
      const int t = order[k].first;
      const TAccess& a = Accesses(t, known)[order[k].second];
      TNmbPlanStep s;
      s.Table = t;
      s.Base = FTables[static_cast<size_t>(t)];
      s.IndexNo = a.IndexNo;
      if (a.IndexNo >= 0) s.IndexName = s.Base->IndexName(a.IndexNo);
      s.Equal = a.Equal;
      s.Range = a.Range;
      s.NewIndexColumns = a.NewIndexColumns;
      known |= Bit(t);
      for (size_t p = 0; p < FParts.size(); ++p)
        if (!placed[p] && ((FParts[p].Tables & ~known) == 0 || k + 1 == order.size())) {
          s.Filters.push_back(FParts[p].Node);
          placed[p] = true;
        }
      steps.push_back(std::move(s));
    }
    return steps;
  }

 private:
  // Depth-first over the orders and the ways to read each table, cut where
  // the cost so far reaches the best.
  void Search(std::vector<std::pair<int, size_t>>& current, std::vector<bool>& used, uint64_t known, double rows,
              double cost) {
    if (cost >= FBest) return;
    if (current.size() == FTables.size()) {
      FBest = cost;
      FBestOrder = current;
      return;
    }
    for (size_t t = 0; t < FTables.size(); ++t) {
      if (used[t]) continue;
      const std::vector<TAccess>& ways = Accesses(static_cast<int>(t), known);
      for (size_t w = 0; w < ways.size(); ++w) {
        const TAccess& a = ways[w];
        const uint64_t now = known | Bit(static_cast<int>(t));
        double out = rows * a.Rows;
        for (size_t p = 0; p < FParts.size(); ++p) {
          const TPart& part = FParts[p];
          const bool newly = (part.Tables & ~now) == 0 && (part.Tables & ~known) != 0;
          if (newly && std::find(a.UsedParts.begin(), a.UsedParts.end(), p) == a.UsedParts.end()) out *= part.Share;
        }
        used[t] = true;
        current.emplace_back(static_cast<int>(t), w);
        Search(current, used, now, std::max(out, 1e-3), cost + rows * a.Cost + a.BuildCost);
        current.pop_back();
        used[t] = false;
      }
    }
  }

  // The ways to read table `t` once the tables of `known` are positioned:
  // the best with the indexes there are (or every record), then, when
  // allowed, through a temporary index made for it.
  const std::vector<TAccess>& Accesses(int t, uint64_t known) {
    auto key = std::make_pair(t, known);
    auto it = FAccess.find(key);
    if (it != FAccess.end()) return it->second;
    std::vector<TAccess> ways;
    TAccess best;
    const double n = FCounts[static_cast<size_t>(t)];
    best.Rows = n;
    best.Cost = n;
    // The bound terms of this table, each with the part it comes from.
    std::vector<std::pair<size_t, TNmbBoundTerm>> terms;
    for (size_t p = 0; p < FParts.size(); ++p) {
      if (FParts[p].Tables == ~uint64_t{0} || (FParts[p].Tables & Bit(t)) == 0) continue;
      std::vector<TNmbBoundTerm> found;
      NmbCollectBoundTerms(*FParts[p].Node, t, known, found);
      for (const TNmbBoundTerm& term : found) terms.emplace_back(p, term);
    }
    TNmbBaseTable& table = *FTables[static_cast<size_t>(t)];
    for (int i = 0; i < table.IndexCount() && !terms.empty(); ++i) {
      TNmbIndexFile* f = table.OpenIndex(i);
      if (!f) continue;
      const TNmbSortDef& def = f->Definition();
      if (def.Calculated) continue;
      TAccess a;
      a.IndexNo = i;
      for (const TNmbSortLevel& level : def.Levels) {
        const int col = level.Column - 1;
        auto eq = std::find_if(terms.begin(), terms.end(),
                               [&](const auto& pt) { return pt.second.Column == col && pt.second.Op == tcoEqual; });
        if (eq != terms.end()) {
          a.Equal.push_back(eq->second);
          a.UsedParts.push_back(eq->first);
          continue;
        }
        if (!level.Descending)
          for (const auto& [p, term] : terms)
            if (term.Column == col) {
              a.Range.push_back(term);
              a.UsedParts.push_back(p);
            }
        break;
      }
      if (a.Equal.empty() && a.Range.empty()) continue;
      const bool unique = f->MustBeUnique() && a.Equal.size() == def.Levels.size();
      if (unique)
        a.Rows = 1;
      else if (!a.Equal.empty())
        a.Rows = std::min(n, std::max(1.0, 10.0 / std::pow(2.0, static_cast<double>(a.Equal.size()) - 1)));
      else
        a.Rows = n;
      if (!a.Range.empty()) a.Rows = std::max(1.0, a.Rows / 4);
      a.Cost = std::log2(n + 1) + 1 + a.Rows;
      if (a.Cost < best.Cost) best = std::move(a);
    }
    ways.push_back(std::move(best));
    // No index serves an equality: a temporary one over the (at most two)
    // columns it compares, paid for once.
    if (FTemporaryIndexes && ways.front().Equal.empty()) {
      TAccess a;
      for (const auto& [p, term] : terms) {
        const TNmbColumnDef& def = table.Schema().Columns.GetColumnDef(term.Column);
        if (term.Op != tcoEqual || a.NewIndexColumns.size() == 2 || NmbIsBlobColumn(def.GetColumnType()) ||
            std::find(a.NewIndexColumns.begin(), a.NewIndexColumns.end(), term.Column) != a.NewIndexColumns.end())
          continue;
        a.NewIndexColumns.push_back(term.Column);
        a.Equal.push_back(term);
        a.UsedParts.push_back(p);
      }
      if (!a.Equal.empty()) {
        a.Rows = std::min(n, std::max(1.0, 10.0 / std::pow(2.0, static_cast<double>(a.Equal.size()) - 1)));
        a.Cost = std::log2(n + 1) + 1 + a.Rows;
        a.BuildCost = n * (std::log2(n + 1) + 1);
        ways.push_back(std::move(a));
      }
    }
    return FAccess.emplace(key, std::move(ways)).first->second;
  }

  TNmbExprContext& FCtx;
  const std::vector<TNmbBaseTable*>& FTables;
  std::vector<TPart> FParts;
  std::vector<double> FCounts;
  std::map<std::pair<int, uint64_t>, std::vector<TAccess>> FAccess;
  bool FTemporaryIndexes;
  double FBest = INFINITY;
  std::vector<std::pair<int, size_t>> FBestOrder;
};

// The bytes of the first `levels` levels of `item`, with its reference.
void CutToLevels(const TNmbIndexKeyInfo& keys, std::vector<uint8_t>& item, size_t levels) {
  if (levels == 0 || levels > keys.Levels().size()) return;
  item.resize(keys.LeadingBytes(item, levels));
}

}  // namespace

void NmbSplitConjuncts(TNmbCondNode& cond, std::vector<TNmbCondNode*>& out) {
  if (auto* logic = dynamic_cast<TNmbLogicNode*>(&cond); logic && !logic->FIsOr && !logic->FIsNot) {
    for (auto& p : logic->FParts) NmbSplitConjuncts(*p, out);
    return;
  }
  out.push_back(&cond);
}

std::vector<TNmbPlanStep> NmbPlanInnerJoin(TNmbExprContext& ctx, const std::vector<TNmbBaseTable*>& tables,
                                           const std::vector<TNmbCondNode*>& conds, bool temporaryIndexes) {
  std::vector<TPart> parts;
  for (TNmbCondNode* c : conds) {
    uint64_t used = c->UsedTables();
    if (HasSubQuery(*c) || (used & Bit(63))) used = ~uint64_t{0};
    parts.push_back({c, used, Share(*c)});
  }
  std::vector<TNmbPlanStep> steps = TPlanner(ctx, tables, std::move(parts), temporaryIndexes).Plan();
  for (TNmbPlanStep& s : steps) {
    s.FilterBytes = FilterBytes(s);
    // Raw tests go first as long as the filters they pass cannot fail.
    TNmbRawTest raw;
    bool plain = true;
    for (TNmbCondNode* f : s.Filters) {
      if (plain && RawTestFor(*f, s.Table, raw)) {
        s.RawTests.push_back(raw);
        continue;
      }
      plain = plain && IsPlainComparison(*f);
      s.Rest.push_back(f);
    }
  }
  return steps;
}

void NmbMakeTemporaryIndexes(std::vector<TNmbPlanStep>& steps) {
  for (TNmbPlanStep& s : steps) {
    if (s.NewIndexColumns.empty()) continue;
    TNmbBaseTable& t = *s.Base;
    const TNmbColumnDefs& cols = t.Schema().Columns;
    // An index whose leading levels are these columns serves as well.
    auto serves = [&](int i) {
      TNmbIndexFile* f = t.OpenIndex(i);
      if (!f || f->Definition().Calculated || f->Definition().Levels.size() < s.NewIndexColumns.size()) return false;
      for (size_t l = 0; l < s.NewIndexColumns.size(); ++l)
        if (f->Definition().Levels[l].Column != s.NewIndexColumns[l] + 1) return false;
      return true;
    };
    int found = -1;
    for (int i = 0; i < t.IndexCount() && found < 0; ++i)
      if (serves(i)) found = i;
    // Only a table held with the index right can take a new index.
    if (found < 0 && (t.Rights() & kNmbRightIndex) != 0) {
      std::string spec, name;
      for (int c : s.NewIndexColumns) spec += (spec.empty() ? "" : ", ") + cols.GetColumnDef(c).Name;
      for (int n = 1;; ++n) {
        name = "tmpJoin" + std::to_string(n);
        if (t.FindIndex(name) < 0) break;
      }
      if (t.CreateUserIndex(name, spec, false) >= 0) found = t.FindIndex(name);
    }
    if (found < 0 || !serves(found)) {
      // No index to be had: every record, the conditions decide.
      s.Equal.clear();
      s.IndexNo = -1;
    } else {
      s.IndexNo = found;
      s.IndexName = t.IndexName(found);
    }
    s.NewIndexColumns.clear();
  }
}

bool NmbPlanIndexesValid(const std::vector<TNmbPlanStep>& steps) {
  for (const TNmbPlanStep& s : steps)
    if (s.IndexNo >= 0 && (s.IndexNo >= s.Base->IndexCount() || s.Base->IndexName(s.IndexNo) != s.IndexName))
      return false;
  return true;
}

// ------------------------------------------------------------ step reader

void TNmbStepReader::Open(const TNmbPlanStep& step, TNmbExprContext& ctx) {
  FStep = &step;
  FDone = false;
  FFirst = true;
  FRecNo = 0;
  FIndex = nullptr;
  FPrefix.clear();
  FHasLower = FHasUpper = false;
  if (step.IndexNo < 0) return;
  TNmbIndexFile* f = step.Base->OpenIndex(step.IndexNo);
  if (!f) return;  // a lost index: every record, the conditions decide
  const TNmbIndexKeyInfo& keys = f->Keys();
  const TNmbTableSchema& schema = step.Base->Schema();
  FScratch.assign(static_cast<size_t>(step.Base->GetRecordSize()), 0);
  std::span<uint8_t> record(FScratch);
  auto value = [&](const TNmbBoundTerm& term) -> const TNmbDataValue& {
    return NmbWithEngineErrors([&]() -> const TNmbDataValue& { return term.Value->Calculate(ctx); });
  };
  auto item = [&](std::vector<uint8_t>& out, size_t levels) {
    out.resize(static_cast<size_t>(keys.MaxItemSize()));
    out.resize(keys.BuildItem(record, INT32_MIN, out.data()));
    CutToLevels(keys, out, levels);
  };
  size_t equal = 0;
  for (const TNmbBoundTerm& term : step.Equal) {
    const TNmbColumnDef& def = schema.Columns.GetColumnDef(term.Column);
    const TNmbDataValue& v = value(term);
    // An integer value for an integer column is the level's key as it is,
    // or no key at all when the column cannot hold it.
    const TNmbDataType* vt = term.Value->DataType();
    if (IsIntegerKey(def.DataType) && IsIntegerKey(vt) && !NmbIsNullValue(v, vt)) {
      const int64_t x = vt->GetInteger(v);
      const auto* it = static_cast<const TNmbIntegerType*>(def.DataType);
      if (x < it->MinValue() || x > it->MaxValue()) {
        FDone = true;
        return;
      }
      def.DataType->SetInteger(FKeyValue, x);
      def.DataType->WriteField(FKeyValue, record, static_cast<size_t>(def.Position), static_cast<size_t>(def.Size));
      ++equal;
      continue;
    }
    TNmbKeyRange r;
    NmbNarrowKeyRange(r, def.DataType, tcoEqual, term.NullSafe, v, term.Value->DataType());
    if (r.Empty) {
      FDone = true;
      return;
    }
    // Only a bound that is one value of the column fixes the level.
    if (!r.HasLower || !r.HasUpper || !r.LowerInclusive || !r.UpperInclusive ||
        def.DataType->CompareTo(r.Lower, r.Upper, def.DataType) != kNmbCmpEqual)
      break;
    def.DataType->WriteField(r.Lower, record, static_cast<size_t>(def.Position), static_cast<size_t>(def.Size));
    ++equal;
  }
  if (equal == step.Equal.size() && !step.Range.empty()) {
    const TNmbColumnDef& def = schema.Columns.GetColumnDef(step.Range.front().Column);
    TNmbKeyRange r;
    for (const TNmbBoundTerm& term : step.Range)
      NmbNarrowKeyRange(r, def.DataType, term.Op, false, value(term), term.Value->DataType());
    if (r.Empty) {
      FDone = true;
      return;
    }
    if (r.HasLower) {
      def.DataType->WriteField(r.Lower, record, static_cast<size_t>(def.Position), static_cast<size_t>(def.Size));
      item(FLower, equal + 1);
      FHasLower = true;
      FLowerInclusive = r.LowerInclusive;
    }
    if (r.HasUpper) {
      def.DataType->WriteField(r.Upper, record, static_cast<size_t>(def.Position), static_cast<size_t>(def.Size));
      item(FUpper, equal + 1);
      FHasUpper = true;
      FUpperInclusive = r.UpperInclusive;
    }
  }
  if (equal == 0 && !FHasLower && !FHasUpper) return;  // nothing bounds the index: every record
  if (equal > 0) item(FPrefix, equal);
  FIndex = f;
}

bool TNmbStepReader::InRange() {
  const TNmbIndexKeyInfo& keys = FIndex->Keys();
  bool equal = false;
  if (!FPrefix.empty()) {
    keys.Compare(FPrefix, FItem, kNmbCmpPrefix, &equal);
    if (!equal) return false;
  }
  if (FHasUpper) {
    int c = keys.Compare(FUpper, FItem, kNmbCmpPrefix, &equal);
    if (equal ? !FUpperInclusive : c < 0) return false;
  }
  return true;
}

int32_t TNmbStepReader::Next() {
  if (FDone) return 0;
  if (!FIndex) {
    FRecNo = FFirst ? FStep->Base->GetFirstRecordNo() : FStep->Base->GetNextRecordNo(FRecNo);
    FFirst = false;
    if (FRecNo <= 0) {
      FDone = true;
      return 0;
    }
    return FRecNo;
  }
  const TNmbIndexKeyInfo& keys = FIndex->Keys();
  for (;;) {
    int r;
    if (FFirst) {
      FFirst = false;
      r = FIndex->Suche_Index(FHasLower ? FLower : FPrefix, FItem, kNmbCmpPrefix);
    } else {
      r = FIndex->Naechster_Index(FItem, FNext);
      if (r == 0) std::swap(FItem, FNext);
    }
    if (r != 0 || FItem.size() < 4 || !InRange()) {
      FDone = true;
      return 0;
    }
    if (FHasLower && !FLowerInclusive) {
      bool equal = false;
      keys.Compare(FLower, FItem, kNmbCmpPrefix, &equal);
      if (equal) continue;
    }
    return LoadLE<int32_t>(std::span<const uint8_t>(FItem.data(), 4));
  }
}

TNmbRawTest::TResult TNmbRawTest::Test(const uint8_t* record) const {
  if (IndicatorAt >= 0 && record[IndicatorAt] == kNmbIndicatorNull) return rrFail;
  const uint8_t* p = record + ValueAt;
  int cmp;
  if (Kind == rtText) {
    // The stored text as the string type decodes it.
    std::string_view s;
    if (!TNmbAnsiStringType::StoredText(std::span<const uint8_t>(p, static_cast<size_t>(Width)), MaxLength, s) ||
        (!s.empty() && s.back() == 0))
      return rrUndecided;
    cmp = Collation->Compare(s, Text);
  } else {
    int64_t v;
    switch (Width) {
      case 1:
        v = p[0];
        break;
      case 2:
        v = LoadLE<int16_t>(std::span<const uint8_t>(p, 2));
        break;
      case 4:
        v = LoadLE<int32_t>(std::span<const uint8_t>(p, 4));
        break;
      default:
        v = LoadLE<int64_t>(std::span<const uint8_t>(p, 8));
        break;
    }
    cmp = v < Value ? -1 : v > Value ? 1 : 0;
  }
  // The operator's truth as the general evaluation gives it.
  const int order = cmp < 0 ? kNmbCmpLess : cmp > 0 ? kNmbCmpGreater : kNmbCmpEqual;
  return NmbTruthOf(Op, order) == tbvTrue ? rrPass : rrFail;
}

}  // namespace nmb
