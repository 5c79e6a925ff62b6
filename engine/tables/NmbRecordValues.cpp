/*
 * Moves one column of a record image to and from text through the column's data type. Memo and
 * blob columns are routed through the table's blob storage instead of the record bytes, and
 * relation columns have no text in either direction.
 */
#include "NmbRecordValues.h"

#include "NmbDataValue.h"
#include "NmbTypeErrors.h"
#include "NmbTypes.h"

namespace nmb {

bool NmbIsBlobColumn(int columnType) {
  return columnType == nmbMemo || columnType == nmbBlob || columnType == nmbWideMemo;
}

std::optional<std::string> NmbGetFieldText(TNmbBaseTable& table, const uint8_t* record, int c) {
  const TNmbColumnDef& col = table.Schema().Columns.GetColumnDef(c);
  int type = col.GetColumnType();
  // Relation columns read as NULL, and NmbSetFieldText ignores them.
  if (type == nmbRelation) return std::nullopt;
  std::span<const uint8_t> rec(record, static_cast<size_t>(table.GetRecordSize()));
  TNmbDataValue v;
  col.DataType->ReadField(rec, static_cast<size_t>(col.Position), static_cast<size_t>(col.Size), v);
  // A field read is an inline value: NULL is its flag.
  if (v.IsEmpty() || v.NullFlag()) return std::nullopt;
  if (NmbIsBlobColumn(type)) {
    std::string value;
    // ReadBlobValue numbers columns from 1, hence c + 1. A negative result already sits in
    // LastError and is raised without a new message.
    int16_t r = table.ReadBlobValue(record, c + 1, value);
    if (r < 0) throw ENmbEngine::AlreadyRecorded();
    return value;
  }
  return col.DataType->ConvertToString(v);
}

void NmbSetFieldText(TNmbBaseTable& table, uint8_t* record, int c, const std::optional<std::string>& text,
                     TNmbPendingBlobs& blobs) {
  const TNmbColumnDef& col = table.Schema().Columns.GetColumnDef(c);
  int type = col.GetColumnType();
  if (type == nmbRelation) return;
  if (NmbIsBlobColumn(type)) {
    TNmbBlobData b;
    // Nothing is written to the record here. The pending entry carries the 1-based column number
    // and is written with the record by AppendRecord or ReplaceRecord.
    b.FieldNo = c + 1;
    if (text) b.AnsiData = *text;
    blobs.push_back(std::move(b));
    return;
  }
  std::span<uint8_t> rec(record, static_cast<size_t>(table.GetRecordSize()));
  TNmbDataValue v;
  try {
    if (text)
      col.DataType->ConvertFromString(v, std::string_view(*text));
    else
      col.DataType->ConvertFromString(v, std::nullopt);
  } catch (const ENmbConvertError& e) {
    // Conversion failures are raised again as ENmbEngine with the same code and text, so callers
    // catch a single exception type.
    throw ENmbEngine(e.Code(), e.what());
  }
  col.DataType->WriteField(v, rec, static_cast<size_t>(col.Position), static_cast<size_t>(col.Size));
}

}  // namespace nmb
