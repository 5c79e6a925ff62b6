// Reading the keys, check constraints and foreign keys of a table's stored
// schema, in the order and form both header kinds keep them (the schema
// block of levels 5-6 and the level-4 header); only the form of a text
// differs, which the caller's `text` reads.
#pragma once

#include <cstdint>

#include "NmbSchemaBlock.h"

namespace nmb {

// TReader: U8(), I16(), Fail(why) and Failed, as the header readers have
// them; TText: std::string(const char* what), reading one text.
template <typename TReader, typename TText>
void NmbReadSchemaItems(TReader& r, TText&& text, TNmbStoredSchema& s) {
  int16_t n = r.I16();
  if (n < 0) r.Fail("key count negative");
  for (int16_t i = 0; i < n && !r.Failed; ++i) {
    TNmbStoredKey k;
    k.IsPrimary = r.U8() != 0;
    k.Name = text("key name");
    k.Columns = text("key columns");
    s.Keys.push_back(std::move(k));
  }
  n = r.I16();
  if (n < 0) r.Fail("check count negative");
  for (int16_t i = 0; i < n && !r.Failed; ++i) {
    TNmbStoredCheck c;
    c.Name = text("check name");
    c.Condition = text("check condition");
    text("check");
    s.Checks.push_back(std::move(c));
  }
  n = r.I16();
  if (n < 0) r.Fail("foreign key count negative");
  for (int16_t i = 0; i < n && !r.Failed; ++i) {
    TNmbStoredForeignKey f;
    f.Name = text("foreign key name");
    f.Columns = text("foreign key columns");
    f.ParentTable = text("parent table");
    f.ParentColumns = text("parent columns");
    f.UpdateAction = r.U8();
    f.DeleteAction = r.U8();
    if (f.UpdateAction > 3 || f.DeleteAction > 3) r.Fail("referential action outside 0 to 3");
    s.ForeignKeys.push_back(std::move(f));
  }
}

}  // namespace nmb
