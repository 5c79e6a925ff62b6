// TNmbAccessorSet: the accessors of one statement, or the catalog's default
// accessors.
#include <algorithm>
#include <numeric>

#include "NmbAccessorImpl.h"
#include "NmbText.h"

namespace nmb {

TNmbAccessorSet::TNmbAccessorSet(TNmbRelationResolver* catalog, bool retain) : catalog_(catalog), retain_(retain) {}

TNmbAccessorSet::~TNmbAccessorSet() { Clear(); }

// Appends the accessor and its item index to the order, so a new accessor sits last there. The
// accessor gets the catalog only when the set was built with retain on. The first accessor created
// becomes primary while none is set.
TNmbAccessor& TNmbAccessorSet::Create(TNmbBaseTable& table, int16_t relIdx, const std::string& tag) {
  auto a = std::make_unique<TNmbAccessor>(table, tag, retain_ ? catalog_ : nullptr);
  TNmbAccessor& ref = *a;
  items_.push_back(TItem{relIdx, std::move(a)});
  order_.push_back(static_cast<int>(items_.size() - 1));
  if (primary_ == 0) primary_ = relIdx;
  return ref;
}

// Returns the number of accessors held, or 0 when there is no catalog.
int16_t TNmbAccessorSet::Populate(int16_t primaryRltnIdx, const std::string& tag) {
  if (!catalog_) return 0;
  TNmbBaseTable* t = catalog_->GetBaseTable(primaryRltnIdx);
  // A missing table returns -19 without recording an error. An inactive table records "record not
  // found" and returns that result.
  if (!t || !t->GetActive()) return t ? t->Services().LastError.SetLastError(nmbErrRecordNotFound, {}) : -19;
  std::vector<int16_t> rels{primaryRltnIdx};
  const TNmbColumnDefs& cols = t->Schema().Columns;
  for (int c = 0; c < cols.GetCount(); ++c) {
    auto* adl = dynamic_cast<const TNmbAdlColumnDef*>(&cols.GetColumnDef(c));
    if (!adl || adl->GetColumnType() != nmbLink) continue;
    int16_t r = adl->LinkedRltnIdx;
    // Collects each distinct link target that the catalog resolves, with the primary relation
    // listed first.
    if (r > 0 && std::find(rels.begin(), rels.end(), r) == rels.end() && catalog_->GetBaseTable(r)) rels.push_back(r);
  }
  for (int16_t r : rels)
    if (!Find(r)) Create(*catalog_->GetBaseTable(r), r, tag);
  primary_ = primaryRltnIdx;
  // The primary relation's accessor first.
  auto it = std::find_if(order_.begin(), order_.end(),
                         [&](int i) { return items_[static_cast<size_t>(i)].RelIdx == primaryRltnIdx; });
  // rotate keeps the other entries in their order. For example, [0,1,2] with the primary at index
  // 2 becomes [2,0,1].
  if (it != order_.end()) std::rotate(order_.begin(), it, it + 1);
  return static_cast<int16_t>(items_.size());
}

// Any order set by SetOrder is lost, because the order is rebuilt as 0..n-1. A removed primary
// falls to the first remaining relation, or 0 when none remains.
void TNmbAccessorSet::Remove(int16_t relIdx) {
  std::vector<TItem> kept;
  for (auto& it : items_)
    if (it.RelIdx != relIdx) kept.push_back(std::move(it));
  items_ = std::move(kept);
  order_.resize(items_.size());
  std::iota(order_.begin(), order_.end(), 0);
  if (primary_ == relIdx) primary_ = items_.empty() ? 0 : items_.front().RelIdx;
}

void TNmbAccessorSet::Clear() {
  // The last created goes first, so clones go before what they were made from.
  while (!items_.empty()) items_.pop_back();
  order_.clear();
  primary_ = 0;
}

// Returns the first match, or null.
TNmbAccessor* TNmbAccessorSet::Find(int16_t relIdx) const {
  for (int i = 0; i < Count(); ++i)
    if (RltnIdxOf(i) == relIdx) return &Get(i);
  return nullptr;
}

// Accepts only a permutation of 0..n-1. For example, [1,0] for two accessors passes, but [0,0]
// fails because sorted[1] is 0, not 1.
bool TNmbAccessorSet::SetOrder(const std::vector<int>& order) {
  std::vector<int> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i)
    if (sorted[i] != static_cast<int>(i)) return false;
  if (sorted.size() != items_.size()) return false;
  order_ = order;
  return true;
}

bool TNmbAccessorSet::FindField(const std::string& fieldName, bool deepSearch, bool caseSensitive, int16_t& relIdx,
                                int& fieldNo) const {
  relIdx = 0;
  fieldNo = 0;
  std::string table, column = fieldName;
  // Splits at the last dot, so "a.b.c" gives table "a.b" and column "c".
  if (size_t dot = fieldName.rfind('.'); dot != std::string::npos) {
    table = fieldName.substr(0, dot);
    column = fieldName.substr(dot + 1);
  }
  auto same = [&](const std::string& a, const std::string& b) { return caseSensitive ? a == b : NmbSameText(a, b); };
  auto search = [&](int i) {
    TNmbAccessor& a = Get(i);
    if (!table.empty() && !same(a.Relation().Name(), table)) return false;
    const TNmbColumnDefs& cols = a.Relation().Schema().Columns;
    for (int c = 0; c < cols.GetCount(); ++c)
      if (same(cols.GetColumnDef(c).Name, column)) {
        relIdx = RltnIdxOf(i);
        // Field numbers are 1-based. On failure both outputs stay 0.
        fieldNo = c + 1;
        return true;
      }
    return false;
  };
  for (int i = 0; i < Count(); ++i)
    if (RltnIdxOf(i) == primary_ && search(i)) return true;
  // Other relations are searched only when deepSearch is on or the name has a table part.
  if (!deepSearch && table.empty()) return false;
  for (int i = 0; i < Count(); ++i)
    if (RltnIdxOf(i) != primary_ && search(i)) return true;
  return false;
}

void TNmbAccessorSet::PushEasyState() {
  // Walks in creation order, not in the set order.
  for (auto& it : items_) it.Accessor->Push();
}

void TNmbAccessorSet::PopEasyState() {
  for (auto& it : items_) it.Accessor->Pop();
}

}  // namespace nmb
