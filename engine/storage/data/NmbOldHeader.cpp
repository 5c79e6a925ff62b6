/*
 * Parses the header of a level 2 to 4 heap data file into a TNmbOldHeader. NmbReadOldHeader walks
 * a TOldReader cursor through the fields in file order: magic and level, counts, index names,
 * column descriptors, password, check string, enumeration items, expressions, value ranges,
 * level-4 schema items and the record-id counter. The cursor keeps only its first fault and then
 * yields zeros, so the parser tests Failed only at chosen points. Faults become sfCorrupt, except
 * a stored password (sfPassword) and a mismatched check string (sfCredentials). `out` is assigned
 * only after every check has passed.
 */
#include "NmbOldHeader.h"

#include <algorithm>

#include "NmbDataFileFormat.h"
#include "NmbEndian.h"
#include "NmbOldHeaderFormat.h"
#include "NmbSchemaItems.h"
#include "NmbTypeCharset.h"
#include "NmbTypeCodes.h"
#include "NmbTypeLayout.h"

namespace nmb {

namespace {

// A cursor over the file that reads as it goes. A read past the end of the
// file sets `Failed` and yields 0 or "", so a parse runs to its end and then
// reports the first fault.
class TOldReader {
 public:
  // Only a reference to the read function is kept, so the TNmbReadAt passed in must outlive the
  // reader.
  TOldReader(const TNmbReadAt& read, int64_t size) : read_(read), size_(size) {}
  bool Failed = false;
  std::string Why;
  int64_t Pos = 0;

  uint8_t U8() { return Get<uint8_t>("byte"); }
  int16_t I16() { return Get<int16_t>("int16"); }
  int32_t I32() { return Get<int32_t>("int32"); }
  // `n` bytes, or empty after a failure.
  std::vector<uint8_t> Bytes(int64_t n, const char* what) {
    if (Failed) return {};
    // Written as n > size_ - Pos so that Pos + n cannot overflow. With size 100, Pos 98 and n 4, 4
    // > 2 fails, so read_ is never asked for bytes past the file end.
    if (n < 0 || n > size_ - Pos) {
      Fail(std::string(what) + " beyond the end of the file");
      return {};
    }
    std::vector<uint8_t> b(static_cast<size_t>(n));
    if (n > 0) read_(Pos, b.data(), static_cast<int>(n));
    Pos += n;
    return b;
  }
  // A short string in a slot of `field` bytes holding at most `maxChars`.
  std::string Short(int field, int maxChars, const char* what) {
    std::vector<uint8_t> b = Bytes(field, what);
    if (Failed) return {};
    // b[0] is the length byte and must fit both the character limit and the field - 1 bytes after
    // it. An index slot of 45 bytes with at most 44 characters accepts a length byte of up to 44.
    // After a failure Bytes returns empty, and the Failed test above keeps b[0] from being read.
    if (b[0] > maxChars || b[0] > field - 1) {
      Fail(std::string(what) + " longer than " + std::to_string(maxChars));
      return {};
    }
    return std::string(reinterpret_cast<const char*>(b.data() + 1), b[0]);
  }
  // An int16 length and that many ANSI bytes.
  std::string Ansi(const char* what) {
    int16_t n = I16();
    // The negative-length message is recorded first; Bytes would also fail on the negative size,
    // but Fail keeps only the first reason.
    if (!Failed && n < 0) Fail(std::string("negative length of ") + what);
    std::vector<uint8_t> b = Bytes(n, what);
    return std::string(b.begin(), b.end());
  }
  // An int16 count and that many UTF-16LE characters.
  std::u16string Wide(const char* what) {
    int16_t n = I16();
    if (!Failed && n < 0) Fail(std::string("negative length of ") + what);
    // The count is widened before doubling, and each character is built low byte first.
    std::vector<uint8_t> b = Bytes(int64_t{n} * 2, what);
    std::u16string w(b.size() / 2, u'\0');
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    return w;
  }
  void Fail(std::string why) {
    if (!Failed) Why = std::move(why);
    Failed = true;
  }

 private:
  template <typename T>
  T Get(const char* what) {
    std::vector<uint8_t> b = Bytes(sizeof(T), what);
    // After a failure the empty vector is not decoded; 0 is returned instead.
    return Failed ? T{0} : LoadLE<T>(b);
  }
  const TNmbReadAt& read_;
  int64_t size_;
};

// Columns of these three types carry an int16 parameter (scale, precision or item count) after the
// level-4 descriptor.
bool HasParameter(int type) { return type == nmbFloat || type == nmbTime || type == nmbEnum; }

}  // namespace

TNmbSchemaFault NmbReadOldHeader(const TNmbReadAt& read, int64_t fileSize, TNmbOldHeader& out, std::string* detail) {
  auto fail = [&](TNmbSchemaFault f, const std::string& why) {
    if (detail) *detail = why;
    return f;
  };
  TOldReader r(read, fileSize);
  TNmbOldHeader h;
  TNmbStoredSchema& s = h.Schema;
  std::vector<uint8_t> magic = r.Bytes(4, "magic");
  if (!r.Failed && LoadLE<uint32_t>(magic) != kNmbDataMagic) r.Fail("magic");
  h.Level = r.I16();
  if (!r.Failed && (h.Level < 2 || h.Level > 4)) r.Fail("level outside 2 to 4");
  // Returns here because the rest of the layout depends on the level, which must be known to be
  // valid.
  if (r.Failed) return fail(sfCorrupt, r.Why);
  if (h.Level >= 3) s.Collation = r.Short(kNmbOldCollationField, kNmbOldCollationField - 1, "collation name");
  h.RecordCount = r.I32();
  s.RecordSize = r.I16();
  // Bit 15 of the column count is masked off before the range check.
  const int columns = r.I16() & 0x7FFF;
  s.Capacity = h.Level >= 4 ? r.I32() : kNmbOldDefaultCapacity;
  if (!r.Failed && h.RecordCount < 0) r.Fail("record count negative");
  if (!r.Failed && (columns < 1 || columns > kNmbMaxDataColumns)) r.Fail("column count outside 1 to 1000");

  // Every slot is read even beyond `names`, because the file holds all of them. Names past the
  // count get their length checked but are dropped.
  const int slots = h.Level >= 4 ? kNmbIndexNameSlots : kNmbIndexNameSlotsOld;
  const int16_t names = r.I16();
  if (!r.Failed && (names < 0 || names > slots)) r.Fail("index-name count outside 0 to " + std::to_string(slots));
  for (int i = 0; i < slots && !r.Failed; ++i) {
    std::string name = r.Short(kNmbOldIndexSlotSize, kNmbIndexNameMaxChars, "index name");
    if (i >= names) continue;
    // An index name becomes part of a file name: one that could reach
    // outside the table's folder is damage, not a name.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos)
      r.Fail("index name " + std::to_string(i + 1));
    h.IndexNames.push_back(std::move(name));
  }

  // Columns below level 6 carry no collation of their own; the table's
  // three-letter language name is kept as the table's collation, and the
  // columns compare with the engine's collation.
  std::vector<int> enumCounts;  // per column, the item count of an Enum column
  for (int i = 0; i < columns && !r.Failed; ++i) {
    TNmbStoredColumn c;
    int16_t parameter = 0;
    if (h.Level >= 4) {
      c.Name = r.Ansi("column name");
      // Sizes are stored as size - 1, at both descriptor forms.
      c.Size = static_cast<int16_t>(r.I16() + 1);
      c.Type = r.U8();
      // Bit 7 is the level-4 mark and is cleared from the options kept.
      c.Options = static_cast<uint32_t>(r.I32()) & ~kNmbOldOptionMark;
      if (c.Type == nmbLink || c.Type == nmbRelation) c.LinkedTable = r.Ansi("linked table");
      if (HasParameter(c.Type)) parameter = r.I16();
    } else {
      const int nameField = h.Level == 2 ? kNmbOldNameFieldLevel2 : kNmbOldNameFieldLevel3;
      const int descriptor = h.Level == 2 ? kNmbOldDescriptorLevel2 : kNmbOldDescriptorLevel3;
      // The start is kept to skip the rest of the fixed descriptor. At level 2, 32 + 1 + 2 + 4 + 2
      // = 41 bytes are read, so 5 zero bytes are skipped to reach 46.
      const int64_t start = r.Pos;
      c.Name = r.Short(nameField, nameField - 1, "column name");
      c.Type = r.U8();
      c.Size = static_cast<int16_t>(r.I16() + 1);
      c.Options = static_cast<uint32_t>(r.I32());
      parameter = r.I16();
      r.Bytes(descriptor - (r.Pos - start), "column descriptor");
      // Link and Relation columns exist only from level 4, because the older descriptor has no
      // linked-table field.
      if (c.Type == nmbLink || c.Type == nmbRelation) r.Fail("link column below level 4");
    }
    if (r.Failed) break;
    if (c.Name.empty()) r.Fail("column " + std::to_string(i + 1) + " without a name");
    switch (c.Type) {
      case nmbFloat:
        if (parameter < 0 || parameter > 255) r.Fail("scale outside 0 to 255");
        c.Scale = static_cast<uint8_t>(parameter);
        break;
      case nmbTime:
        if (parameter < 0 || parameter > 255) r.Fail("precision outside 0 to 255");
        c.Precision = static_cast<uint8_t>(parameter);
        break;
      case nmbEnum:
        if (parameter < 1 || parameter > 255) r.Fail("enumeration item count outside 1 to 255");
        break;
      case nmbString: {
        // The field is the length prefix (1 byte up to the short maximum, 2
        // above it) and the characters; a size between the two forms fails
        // the size check below.
        const int value = c.Size - ((c.Options & kNmbColNullByte) ? 1 : 0);
        // The null byte, when present, is taken off first. A field value within the short maximum
        // loses 1 byte to the length prefix; a larger value loses 2.
        c.MaxLength = static_cast<int16_t>(value <= kNmbStringShortFieldMax ? value - 1 : value - 2);
        break;
      }
      case nmbWideString:
        // The wide string field holds the count and optional null byte; the rest is 2 bytes per
        // character.
        c.MaxLength = static_cast<int16_t>((c.Size - kNmbWideCountWidth - ((c.Options & kNmbColNullByte) ? 1 : 0)) / 2);
        break;
      default:
        break;
    }
    // Item counts are kept per column because the item names come only after the password and
    // check string.
    enumCounts.push_back(c.Type == nmbEnum ? parameter : 0);
    s.Columns.push_back(std::move(c));
  }
  if (r.Failed) return fail(sfCorrupt, r.Why);

  std::string password = r.Short(kNmbOldPasswordField, kNmbOldPasswordChars, "password");
  if (r.Failed) return fail(sfCorrupt, r.Why);
  // A stored password stops the parse; the fields after it are not read.
  if (!password.empty()) return fail(sfPassword, "password stored");
  if (h.Level >= 4) {
    std::u16string check = r.Wide("check string");
    if (r.Failed) return fail(sfCorrupt, r.Why);
    // Characters 8 and 32 of the check string must equal the record size and the column count read
    // earlier.
    if (check.size() != kNmbOldCheckChars || check[kNmbOldCheckRecordSizeAt] != static_cast<char16_t>(s.RecordSize) ||
        check[kNmbOldCheckColumnCountAt] != static_cast<char16_t>(columns))
      return fail(sfCredentials, "check string");
  }

  for (size_t i = 0; i < s.Columns.size() && !r.Failed; ++i) {
    std::string items;
    for (int k = 0; k < enumCounts[i] && !r.Failed; ++k) {
      std::string item = r.Short(kNmbOldEnumItemField, kNmbOldEnumItemField - 1, "enumeration item");
      // Items are joined with commas, so an empty item or one containing a comma would not split
      // back correctly.
      if (item.empty() || item.find(',') != std::string::npos)
        r.Fail("enumeration item of column " + std::to_string(i + 1));
      items += (k ? "," : "") + item;
    }
    s.Columns[i].EnumItems = std::move(items);
  }

  const int16_t expressions = r.I16();
  // There can be at most one expression per column; the duplicate test below enforces it.
  if (!r.Failed && (expressions < 0 || expressions > columns)) r.Fail("expression count outside 0 to the column count");
  for (int i = 0; i < expressions && !r.Failed; ++i) {
    const int16_t column = r.I16();
    std::string text = h.Level >= 4 ? NmbUtf16ToUtf8(r.Wide("expression"))
                                    : r.Short(kNmbOldExpressionField, kNmbOldExpressionField - 1, "expression");
    if (r.Failed) break;
    // Column numbers start at 1. A second expression for the same column fails the parse.
    if (column < 1 || column > columns || !s.Columns[static_cast<size_t>(column - 1)].Computed.empty())
      r.Fail("expression for column " + std::to_string(column));
    else
      s.Columns[static_cast<size_t>(column - 1)].Computed = std::move(text);
  }
  const int16_t ranges = r.I16();
  if (!r.Failed && ranges < 0) r.Fail("value-range count negative");
  // Value ranges are skipped unread. A negative count has already failed, so Bytes returns at
  // once.
  r.Bytes(int64_t{ranges} * kNmbOldValueRangeEntry, "value ranges");

  if (h.Level >= 4)
    NmbReadSchemaItems(
        r, [&](const char* what) { return r.Ansi(what); }, s);
  // A RecordId column decides whether a 50-byte index definition and the next-id counter follow.
  h.HasRecordId =
      std::any_of(s.Columns.begin(), s.Columns.end(), [](const TNmbStoredColumn& c) { return c.Type == nmbRecordId; });
  if (h.HasRecordId) {
    r.Bytes(kNmbOldRecordIdIndexDef, "record-id index definition");
    h.NextRecordId = r.I32();
    if (!r.Failed && h.NextRecordId < 0) r.Fail("next record id negative");
  }
  if (r.Failed) return fail(sfCorrupt, r.Why);

  std::string why = NmbCheckStoredSchema(s, h.Level);
  if (!why.empty()) return fail(sfCorrupt, why);
  // With at most 1000 int16 sizes the int sum cannot overflow.
  int sum = 0;
  for (const auto& c : s.Columns) sum += c.Size;
  if (sum != s.RecordSize) return fail(sfCorrupt, "column sizes do not add up to the record size");
  // The records start where parsing stopped.
  h.FirstRecord = r.Pos;
  // The product is computed in int64 and compared with the bytes left after the header.
  if (int64_t{h.RecordCount} * s.RecordSize > fileSize - h.FirstRecord)
    return fail(sfCorrupt, "records beyond the end of the file");
  out = std::move(h);
  return sfNone;
}

}  // namespace nmb
