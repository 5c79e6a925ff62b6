// The cursor's master link by a static link text: the child records of one
// parent record, found through an index of the child whose leading columns
// are the link columns. Model links between tables (a link without text)
// need the table model of a managed database, which is not built: they are
// refused with code 187.
#include <algorithm>
#include <cctype>

#include "NmbCursor.h"
#include "NmbCursorImpl.h"
#include "NmbLocSess.h"
#include "NmbRecordValues.h"

namespace nmb {

using namespace cursor;

namespace {

// Error code used when the parent table cannot be found by its handle.
constexpr int kErrTableNotFound = 88;  // "Table \"%s\" not found"

// A string of blanks only gives an empty string.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool SameName(const std::string& a, const std::string& b) {
  // Names are equal when their lengths match and each byte matches after tolower.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The parts of a link text: separated by ",", ";" or " and ".
std::vector<std::string> SplitParts(const std::string& text) {
  // " and " is matched on a lower-case copy and replaced in both strings, so positions stay
  // aligned. "$P[a]=$C[b] AND $P[c]=$C[d]" gives two parts. Empty parts are dropped.
  std::string t = text, lower = text;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (size_t at; (at = lower.find(" and ")) != std::string::npos;) {
    t.replace(at, 5, ";");
    lower.replace(at, 5, ";");
  }
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= t.size(); ++i)
    if (i == t.size() || t[i] == ';' || t[i] == ',') {
      std::string p = Trim(t.substr(start, i - start));
      if (!p.empty()) parts.push_back(p);
      start = i + 1;
    }
  return parts;
}

// "$A[B]" into A and B.
bool SplitSide(const std::string& side, std::string& a, std::string& b) {
  std::string s = Trim(side);
  // Needs `$` first, `]` last and `[` at index 2 or later, so both names are non-empty.
  // "$Orders[Id]" gives Orders and Id.
  if (s.size() < 4 || s[0] != '$' || s.back() != ']') return false;
  size_t open = s.find('[');
  if (open == std::string::npos || open < 2) return false;
  a = Trim(s.substr(1, open - 1));
  b = Trim(s.substr(open + 1, s.size() - open - 2));
  return !a.empty() && !b.empty();
}

}  // namespace

// Each part must read left=right. Each pair is (parent column, child column), both numbered from
// 1. Any bad part, or no part at all, throws invalid-parameter naming the whole text.
std::vector<TNmbCursor::TLinkPair> TNmbCursor::ParseStaticLink(const std::string& text, TNmbBaseTable& parent) {
  auto invalid = [&]() { return ENmbEngine::Fmt(kErrInvalidParameter, {"StaticLink: " + text}); };
  std::string parentName = parent.Name(), childName = FTable.Name();
  std::vector<TLinkPair> pairs;
  for (const std::string& part : SplitParts(text)) {
    size_t eq = part.find('=');
    if (eq == std::string::npos) throw invalid();
    std::string side[2][2];
    if (!SplitSide(part.substr(0, eq), side[0][0], side[0][1]) ||
        !SplitSide(part.substr(eq + 1), side[1][0], side[1][1]))
      throw invalid();
    // Each side names a table and a column, in either order: "$Table[Column]"
    // or "$Column[Table]". The parent comes first unless the names say
    // otherwise.
    std::string table[2], column[2];
    for (int i = 0; i < 2; ++i) {
      // When the first name is the parent's or the child's, it is the table. So "$Id[Orders]"
      // means table Orders, column Id.
      bool firstIsTable = SameName(side[i][0], parentName) || SameName(side[i][0], childName);
      table[i] = firstIsTable ? side[i][0] : side[i][1];
      column[i] = firstIsTable ? side[i][1] : side[i][0];
    }
    int p = 0, c = 1;
    // The sides swap only when the tables differ and the text reads child=parent. In a link of a
    // table to itself, the left side stays the parent.
    if (!SameName(parentName, childName) && SameName(table[0], childName) && SameName(table[1], parentName))
      std::swap(p, c);
    if (!SameName(table[p], parentName) || !SameName(table[c], childName)) throw invalid();
    int pf = parent.Schema().Columns.Find(column[p]), cf = FTable.Schema().Columns.Find(column[c]);
    if (pf < 0 || cf < 0) throw invalid();
    // Find gives a 0-based index; the pairs store column numbers from 1.
    pairs.push_back({pf + 1, cf + 1});
  }
  if (pairs.empty()) throw invalid();
  return pairs;
}

int32_t TNmbCursor::SetLink(TNmbCursor* parent, int32_t parentRecNo, const std::string& sortBy,
                            const std::string& staticLink) {
  // A null parent removes the link and rebuilds the path.
  if (!parent) {
    ClearLink();
    BuildAccessPath();
    return 0;
  }
  // A parent from another session is recorded as an error and reported as kApiNoIndex.
  if (parent->SessionHdl() != SessionHdl()) {
    Services().LastError.SetLastError(kErrDifferentDatabases, {FTable.Name() + "<->" + parent->Table().Name()});
    return kApiNoIndex;
  }
  if (Trim(staticLink).empty()) throw ENmbEngine::Fmt(nmbErrNotSupported, {"model links between tables"});
  std::vector<TLinkPair> pairs = ParseStaticLink(staticLink, parent->Table());
  // The link is stored before the path is built. If building throws, the link is cleared, the path
  // rebuilt without it, and the exception passed on.
  FParentTableHdl = FPrimaryTableHdl = parent->RltnHdl();
  FParentRecNo = parentRecNo;
  FStaticLink = staticLink;
  FLinkSort = sortBy;
  FLinkPairs = std::move(pairs);
  try {
    BuildAccessPath();
  } catch (...) {
    ClearLink();
    BuildAccessPath();
    throw;
  }
  return 0;
}

// Resets every link field. A zero FParentTableHdl is what EffectiveOrder and AppendLinked read as
// having no link.
void TNmbCursor::ClearLink() {
  FParentTableHdl = FPrimaryTableHdl = 0;
  FParentRecNo = 0;
  FStaticLink.clear();
  FLinkSort.clear();
  FLinkPairs.clear();
}

// Fills `out` with the child records whose link columns equal the parent record's values, in
// EffectiveOrder.
void TNmbCursor::ApplyLink(TNmbBookmarkList& out) {
  out.Clear();
  TNmbBaseTable* parent = Catalog().GetBaseTable(NmbRelationIndex(FParentTableHdl));
  // The parent is looked up by handle on every call. When it is missing or inactive, the error
  // names the handle number.
  if (!parent || !parent->GetActive()) throw ENmbEngine::Fmt(kErrTableNotFound, {std::to_string(FParentTableHdl)});
  if (FParentRecNo < 1) return;  // the parent has no current record: no children
  std::vector<uint8_t> prec(static_cast<size_t>(parent->GetRecordSize()));
  Must(parent->ReadRecord(FParentRecNo, prec.data()));
  std::vector<std::optional<std::string>> values;
  for (const TLinkPair& p : FLinkPairs) {
    values.push_back(NmbGetFieldText(*parent, prec.data(), p.ParentField - 1));
    // Any NULL parent value leaves the result empty.
    if (!values.back()) return;  // NULL equals nothing
  }
  // An index whose leading levels are the child's link columns, in any order;
  // else one made for them when the session allows automatic indexes.
  size_t n = FLinkPairs.size();
  int indexNo = -1;
  // Takes the first non-calculated index whose first n levels are each one of the link's child
  // columns. An index that fails to open has its error cleared and is skipped.
  for (int k = 0; k < FTable.IndexCount() && indexNo < 0; ++k) {
    TNmbIndexFile* index = FTable.OpenIndex(k);
    if (!index) {
      Services().LastError.ClearLastError();
      continue;
    }
    const TNmbSortDef& def = index->Definition();
    if (def.Calculated || def.Levels.size() < n) continue;
    bool all = true;
    for (size_t i = 0; i < n && all; ++i)
      all = std::any_of(FLinkPairs.begin(), FLinkPairs.end(),
                        [&](const TLinkPair& p) { return p.ChildField == def.Levels[i].Column; });
    if (all) indexNo = k;
  }
  // Without such an index, levels are built from the link columns in link order. The error names
  // the first link column unless the session allows automatic indexes.
  if (indexNo < 0) {
    std::vector<TNmbSortLevel> levels;
    for (const TLinkPair& p : FLinkPairs) {
      TNmbSortLevel l;
      l.Column = static_cast<int16_t>(p.ChildField);
      l.Type = FTable.Schema().Columns.GetColumnDef(p.ChildField - 1).GetColumnType();
      levels.push_back(l);
    }
    std::string spec = FTable.Schema().Columns.GetColumnDef(FLinkPairs[0].ChildField - 1).Name;
    if (!Services().AutoCreateIndexes) throw ENmbEngine::Fmt(kErrNoSuitableIndex, {spec});
    bool reverse = false;
    indexNo = IndexFor(levels, reverse);
  }
  // Both bounds are the parent's values in the index's level order.
  const TNmbSortDef& def = FTable.OpenIndex(indexNo)->Definition();
  TNmbRangeBound bound;
  // Values are reordered to the index's levels. With pairs a→x and b→y and levels y, x, the bound
  // is [b, a].
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < n; ++k)
      if (FLinkPairs[k].ChildField == def.Levels[i].Column) {
        bound.Values.push_back(values[k]);
        break;
      }
  TNmbAccessor scan(FTable, "CursorLink");
  // Equal lower and upper bounds select exact matches only.
  Must(scan.SetRange(indexNo, bound, bound));
  Must(scan.AppendBookmarks());
  scan.ExchangeBookmarks(out);
  SortByOrder(out, EffectiveOrder());
}

std::vector<TNmbSortLevel> TNmbCursor::EffectiveOrder() {
  // Without a link or a link sort, the cursor's own sorting applies. Otherwise a named,
  // non-calculated index gives the levels, or else the text is parsed as a sort order.
  if (FParentTableHdl == 0 || Trim(FLinkSort).empty()) return FSorting;
  int k = FTable.FindIndex(FLinkSort);
  TNmbIndexFile* index = k >= 0 ? FTable.OpenIndex(k) : nullptr;
  return index && !index->Definition().Calculated ? index->Definition().Levels : ParseSortOrder(FLinkSort);
}

int32_t TNmbCursor::AppendLinked(TNmbCursor& primary) {
  // Only the link's parent relation may be the primary.
  if (FParentTableHdl == 0 || primary.RltnHdl() != FParentTableHdl)
    throw ENmbEngine::Fmt(nmbErrNotSupported, {"appending along a model link"});
  const uint8_t* prec = primary.Accessor().GetRecord();
  if (!prec) return kApiCannotWrite;
  // The link values are read from this copy of the parent's current record.
  std::vector<uint8_t> parentRecord(prec, prec + primary.Accessor().RecordSize());
  if (FAccessor->Append() < 0) return kApiCannotWrite;
  for (const TLinkPair& p : FLinkPairs)
    Must(FAccessor->SetAsStringA(p.ChildField,
                                 NmbGetFieldText(primary.Table(), parentRecord.data(), p.ParentField - 1)));
  // The calculated columns see the link values.
  const uint8_t* rec = FAccessor->GetRecord();
  if (!rec) return kApiCannotWrite;
  std::vector<uint8_t> work(rec, rec + FAccessor->RecordSize());
  // Calculated columns are computed on a copy with both the appending and updating flags, then
  // written back as the record.
  Must(FTable.BerechneFormeln(work.data(), kNmbCalcAppending | kNmbCalcUpdating));
  Must(FAccessor->SetRecord(work.data()));
  return 0;
}

}  // namespace nmb
