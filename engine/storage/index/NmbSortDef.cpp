// Index definitions, key building and item comparison.
#include "NmbSortDef.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "NmbCollation.h"
#include "NmbEndian.h"
#include "NmbError.h"
#include "NmbTypeCharset.h"
#include "NmbTypes.h"

namespace nmb {

namespace {

// Stored width of a fixed-width type without indicator; 0 for strings and
// Time (several widths), -1 for types that cannot be key levels.
int FixedWidth(int type) {
  // Check accepts a fixed-width level whose Size is this width or one more (the extra byte is the
  // NULL indicator), and the key-info constructors infer the indicator the same way: an nmbInt16
  // level of Size 3 has one, of Size 2 none.
  switch (type) {
    case nmbChar:
    case nmbByte:
    case nmbBoolean:
    case nmbEnum:
      return 1;
    case nmbInt16:
      return 2;
    case nmbDate:
    case nmbRecordId:
    case nmbLink:
    case nmbLongInt:
    case nmbMemo:
    case nmbWideMemo:
    case nmbBlob:
      return 4;
    case nmbFloat:
    case nmbInt64:
    case nmbDateTime:
      return 8;
    case nmbGuid:
      return 16;
    case nmbString:
    case nmbWideString:
    case nmbTime:
      return 0;
    default:
      return -1;
  }
}

bool IsStringType(int type) { return type == nmbString || type == nmbWideString; }

// Only 'A'-'Z' are lowered, and bytes of 0x80 and up stay as they are, so the parser matches
// column names case-insensitively for ASCII letters only.
std::string ToLowerAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// Strips spaces and tabs only; other whitespace stays part of the item.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <typename T>
T Load(std::span<const uint8_t> b) {
  // A span shorter than T is zero-padded on the right before the little-endian load, so a level
  // cut off at the item's end reads as if its missing high bytes were 0 (two bytes 01 02 loaded as
  // int32 give 0x0201), and nothing past `b` is read.
  if (b.size() < sizeof(T)) {
    uint8_t tmp[sizeof(T)] = {};
    if (!b.empty()) std::memcpy(tmp, b.data(), b.size());
    return LoadLE<T>(std::span<const uint8_t>(tmp, sizeof(T)));
  }
  return LoadLE<T>(b);
}

template <typename T>
int Cmp(T a, T b) {
  // Built on operator< alone, so for doubles a NaN compares equal to every value.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The engine collation's order for texts whose characters are all ASCII,
// which most keys are: one key per byte, "^" counting as a blank, DEL after
// everything, letters upper-cased unless case-sensitive. No accent can
// decide between such texts. False (and the full comparison is needed) as
// soon as a byte of either text within the common length is not ASCII.
bool CompareEngineAscii(std::span<const uint8_t> a, std::span<const uint8_t> b, bool caseSensitive, int& result) {
  // The key of each ASCII character, case-insensitive and case-sensitive.
  struct TKeys {
    uint32_t Folded[128], Exact[128];
  };
  // Built once, on the first call; a function-local static is initialized thread-safely, so
  // concurrent comparisons may share it.
  static const TKeys kKeys = [] {
    TKeys k{};
    for (uint32_t c = 0; c < 128; ++c) {
      // Because '^' takes the key of ' ', "a^b" and "a b" compare equal on this path: their bytes
      // differ, but their keys do not.
      uint32_t key = c == '^' ? ' ' : c == 127 ? 0x7FFFFFFF : c;
      k.Exact[c] = key;
      k.Folded[c] = c >= 'a' && c <= 'z' ? c - 32 : key;
    }
    return k;
  }();
  const uint32_t* key = caseSensitive ? kKeys.Exact : kKeys.Folded;
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  // Equal runs of eight ASCII bytes are passed over a word at a time.
  for (; i + 8 <= n; i += 8) {
    uint64_t wa, wb;
    std::memcpy(&wa, a.data() + i, 8);
    std::memcpy(&wb, b.data() + i, 8);
    // Two equal words with no high bits set also have equal keys byte by byte, so skipping them
    // cannot change the result.
    if (wa != wb || (wa & 0x8080808080808080ULL)) break;
  }
  for (; i < n; ++i) {
    const uint8_t ca = a[i], cb = b[i];
    // `result` is left untouched here; the caller must then fall back to the collation's full
    // Compare.
    if ((ca | cb) & 0x80) return false;
    // Identical bytes always have identical keys, so the table lookup is skipped for them.
    if (ca == cb) continue;
    const uint32_t ka = key[ca], kb = key[cb];
    if (ka != kb) {
      result = ka < kb ? -1 : 1;
      return true;
    }
  }
  // Equal up to the shorter text: the longer has characters left (at least
  // one key each, whatever they are) and sorts after it.
  result = a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  return true;
}

// The prefix is little-endian; any width other than 1 is read as two bytes.
int ReadPrefix(const uint8_t* p, int width) { return width == 1 ? p[0] : (p[0] | (p[1] << 8)); }
void WritePrefix(uint8_t* p, int width, int v) {
  p[0] = static_cast<uint8_t>(v);
  if (width == 2) p[1] = static_cast<uint8_t>(v >> 8);
}

// Lowers `len` characters (bytes or UTF-16 units) starting at `chars` to at
// most `fit`, never cutting inside a character.
int CutAtBoundary(const uint8_t* chars, int len, int fit, bool wide) {
  // Only shortens: a length already within `fit` comes back unchanged, so chars[n] below is always
  // inside the `len` characters.
  if (len <= fit) return len;
  int n = fit;
  if (wide) {
    if (n > 0) {
      uint16_t last = static_cast<uint16_t>(chars[2 * (n - 1)] | (chars[2 * (n - 1) + 1] << 8));
      // A high surrogate as the last kept unit would lose its partner, so it is dropped too,
      // leaving fit - 1 units.
      if (last >= 0xD800 && last <= 0xDBFF) --n;
    }
  } else {
    while (n > 0 && (chars[n] & 0xC0) == 0x80) --n;
  }
  return n;
}

}  // namespace

// ---- TNmbSortDef ----

int TNmbSortDef::KeySize() const {
  int n = 0;
  for (const TNmbSortLevel& l : Levels) n += l.Size;
  return n;
}

bool TNmbSortDef::HasStringLevel() const {
  return std::any_of(Levels.begin(), Levels.end(), [](const TNmbSortLevel& l) { return IsStringType(l.Type); });
}

std::string TNmbSortDef::Check(int tableLevel, const TNmbStoredSchema* schema) const {
  // The checks run in order, and only the first problem found is reported.
  if (tableLevel < 1 || tableLevel > 6) return "table level " + std::to_string(tableLevel);
  if (Levels.empty()) return "no levels";
  if (Calculated && Levels.size() != 1) return "an expression index has one level";
  if (static_cast<int>(Levels.size()) > MaxLevels(tableLevel))
    return std::to_string(Levels.size()) + " levels (at most " + std::to_string(MaxLevels(tableLevel)) + ")";
  // A variable-size key needs both level 6 and at least one String or WideString level.
  if (VarSize && (tableLevel < 6 || !HasStringLevel())) return "variable-size key without a string level at level 6";
  // The sum starts at the record reference, so the limit below applies to the whole item, not just
  // the key.
  int64_t sum = kNmbRecordRefSize;
  for (size_t i = 0; i < Levels.size(); ++i) {
    const TNmbSortLevel& l = Levels[i];
    std::string at = "level " + std::to_string(i + 1) + ": ";
    int w = FixedWidth(l.Type);
    if (w < 0) return at + "type code " + std::to_string(l.Type) + " cannot be indexed";
    if (l.Size <= 0) return at + "key size " + std::to_string(l.Size);
    if (w > 0 && l.Size != w && l.Size != w + 1) return at + "key size does not fit the type";
    // Time accepts 2, 4 or 8 bytes, or one more for an indicator; this is why the constructors
    // read an odd Time size as having one.
    if (l.Type == nmbTime && l.Size != 2 && l.Size != 3 && l.Size != 4 && l.Size != 5 && l.Size != 8 && l.Size != 9)
      return at + "key size does not fit the type";
    if (l.Type == nmbString && l.Size < 2) return at + "key size does not fit the type";
    if (l.Type == nmbWideString && l.Size < 3) return at + "key size does not fit the type";
    if (Calculated) {
      // The level must mirror the result fields: column 0 with the same type and size. The parser
      // leaves these at 0, so its expression definitions pass only once the caller has set both.
      if (l.Column != 0 || l.Type != ResultType || l.Size != ResultSize) return at + "expression result";
    } else {
      if (l.Column < 1) return at + "column " + std::to_string(l.Column);
      if (schema) {
        if (l.Column > static_cast<int>(schema->Columns.size())) return at + "column " + std::to_string(l.Column);
        const TNmbStoredColumn& c = schema->Columns[l.Column - 1];
        if (c.Type != l.Type) return at + "type differs from the column's";
        // A string level may be shorter than its column (a prefix key); every other type must take
        // the whole column.
        if (l.Size > c.Size || (!IsStringType(l.Type) && l.Size != c.Size))
          return at + "key size differs from the column's";
      }
    }
    sum += l.Size;
  }
  if (sum > kNmbMaxIndexItemSize) return "item size " + std::to_string(sum) + " exceeds 32767";
  return "";
}

std::string TNmbSortDef::CalcSpecification(const TNmbStoredSchema* schema, TNmbSpecForm form, int tableLevel) const {
  // For example, FirstCalcKind with expression "A+B" gives "(@A+B)" at level 5 and "(A+B)" at
  // level 4.
  if (Calculated) return "(" + std::string(FirstCalcKind && tableLevel > 4 ? "@" : "") + Expression + ")";
  std::string out;
  for (size_t i = 0; i < Levels.size(); ++i) {
    const TNmbSortLevel& l = Levels[i];
    if (i) out += ", ";
    if (l.Descending) out += "-";
    // A name form falls back to the number when there is no schema or the column is outside it; a
    // stored form then still gets "$", so a descending column 3 without a schema renders as "-$3".
    bool named = (form == sfNames || form == sfStoredNames) && schema && l.Column >= 1 &&
                 l.Column <= static_cast<int>(schema->Columns.size());
    if (named) {
      const std::string& name = schema->Columns[l.Column - 1].Name;
      out += form == sfStoredNames ? "${" + name + "}" : name;
    } else {
      if (form == sfStoredNames || form == sfStoredNumbers) out += "$";
      out += std::to_string(l.Column);
    }
  }
  return out;
}

TNmbSortDef NmbParseSortSpecification(std::string_view spec, const TNmbStoredSchema& schema, int tableLevel,
                                      bool unique) {
  TNmbSortDef def;
  def.Unique = unique;
  std::string full(spec);
  // Every syntax error reports code 98 with the whole spec as given, untrimmed.
  auto invalid = [&]() { return ENmbEngine::Fmt(98, {full}); };
  std::string_view text = Trim(spec);
  // The parentheses must enclose the whole trimmed text. An expression returns early without
  // Check, with result type and size still 0.
  if (!text.empty() && text.front() == '(') {
    if (text.size() < 2 || text.back() != ')') throw invalid();
    std::string_view e = Trim(text.substr(1, text.size() - 2));
    if (!e.empty() && e.front() == '@') {
      def.FirstCalcKind = true;
      e.remove_prefix(1);
    }
    if (Trim(e).empty()) throw invalid();
    def.Calculated = true;
    def.Expression = std::string(Trim(e));
    // A placeholder level (column 0, size 0, type 0) for the caller to complete.
    def.Levels.push_back({0, 0, 0, false});
    return def;
  }
  size_t start = 0;
  // `<=` lets a trailing comma yield one more, empty item, which then throws; an empty spec throws
  // the same way.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = Trim(text.substr(start, comma - start));
    start = comma + 1;
    TNmbSortLevel l;
    if (!item.empty() && item.front() == '-') {
      l.Descending = true;
      // Trimming after the "-" accepts "- Name" as well as "-Name".
      item = Trim(item.substr(1));
    }
    if (item.empty()) throw invalid();
    bool stored = false;
    if (item.size() >= 3 && item.substr(0, 2) == "${" && item.back() == '}') {
      item = item.substr(2, item.size() - 3);
      // A braced item is always looked up as a name, even if it is all digits: "{3}" looks for a
      // column named "3".
      stored = true;
    } else if (item.size() >= 3 && item.front() == '{' && item.back() == '}') {
      // "{Name}": the form CREATE INDEX and AutoInc indications give.
      item = item.substr(1, item.size() - 2);
      stored = true;
    } else if (item.front() == '$') {
      // "$" must be followed by digits only; the number is then parsed below like a bare number.
      item.remove_prefix(1);
      if (item.empty() || !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw invalid();
    }
    int col = 0;
    bool digits = !stored && std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      // from_chars reports an overflowing number as an error, so it also ends as code 98.
      auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), col);
      if (ec != std::errc() || col < 1 || col > static_cast<int>(schema.Columns.size())) throw invalid();
    } else {
      std::string want = ToLowerAscii(item);
      // The first column whose ASCII-lowered name matches is taken.
      for (size_t i = 0; i < schema.Columns.size() && col == 0; ++i)
        if (ToLowerAscii(schema.Columns[i].Name) == want) col = static_cast<int>(i + 1);
      if (col == 0) throw invalid();
    }
    const TNmbStoredColumn& c = schema.Columns[col - 1];
    l.Column = static_cast<int16_t>(col);
    // A parsed level always covers the whole column; shorter string levels come only from
    // definitions built elsewhere.
    l.Size = c.Size;
    l.Type = c.Type;
    def.Levels.push_back(l);
    // Checked after each level, so code 61 is raised as soon as the count passes the limit, before
    // later items are read.
    if (static_cast<int>(def.Levels.size()) > TNmbSortDef::MaxLevels(tableLevel)) throw ENmbEngine::Fmt(61, {});
    if (comma == text.size()) break;
  }
  def.VarSize = tableLevel >= 6 && def.HasStringLevel();
  // Checked before Check, so an oversized item is reported as code 11, not 98. ItemSize counts
  // full level sizes even for a variable-size key.
  if (def.ItemSize() > kNmbMaxIndexItemSize) throw ENmbEngine::Fmt(11, {full});
  std::string why = def.Check(tableLevel, &schema);
  if (!why.empty()) throw invalid();
  return def;
}

// ---- TNmbIndexKeyInfo ----

TNmbIndexKeyInfo::TNmbIndexKeyInfo(const TNmbSortDef& def, const TNmbStoredSchema& schema, int tableLevel)
    : level_(tableLevel) {
  // The table's collation is the default for every level; a column with its own collation
  // overrides it below.
  const TNmbCollation* tableColl = TNmbCollation::Get(schema.Collation);
  int offset = 0;
  for (const TNmbSortLevel& s : def.Levels) {
    TNmbKeyLevel l;
    l.Type = s.Type;
    l.KeySize = s.Size;
    l.Descending = s.Descending;
    l.Collation = tableColl;
    if (def.Calculated) {
      // `offset` stays 0: an expression index has a single level, which starts the result field.
      l.ColOffset = offset;
      l.ColSize = s.Size;
      int w = FixedWidth(s.Type);
      l.HasIndicator = w > 0 ? s.Size == w + 1 : (s.Type == nmbTime ? (s.Size & 1) : tableLevel >= 4);
    } else {
      const TNmbStoredColumn& c = schema.Columns.at(s.Column - 1);
      l.ColOffset = schema.ColumnOffset(s.Column - 1);
      l.ColSize = c.Size;
      // The indicator comes from the column's options, not from the level size.
      l.HasIndicator = (c.Options & kNmbColNullByte) != 0;
      if (!c.Collation.empty()) l.Collation = TNmbCollation::Get(c.Collation);
    }
    levels_.push_back(l);
  }
  // Both are needed; the second constructor applies the same rule.
  var_ = def.VarSize && def.HasStringLevel();
  Finish();
}

TNmbIndexKeyInfo::TNmbIndexKeyInfo(const TNmbSortDef& def, int tableLevel) : level_(tableLevel) {
  int offset = 0;
  for (const TNmbSortLevel& s : def.Levels) {
    TNmbKeyLevel l;
    l.Type = s.Type;
    l.KeySize = s.Size;
    l.ColSize = s.Size;
    // Levels are laid end to end in definition order, so `record` is read as the concatenated
    // level fields. ColSize equals KeySize, so no level is shortened.
    l.ColOffset = offset;
    offset += s.Size;
    l.Descending = s.Descending;
    l.Collation = TNmbCollation::Engine();
    int w = FixedWidth(s.Type);
    // An indicator is inferred: for a fixed-width type when Size is one byte over its width, for
    // Time when Size is odd, and for a string when the table level is at least 4.
    l.HasIndicator = w > 0 ? s.Size == w + 1 : (s.Type == nmbTime ? (s.Size & 1) != 0 : tableLevel >= 4);
    levels_.push_back(l);
  }
  var_ = def.VarSize && def.HasStringLevel();
  Finish();
}

void TNmbIndexKeyInfo::Finish() {
  max_item_ = kNmbRecordRefSize;
  for (TNmbKeyLevel& l : levels_) {
    l.IsString = IsStringType(l.Type);
    l.Wide = l.Type == nmbWideString;
    if (l.IsString) {
      // Content excludes the indicator. A narrow string whose content fits kNmbStringShortFieldMax
      // gets a one-byte length prefix, else two.
      int content = l.ColSize - (l.HasIndicator ? 1 : 0);
      l.PrefixWidth = l.Wide ? kNmbWideCountWidth : (content <= kNmbStringShortFieldMax ? 1 : 2);
    }
    max_item_ += l.KeySize;
  }
  // The CompareInts path applies only if every level is a 32-bit integer type of 4 bytes (5 with
  // an indicator); any other level empties the list and stops.
  if (levels_.size() > 1 && level_ >= 4) {
    size_t at = kNmbRecordRefSize;
    for (const TNmbKeyLevel& l : levels_) {
      const bool int32 = l.Type == nmbLongInt || l.Type == nmbDate || l.Type == nmbRecordId || l.Type == nmbLink;
      if (!int32 || l.KeySize != 4 + (l.HasIndicator ? 1 : 0)) {
        int_levels_.clear();
        break;
      }
      // Level 6 keeps the indicator before the value, levels 4-5 after it.
      TIntLevel il;
      // Example at level 6: a first level with an indicator has it at byte 4 and its value at 5..8
      // (End 9); a second without one has its value at 9..12 (End 13). At levels 4-5 the first
      // level's value is at 4 and its indicator at 8.
      il.ValueAt = at + (l.HasIndicator && level_ >= 6 ? 1 : 0);
      il.IndAt = !l.HasIndicator ? -1 : static_cast<long>(level_ >= 6 ? at : at + 4);
      il.End = at + static_cast<size_t>(l.KeySize);
      il.Descending = l.Descending;
      int_levels_.push_back(il);
      at = il.End;
    }
  }
  if (levels_.size() == 1 && level_ >= 4) {
    const TNmbKeyLevel& l = levels_[0];
    const bool int32 = l.Type == nmbLongInt || l.Type == nmbDate || l.Type == nmbRecordId || l.Type == nmbLink;
    if (int32 && l.KeySize == 4 + (l.HasIndicator ? 1 : 0)) {
      int32_key_ = true;
      int32_at_ = kNmbRecordRefSize + (l.HasIndicator && level_ >= 6 ? 1 : 0);
    }
    // Only a variable-size narrow String under the engine collation takes CompareString. Variable
    // size implies level 6, where the indicator comes first.
    string_key_ = var_ && l.Type == nmbString && l.Collation && l.Collation->IsEngine();
    // Computed for any single level, but read only when string_key_ is set. At level 6 with an
    // indicator and a one-byte prefix it is 4 + 1 + 1 = 6.
    string_head_ = kNmbRecordRefSize + (l.HasIndicator ? 1 : 0) + size_t(l.PrefixWidth);
  }
}

size_t TNmbIndexKeyInfo::BuildItem(std::span<const uint8_t> record, int32_t ref, uint8_t* out) const {
  // The record reference is stored little-endian in the first 4 bytes of every item.
  StoreLE<int32_t>(std::span<uint8_t>(out, 4), ref);
  uint8_t* dst = out + kNmbRecordRefSize;
  for (const TNmbKeyLevel& l : levels_) {
    const uint8_t* field = record.data() + l.ColOffset;
    int ind = l.HasIndicator ? 1 : 0;
    int cw = l.Wide ? 2 : 1;
    if (!l.IsString) {
      std::memcpy(dst, field, l.KeySize);
      // Below level 4 the trailing indicator byte is zeroed, so equal values give identical item
      // bytes whatever the record's indicator holds.
      if (level_ < 4 && ind) dst[l.KeySize - 1] = 0;
      dst += l.KeySize;
      continue;
    }
    // Where the indicator and the prefix lie in the record's field.
    int fieldInd = level_ >= 6 ? 0 : l.ColSize - 1;
    int fieldPrefix = level_ >= 6 ? ind : 0;
    // `capacity` counts the characters the field can hold, `fit` those the key can hold. A String
    // column of 22 bytes at level 6, with an indicator and a one-byte prefix, gives capacity 20; a
    // key size of 11 gives fit 9.
    int capacity = (l.ColSize - ind - l.PrefixWidth) / cw;
    int fit = std::min(capacity, (l.KeySize - ind - l.PrefixWidth) / cw);
    // Clamping to capacity keeps a damaged prefix from reading past the field.
    int len = std::clamp(ReadPrefix(field + fieldPrefix, l.PrefixWidth), 0, std::max(capacity, 0));
    const uint8_t* chars = field + fieldPrefix + l.PrefixWidth;
    // The variable form writes indicator, prefix and only `len` characters: "abc" becomes 5 bytes
    // [ind][3]'a''b''c'. A NULL keeps its indicator with length 0.
    if (var_) {
      uint8_t indicator = ind ? field[fieldInd] : kNmbIndicatorPresent;
      if (indicator == kNmbIndicatorNull) len = 0;
      len = CutAtBoundary(chars, len, fit, l.Wide);
      if (ind) *dst++ = indicator;
      WritePrefix(dst, l.PrefixWidth, len);
      dst += l.PrefixWidth;
      std::memcpy(dst, chars, static_cast<size_t>(len) * cw);
      dst += static_cast<size_t>(len) * cw;
      continue;
    }
    // A full-size level copies the whole field, unused bytes past the length included, so those
    // bytes are part of the item.
    if (l.KeySize >= l.ColSize) {
      std::memcpy(dst, field, l.ColSize);
      if (level_ < 4 && ind) dst[l.ColSize - 1] = 0;
      dst += l.ColSize;
      continue;
    }
    // A shortened level: a prefix of the field with the length lowered.
    len = CutAtBoundary(chars, len, fit, l.Wide);
    if (level_ >= 6) {
      std::memcpy(dst, field, l.KeySize);
      WritePrefix(dst + ind, l.PrefixWidth, len);
    } else {
      std::memcpy(dst, field, l.KeySize - ind);
      // Below level 6 the field's indicator lies past the copied bytes, so the key's last byte
      // receives it at levels 4-5 and is zeroed below 4.
      if (ind) dst[l.KeySize - 1] = level_ >= 4 ? field[fieldInd] : 0;
      WritePrefix(dst, l.PrefixWidth, len);
    }
    dst += l.KeySize;
  }
  // A fixed-size key always writes max_item_ bytes; a variable one writes at most that.
  return static_cast<size_t>(dst - out);
}

std::vector<uint8_t> TNmbIndexKeyInfo::BuildItem(std::span<const uint8_t> record, int32_t ref) const {
  std::vector<uint8_t> out(max_item_);
  // The buffer is sized for the largest item, then shrunk to the bytes written.
  out.resize(BuildItem(record, ref, out.data()));
  return out;
}

size_t TNmbIndexKeyInfo::LevelBytes(const TNmbKeyLevel& l, std::span<const uint8_t> rest) const {
  // Every result is capped at the bytes left, so splitting and comparing never leave the item.
  if (!var_ || !l.IsString) return std::min<size_t>(l.KeySize, rest.size());
  size_t head = (l.HasIndicator ? 1 : 0) + l.PrefixWidth;
  if (rest.size() < head) return rest.size();
  // Variable string level: indicator and prefix, then `len` characters of 1 or 2 bytes each.
  size_t len = ReadPrefix(rest.data() + head - l.PrefixWidth, l.PrefixWidth);
  return std::min(rest.size(), head + len * (l.Wide ? 2 : 1));
}

std::vector<std::span<const uint8_t>> TNmbIndexKeyInfo::SplitLevels(std::span<const uint8_t> item) const {
  std::vector<std::span<const uint8_t>> out;
  // An item of 4 bytes or fewer has no key bytes, so every level splits as empty.
  std::span<const uint8_t> rest = item.size() > 4 ? item.subspan(4) : std::span<const uint8_t>();
  for (const TNmbKeyLevel& l : levels_) {
    size_t n = LevelBytes(l, rest);
    out.push_back(rest.first(n));
    rest = rest.subspan(n);
  }
  return out;
}

size_t TNmbIndexKeyInfo::LeadingBytes(std::span<const uint8_t> item, size_t levels) const {
  std::span<const uint8_t> rest = item.size() > 4 ? item.subspan(4) : std::span<const uint8_t>();
  for (size_t i = 0; i < levels && i < levels_.size(); ++i) rest = rest.subspan(LevelBytes(levels_[i], rest));
  // Counts from the item's start, so the 4 reference bytes are included; `levels` beyond the level
  // count is capped.
  return item.size() - rest.size();
}

int TNmbIndexKeyInfo::CheckItem(std::span<const uint8_t> item) const {
  // A fixed-size key is well formed only at exactly max_item_ bytes.
  if (!var_) return item.size() == static_cast<size_t>(max_item_) ? max_item_ : -1;
  size_t pos = kNmbRecordRefSize;
  for (const TNmbKeyLevel& l : levels_) {
    if (!l.IsString) {
      pos += l.KeySize;
      continue;
    }
    size_t head = (l.HasIndicator ? 1 : 0) + l.PrefixWidth;
    if (item.size() < pos + head) return -1;
    int len = ReadPrefix(item.data() + pos + head - l.PrefixWidth, l.PrefixWidth);
    int cw = l.Wide ? 2 : 1;
    // A stored length may not exceed what the level's key size leaves after its head: KeySize 11
    // with a 2-byte head allows at most 9 narrow characters.
    if (len > (l.KeySize - static_cast<int>(head)) / cw) return -1;
    pos += head + static_cast<size_t>(len) * cw;
  }
  // The walk must end exactly at the item's end; missing or trailing bytes both give -1.
  return pos == item.size() ? static_cast<int>(pos) : -1;
}

int TNmbIndexKeyInfo::CompareLevel(const TNmbKeyLevel& l, std::span<const uint8_t> a, std::span<const uint8_t> b,
                                   uint8_t options) const {
  if (l.HasIndicator) {
    if (level_ >= 6) {
      uint8_t ia = a.empty() ? 0 : a[0], ib = b.empty() ? 0 : b[0];
      // A NULL on either side orders by the indicator bytes alone, so two NULLs are equal and the
      // values are not read; an empty side counts as indicator 0.
      if (ia == kNmbIndicatorNull || ib == kNmbIndicatorNull) return Cmp(ia, ib);
      a = a.subspan(1);
      b = b.subspan(1);
    } else {
      uint8_t ia = a.empty() ? 0 : a.back(), ib = b.empty() ? 0 : b.back();
      // Only levels 4-5 honour the trailing NULL indicator; below level 4 the byte is just
      // dropped.
      if (level_ >= 4 && (ia == kNmbIndicatorNull || ib == kNmbIndicatorNull)) return Cmp(ia, ib);
      if (!a.empty()) a = a.first(a.size() - 1);
      if (!b.empty()) b = b.first(b.size() - 1);
    }
  }
  switch (l.Type) {
    case nmbChar:
    case nmbByte:
    case nmbBoolean:
    case nmbEnum:
      return Cmp(Load<uint8_t>(a), Load<uint8_t>(b));
    case nmbInt16:
      return Cmp(Load<int16_t>(a), Load<int16_t>(b));
    case nmbFloat:
      return Cmp(Load<double>(a), Load<double>(b));
    case nmbDate:
    case nmbRecordId:
    case nmbLink:
    case nmbLongInt:
      return Cmp(Load<int32_t>(a), Load<int32_t>(b));
    case nmbTime:
      // The width follows a's size after the indicator is removed: Time sizes 2, 4 and 8 map to a
      // 16-, 32- and 64-bit compare.
      if (a.size() < 4) return Cmp(Load<int16_t>(a), Load<int16_t>(b));
      if (a.size() < 8) return Cmp(Load<int32_t>(a), Load<int32_t>(b));
      return Cmp(Load<int64_t>(a), Load<int64_t>(b));
    case nmbDateTime: {
      // Compared as two signed 32-bit halves, first 4 bytes first; a missing second half reads as
      // 0.
      if (int r = Cmp(Load<int32_t>(a), Load<int32_t>(b))) return r;
      return Cmp(Load<int32_t>(a.size() > 4 ? a.subspan(4) : a.subspan(a.size())),
                 Load<int32_t>(b.size() > 4 ? b.subspan(4) : b.subspan(b.size())));
    }
    case nmbInt64:
      return Cmp(Load<int64_t>(a), Load<int64_t>(b));
    case nmbGuid: {
      uint8_t ga[16] = {}, gb[16] = {};
      if (!a.empty()) std::memcpy(ga, a.data(), std::min<size_t>(16, a.size()));
      if (!b.empty()) std::memcpy(gb, b.data(), std::min<size_t>(16, b.size()));
      std::span<const uint8_t> sa(ga, 16), sb(gb, 16);
      // The GUID is ordered by its first 32-bit field, then three 16-bit fields at 4, 6 and 8,
      // then bytes 15 down to 10; short spans are zero-padded.
      if (int r = Cmp(LoadLE<uint32_t>(sa), LoadLE<uint32_t>(sb))) return r;
      if (int r = Cmp(LoadLE<uint16_t>(sa.subspan(4)), LoadLE<uint16_t>(sb.subspan(4)))) return r;
      if (int r = Cmp(LoadLE<uint16_t>(sa.subspan(6)), LoadLE<uint16_t>(sb.subspan(6)))) return r;
      if (int r = Cmp(LoadLE<uint16_t>(sa.subspan(8)), LoadLE<uint16_t>(sb.subspan(8)))) return r;
      for (int i = 15; i >= 10; --i)
        if (int r = Cmp(ga[i], gb[i])) return r;
      return 0;
    }
    case nmbString:
    case nmbWideString: {
      auto content = [&](std::span<const uint8_t> f) -> std::span<const uint8_t> {
        if (f.size() < static_cast<size_t>(l.PrefixWidth)) return {};
        size_t len = static_cast<size_t>(ReadPrefix(f.data(), l.PrefixWidth)) * (l.Wide ? 2 : 1);
        f = f.subspan(l.PrefixWidth);
        // The stored count is capped at the bytes present, rounded down to whole UTF-16 units for
        // a wide level.
        return f.first(std::min(len, f.size() & (l.Wide ? ~size_t(1) : ~size_t(0))));
      };
      std::span<const uint8_t> ca = content(a), cb = content(b);
      // Only the string-option bits of `options` reach the collation.
      uint8_t extra = options & kNmbCmpStringOptions;
      if (!l.Wide && l.Collation->IsEngine()) {
        int r = 0;
        if (CompareEngineAscii(ca, cb, (l.Collation->Options() | extra) & tcsCaseSensitive, r)) return r;
      }
      if (!l.Wide)
        return l.Collation->Compare(std::string_view(reinterpret_cast<const char*>(ca.data()), ca.size()),
                                    std::string_view(reinterpret_cast<const char*>(cb.data()), cb.size()), extra);
      // The units are copied into char16_t buffers instead of being read in place, so item bytes
      // need no alignment.
      std::u16string wa(ca.size() / 2, u'\0'), wb(cb.size() / 2, u'\0');
      std::memcpy(wa.data(), ca.data(), wa.size() * 2);
      std::memcpy(wb.data(), cb.data(), wb.size() * 2);
      return l.Collation->Compare(std::u16string_view(wa), std::u16string_view(wb), extra);
    }
    default:
      // Any other type leaves the level equal, and the next level or the record reference decides.
      return 0;
  }
}

int TNmbIndexKeyInfo::CompareString(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t options,
                                    bool* keysEqual) const {
  // The rules of LevelBytes and CompareLevel for this one level: indicator
  // (a NULL on either side orders by the indicators alone), length prefix,
  // then at most as many characters as the item holds.
  const TNmbKeyLevel& l = levels_[0];
  const size_t ind = l.HasIndicator ? 1 : 0, head = string_head_;
  int r;
  // Compare only calls this when both items reach string_head_ bytes, so the indicator and prefix
  // reads stay inside them.
  const uint8_t ia = ind ? a[kNmbRecordRefSize] : kNmbIndicatorPresent;
  const uint8_t ib = ind ? b[kNmbRecordRefSize] : kNmbIndicatorPresent;
  if (ia == kNmbIndicatorNull || ib == kNmbIndicatorNull) {
    r = Cmp(ia, ib);
  } else {
    // The stored length is capped at the bytes after the head, so a damaged prefix cannot read
    // past the item.
    const size_t la = std::min<size_t>(ReadPrefix(a.data() + head - l.PrefixWidth, l.PrefixWidth), a.size() - head);
    const size_t lb = std::min<size_t>(ReadPrefix(b.data() + head - l.PrefixWidth, l.PrefixWidth), b.size() - head);
    std::span<const uint8_t> ca(a.data() + head, la), cb(b.data() + head, lb);
    const uint8_t extra = options & kNmbCmpStringOptions;
    if (!CompareEngineAscii(ca, cb, (l.Collation->Options() | extra) & tcsCaseSensitive, r))
      r = l.Collation->Compare(std::string_view(reinterpret_cast<const char*>(ca.data()), ca.size()),
                               std::string_view(reinterpret_cast<const char*>(cb.data()), cb.size()), extra);
  }
  // Descending inverts only the key result; the record-reference tiebreak below always runs
  // ascending.
  if (r != 0) return l.Descending ? -r : r;
  if (keysEqual) *keysEqual = true;
  if (options & kNmbCmpKeysOnly) return 0;
  return Cmp(LoadLE<int32_t>(a), LoadLE<int32_t>(b));
}

int TNmbIndexKeyInfo::CompareLevels(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t options,
                                    bool* keysEqual) const {
  std::span<const uint8_t> ra = a.size() > 4 ? a.subspan(4) : std::span<const uint8_t>();
  std::span<const uint8_t> rb = b.size() > 4 ? b.subspan(4) : std::span<const uint8_t>();
  for (const TNmbKeyLevel& l : levels_) {
    // With kNmbCmpPrefix, a side with no bytes left at a level's start is a search key that has
    // ended. Both ended means its leading levels matched; one ended sorts it first, whatever the
    // level's direction.
    if ((options & kNmbCmpPrefix) && (ra.empty() || rb.empty())) {
      if (ra.empty() && rb.empty()) break;
      if (keysEqual) *keysEqual = true;
      return ra.empty() ? -1 : 1;
    }
    size_t na = LevelBytes(l, ra), nb = LevelBytes(l, rb);
    int r = CompareLevel(l, ra.first(na), rb.first(nb), options);
    if (r != 0) return l.Descending ? -r : r;
    ra = ra.subspan(na);
    rb = rb.subspan(nb);
  }
  if (keysEqual) *keysEqual = true;
  if (options & kNmbCmpKeysOnly) return 0;
  // Items shorter than 4 bytes compare their reference as zero-padded.
  return Cmp(Load<int32_t>(a.first(std::min<size_t>(4, a.size()))),
             Load<int32_t>(b.first(std::min<size_t>(4, b.size()))));
}

std::string TNmbIndexKeyInfo::LevelText(const TNmbKeyLevel& l, std::span<const uint8_t> bytes) const {
  std::span<const uint8_t> v = bytes;
  if (l.HasIndicator) {
    // With an indicator, empty bytes read as NULL.
    if (v.empty()) return "NULL";
    if (level_ >= 6) {
      if (v[0] == kNmbIndicatorNull) return "NULL";
      v = v.subspan(1);
    } else {
      // Below level 4 the trailing byte is dropped without being read as NULL.
      if (level_ >= 4 && v.back() == kNmbIndicatorNull) return "NULL";
      v = v.first(v.size() - 1);
    }
  }
  switch (l.Type) {
    case nmbChar:
      return std::string(1, static_cast<char>(Load<uint8_t>(v)));
    case nmbByte:
    case nmbEnum:
      return std::to_string(Load<uint8_t>(v));
    case nmbBoolean:
      return Load<uint8_t>(v) ? "True" : "False";
    case nmbInt16:
      return std::to_string(Load<int16_t>(v));
    case nmbRecordId:
    case nmbLink:
    case nmbLongInt:
      return std::to_string(Load<int32_t>(v));
    case nmbInt64:
      return std::to_string(Load<int64_t>(v));
    case nmbFloat: {
      char buf[64];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, Load<double>(v));
      // to_chars gives the shortest text that reads back as the same double; if it fails, the
      // result is an empty string.
      return std::string(buf, ec == std::errc() ? p : buf);
    }
    case nmbString:
    case nmbWideString: {
      // Bytes too short to hold the prefix give an empty text.
      if (v.size() < static_cast<size_t>(l.PrefixWidth)) return "";
      size_t len = static_cast<size_t>(ReadPrefix(v.data(), l.PrefixWidth)) * (l.Wide ? 2 : 1);
      v = v.subspan(l.PrefixWidth);
      v = v.first(std::min(len, v.size()));
      if (!l.Wide) return std::string(reinterpret_cast<const char*>(v.data()), v.size());
      std::u16string w(v.size() / 2, u'\0');
      std::memcpy(w.data(), v.data(), w.size() * 2);
      // A wide string is returned converted to UTF-8.
      return NmbUtf16ToUtf8(w);
    }
    default:
      break;
  }
  // Dates, times and GUIDs through their type objects; anything they refuse in hex.
  try {
    const TNmbDataType* t = TNmbDataType::GetDataType(l.Type, false, level_);
    // Used only when the type's data size equals the bytes left; any exception from the type
    // object falls through to hex.
    if (t && t->GetDataSize() == static_cast<int64_t>(v.size())) {
      TNmbDataValue val;
      t->ReadField(v, val);
      return t->ConvertToString(val);
    }
  } catch (const std::exception&) {
  }
  static const char* hex = "0123456789ABCDEF";
  std::string s = "0x";
  // Uppercase hex, two digits per byte: bytes 1F A0 give "0x1FA0".
  for (uint8_t c : v) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

}  // namespace nmb
