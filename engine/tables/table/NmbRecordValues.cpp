#include "NmbRecordValues.h"

#include "NmbDataValue.h"
#include "NmbTypeCharset.h"
#include "NmbTypeErrors.h"
#include "NmbTypes.h"

namespace nmb {

namespace {

bool IsTextColumn(int type) {
  return type == nmbChar || type == nmbString || type == nmbMemo || type == nmbWideString || type == nmbWideMemo;
}

}  // namespace

bool NmbIsBlobColumn(int columnType) {
  return columnType == nmbMemo || columnType == nmbBlob || columnType == nmbWideMemo;
}

std::string NmbValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) NmbUtf8Append(out, NmbUtf8Next(text, pos));
  return out;
}

void NmbCheckMemoText(const std::string& columnName, std::string_view text) {
  // A memo's text ends at its first byte 0 or 26: a value holding one would
  // be cut where it stands.
  for (char ch : text)
    if (ch == '\0' || ch == '\x1a')
      throw ENmbEngine::Fmt(135, {"Memo column \"" + columnName + "\" cannot hold the character code " +
                                  std::to_string(static_cast<int>(ch)) + " (a memo text ends at it)"});
}

std::optional<std::string> NmbGetFieldText(TNmbBaseTable& table, const uint8_t* record, int c) {
  const TNmbColumnDef& col = table.Schema().Columns.GetColumnDef(c);
  int type = col.GetColumnType();
  if (type == nmbRelation) return std::nullopt;
  std::span<const uint8_t> rec(record, static_cast<size_t>(table.GetRecordSize()));
  TNmbDataValue v;
  col.DataType->ReadField(rec, static_cast<size_t>(col.Position), static_cast<size_t>(col.Size), v);
  // A field read is an inline value: NULL is its flag.
  if (v.IsEmpty() || v.NullFlag()) return std::nullopt;
  if (NmbIsBlobColumn(type)) {
    std::string value;
    int16_t r = table.ReadBlobValue(record, c + 1, value);
    if (r < 0) throw ENmbEngine::AlreadyRecorded();
    if (type == nmbWideMemo) {
      // Stored as UTF-16LE code units; an odd last byte has no code unit.
      std::u16string wide(value.size() / 2, u'\0');
      for (size_t i = 0; i < wide.size(); ++i)
        wide[i] =
            static_cast<char16_t>(static_cast<uint8_t>(value[2 * i]) | static_cast<uint8_t>(value[2 * i + 1]) << 8);
      return NmbUtf16ToUtf8(wide);
    }
    // A blob value begins with its 2-byte format code, which is not part of
    // the bytes the value was given as.
    if (type == nmbBlob && value.size() >= 2) value.erase(0, 2);
    return value;
  }
  return col.DataType->ConvertToString(v);
}

void NmbSetFieldText(TNmbBaseTable& table, uint8_t* record, int c, const std::optional<std::string>& text,
                     TNmbPendingBlobs& blobs) {
  const TNmbColumnDef& col = table.Schema().Columns.GetColumnDef(c);
  int type = col.GetColumnType();
  if (type == nmbRelation) return;
  // Text is UTF-8; a byte that starts no valid sequence is taken as its
  // Windows-1252 character, as the SQL text of a statement is.
  std::optional<std::string> valid;
  if (text) valid = IsTextColumn(type) ? NmbValidUtf8(*text) : *text;
  if (NmbIsBlobColumn(type)) {
    // The bytes stored are those an SQL INSERT of the same value stores.
    TNmbBlobData b;
    b.FieldNo = c + 1;
    if (type == nmbWideMemo) {
      b.IsWide = true;
      if (valid) b.WideData = NmbUtf8ToUtf16(*valid);
    } else if (type == nmbBlob) {
      if (valid && !valid->empty()) {
        auto* bt = dynamic_cast<const TNmbBinaryType*>(col.DataType);
        uint16_t format = static_cast<uint16_t>(bt ? bt->BlobFormat() : 0);
        b.AnsiData.assign(1, static_cast<char>(format & 0xFF));
        b.AnsiData.push_back(static_cast<char>(format >> 8));
        b.AnsiData += *valid;
      }
    } else if (valid) {
      NmbCheckMemoText(col.Name, *valid);
      b.AnsiData = *valid;
    }
    blobs.push_back(std::move(b));
    return;
  }
  std::span<uint8_t> rec(record, static_cast<size_t>(table.GetRecordSize()));
  TNmbDataValue v;
  try {
    if (valid)
      col.DataType->ConvertFromString(v, std::string_view(*valid));
    else
      col.DataType->ConvertFromString(v, std::nullopt);
  } catch (const ENmbConvertError& e) {
    throw ENmbEngine(e.Code(), e.what());
  }
  col.DataType->WriteField(v, rec, static_cast<size_t>(col.Position), static_cast<size_t>(col.Size));
}

}  // namespace nmb
