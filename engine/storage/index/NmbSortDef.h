// TNmbSortDef: the definition of an index, and the rules that turn a record
// image into an index item and order two index items.
//
// An index item is a 4-byte record reference (int32) followed by the key.
// A key is either the concatenation of the key levels' field bytes as they lie
// in the record (a fixed-size key: the sum of the levels' key sizes), or, at
// level 6 with a String or WideString level, a variable-size key in which each
// string level takes only indicator + length prefix + its characters.
// An expression index has one level holding the expression's result field.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "NmbEndian.h"
#include "NmbSchemaBlock.h"
#include "NmbTypeLayout.h"

namespace nmb {

class TNmbCollation;

// Limits of a definition.
constexpr int kNmbMaxSortLevelsLow = 10;  // tables below level 4
constexpr int kNmbMaxSortLevels = 256;    // from level 4 on
constexpr int kNmbMaxIndexItemSize = 32767;
constexpr int kNmbRecordRefSize = 4;

// Compare options: the low bits are string-compare options (TNmbCompareOption)
// OR-ed into each string level's collation options; kNmbCmpKeysOnly makes
// items with equal keys compare equal whatever their record references.
constexpr uint8_t kNmbCmpStringOptions = 0x07;
constexpr uint8_t kNmbCmpKeysOnly = 0x80;
// kNmbCmpPrefix: an item that ends after fewer levels than the other (a
// search key of leading levels) compares below every item whose leading
// levels equal its own, which sets `keysEqual`; a search with such a key
// finds the first item of its prefix.
constexpr uint8_t kNmbCmpPrefix = 0x40;

struct TNmbSortLevel {
  int16_t Column = 0;  // 1-based column number
  int16_t Size = 0;    // key bytes of the level
  int16_t Type = 0;    // column type code
  bool Descending = false;
  bool operator==(const TNmbSortLevel&) const = default;
};

// The forms CalcSpecification renders.
enum TNmbSpecForm {
  sfNames,          // "Name, -Other"
  sfStoredNames,    // "${Name}, -${Other}"
  sfNumbers,        // "1, -3"
  sfStoredNumbers,  // "$1, -$3"
};

class TNmbSortDef {
 public:
  std::vector<TNmbSortLevel> Levels;  // one level for an expression index
  bool Unique = false;
  bool VarSize = false;
  // Expression index: the expression text (without "@" or parentheses), the
  // result's type code and data size, and whether the expression is of the
  // first calculation kind (stored with an "@" prefix from level 5 on).
  bool Calculated = false;
  std::string Expression;
  int16_t ResultType = 0;
  int16_t ResultSize = 0;
  bool FirstCalcKind = false;

  static int MaxLevels(int tableLevel) { return tableLevel < 4 ? kNmbMaxSortLevelsLow : kNmbMaxSortLevels; }
  // Key bytes: the sum of the level sizes (the result size for an expression).
  int KeySize() const;
  int ItemSize() const { return KeySize() + kNmbRecordRefSize; }
  // Whether a level-6 key of this definition is stored by actual string lengths.
  bool HasStringLevel() const;

  // "" when the definition is sound for a table of `tableLevel` (and, with a
  // schema, for its columns), else what is wrong: level count 1..max, column
  // numbers 1..32767 (and within the schema), key sizes possible for the
  // level's type (and within the column), item size at most 32767.
  std::string Check(int tableLevel, const TNmbStoredSchema* schema = nullptr) const;

  // The textual specification. Names need the schema; without one (or for a
  // column number outside it) a level is rendered by its number.
  // An expression is "(" + ["@" when of the first kind and tableLevel > 4] +
  // expression + ")".
  std::string CalcSpecification(const TNmbStoredSchema* schema, TNmbSpecForm form, int tableLevel) const;

  bool operator==(const TNmbSortDef&) const = default;
};

// Parses a textual specification over `schema`: comma-separated column names
// or numbers (also in their stored forms "${Name}" and "$3", and as "{Name}"), each optionally
// preceded by "-" for descending; a text starting with "(" is an expression,
// whose result type and size the caller fills in. Unknown columns and empty
// levels raise code 98, too many levels code 61, an item size above 32767
// code 11. Level sizes are the columns' sizes; VarSize is set at level 6 when
// a level is a String or WideString.
TNmbSortDef NmbParseSortSpecification(std::string_view spec, const TNmbStoredSchema& schema, int tableLevel,
                                      bool unique = false);

// Everything the key rules need about one level, resolved once.
struct TNmbKeyLevel {
  int16_t Type = 0;
  int KeySize = 0;    // bytes of the level in a fixed-size key; the maximum in a variable one
  int ColOffset = 0;  // field offset in the record
  int ColSize = 0;    // field bytes in the record
  bool HasIndicator = false;
  bool Descending = false;
  bool IsString = false;  // String or WideString (length-prefixed)
  bool Wide = false;
  int PrefixWidth = 0;  // length prefix bytes of a string level
  const TNmbCollation* Collation = nullptr;
};

// The compiled key rules of one index definition: building items from record
// images, splitting items into their levels, and comparing items.
// Immutable after construction; safe to share between threads.
class TNmbIndexKeyInfo {
 public:
  // From a definition and the table's columns. REQUIRES: def.Check(level,
  // &schema) is "".
  TNmbIndexKeyInfo(const TNmbSortDef& def, const TNmbStoredSchema& schema, int tableLevel);
  // From a definition alone (an index file read without its table): the
  // indicator of a level is assumed where its size says so (a fixed-width
  // type one byte wider than the type; at levels 4-6 every String or
  // WideString level), strings use the engine's collation.
  // REQUIRES: def.Check(level) is "".
  TNmbIndexKeyInfo(const TNmbSortDef& def, int tableLevel);

  int TableLevel() const { return level_; }
  bool VarSize() const { return var_; }
  int MaxItemSize() const { return max_item_; }
  const std::vector<TNmbKeyLevel>& Levels() const { return levels_; }

  // Writes the item of `record` with reference `ref` into `out` (at least
  // MaxItemSize() bytes) and returns its size. For an expression index
  // `record` is the result field (ResultSize bytes).
  // REQUIRES: record covers every key column.
  size_t BuildItem(std::span<const uint8_t> record, int32_t ref, uint8_t* out) const;
  std::vector<uint8_t> BuildItem(std::span<const uint8_t> record, int32_t ref) const;

  // The bytes of each level of `item` (record reference excluded). Levels
  // beyond the item's end come back empty; nothing is read outside `item`.
  std::vector<std::span<const uint8_t>> SplitLevels(std::span<const uint8_t> item) const;
  // The bytes of `item` up to the end of its first `levels` levels (the
  // record reference included).
  size_t LeadingBytes(std::span<const uint8_t> item, size_t levels) const;
  // The size a well-formed item of this index must have given its contents,
  // or -1 when the contents contradict the definition.
  int CheckItem(std::span<const uint8_t> item) const;

  // <0, 0, >0: level by level, then by record reference (unless `options`
  // holds kNmbCmpKeysOnly). `keysEqual` is set when every level is equal.
  // Never reads outside the two items, whatever they hold.
  // Inline: a search compares once per item it passes, and the common keys
  // go straight to their own comparison.
  int Compare(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t options = 0,
              bool* keysEqual = nullptr) const {
    if (keysEqual) *keysEqual = false;
    if (int32_key_ && a.size() == static_cast<size_t>(max_item_) && b.size() == static_cast<size_t>(max_item_))
      return CompareInt32(a, b, options, keysEqual);
    if (string_key_ && a.size() >= string_head_ && b.size() >= string_head_)
      return CompareString(a, b, options, keysEqual);
    if (!int_levels_.empty() && a.size() >= kNmbRecordRefSize && b.size() >= kNmbRecordRefSize)
      return CompareInts(a, b, options, keysEqual);
    return CompareLevels(a, b, options, keysEqual);
  }
  // Compares one level's bytes (indicator included).
  int CompareLevel(const TNmbKeyLevel& l, std::span<const uint8_t> a, std::span<const uint8_t> b,
                   uint8_t options) const;

  // The level's value as text ("NULL" for a NULL indicator).
  std::string LevelText(const TNmbKeyLevel& l, std::span<const uint8_t> bytes) const;

 private:
  void Finish();
  size_t LevelBytes(const TNmbKeyLevel& l, std::span<const uint8_t> rest) const;
  // Compare for the common key of one signed 32-bit level (Integer, Date,
  // RecordId, Link) when both items have their full size.
  int CompareInt32(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t options, bool* keysEqual) const;

  // Compare for the common string key: one String level of a variable-size
  // key under the engine's collation, when both items reach past the level's
  // length prefix (string_head_ bytes; only damaged items do not).
  int CompareString(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t options, bool* keysEqual) const;

  // Compare for keys of several signed 32-bit levels (Integer, Date,
  // RecordId, Link), each of fixed size.
  int CompareInts(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t options, bool* keysEqual) const;
  // Compare for every other key, level by level.
  int CompareLevels(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t options, bool* keysEqual) const;

  struct TIntLevel {
    size_t ValueAt;  // where the value lies in an item
    long IndAt;      // where the indicator lies, -1 for none
    size_t End;      // the item size up to the end of the level
    bool Descending;
  };
  std::vector<TIntLevel> int_levels_;  // filled when CompareInts applies

  int level_;
  bool int32_key_ = false;   // one signed 32-bit level of fixed size: CompareInt32 applies
  int int32_at_ = 0;         // where its value lies in the item
  bool string_key_ = false;  // CompareString applies
  size_t string_head_ = 0;
  bool var_ = false;
  int max_item_ = 0;
  std::vector<TNmbKeyLevel> levels_;
};

// -1, 0, 1 as a is less than, equal to or greater than b.
template <typename T>
int NmbCmp3(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The two comparisons of integer keys are inline, so that a search's
// comparison compiles into the caller.
inline int TNmbIndexKeyInfo::CompareInt32(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t options,
                                          bool* keysEqual) const {
  const TNmbKeyLevel& l = levels_[0];
  // The rule of CompareLevel: a NULL on either side orders by the indicators
  // alone (level 6 keeps the indicator before the value, levels 4-5 after it).
  const size_t ind = level_ >= 6 ? kNmbRecordRefSize : kNmbRecordRefSize + 4;
  int r;
  if (l.HasIndicator && (a[ind] == kNmbIndicatorNull || b[ind] == kNmbIndicatorNull))
    r = NmbCmp3(a[ind], b[ind]);
  else
    r = NmbCmp3(LoadLE<int32_t>(a.subspan(int32_at_)), LoadLE<int32_t>(b.subspan(int32_at_)));
  if (r != 0) return l.Descending ? -r : r;
  if (keysEqual) *keysEqual = true;
  if (options & kNmbCmpKeysOnly) return 0;
  return NmbCmp3(LoadLE<int32_t>(a), LoadLE<int32_t>(b));
}

inline int TNmbIndexKeyInfo::CompareInts(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t options,
                                         bool* keysEqual) const {
  size_t start = kNmbRecordRefSize;
  for (const TIntLevel& l : int_levels_) {
    const bool endA = a.size() < l.End, endB = b.size() < l.End;
    if (endA || endB) {
      // Only a search key of leading levels ends early, at a level's start;
      // anything else is left to the level-by-level rules.
      if (!(options & kNmbCmpPrefix) || (endA && a.size() != start) || (endB && b.size() != start))
        return CompareLevels(a, b, options, keysEqual);
      if (endA && endB) break;
      if (keysEqual) *keysEqual = true;
      return endA ? -1 : 1;
    }
    start = l.End;
    int r;
    if (l.IndAt >= 0 &&
        (a[static_cast<size_t>(l.IndAt)] == kNmbIndicatorNull || b[static_cast<size_t>(l.IndAt)] == kNmbIndicatorNull))
      r = NmbCmp3(a[static_cast<size_t>(l.IndAt)], b[static_cast<size_t>(l.IndAt)]);
    else
      r = NmbCmp3(LoadLE<int32_t>(a.subspan(l.ValueAt)), LoadLE<int32_t>(b.subspan(l.ValueAt)));
    if (r != 0) return l.Descending ? -r : r;
  }
  if (keysEqual) *keysEqual = true;
  if (options & kNmbCmpKeysOnly) return 0;
  return NmbCmp3(LoadLE<int32_t>(a.first(std::min<size_t>(4, a.size()))),
                 LoadLE<int32_t>(b.first(std::min<size_t>(4, b.size()))));
}

}  // namespace nmb
