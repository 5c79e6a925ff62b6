// Feeds arbitrary text to the SQL parser's three entry points, in both
// parameter modes, and prints every tree it accepts. Every condition and
// expression that parses is then prepared and evaluated over each row of a
// small in-memory table (with NULLs, limits and non-ASCII texts), with its
// aggregates accumulated over the rows and subqueries answered by a fixed
// column. Any outcome but a tree, a value or an engine error is a failure,
// and so is an error without an engine code (code 0 would be recorded as
// "no error").
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>

#include "NmbDefinitions.h"
#include "NmbExpression.h"
#include "NmbSqlParser.h"
#include "NmbSqlTreePrinter.h"

namespace {

void CheckCode(const nmb::ENmbEngine& e) {
  if (e.Code() <= 0) std::abort();
}

// The table the expressions run over: three rows of every common type.
struct TFuzzTable {
  nmb::TNmbTableSchema Schema{6};
  std::vector<std::vector<uint8_t>> Rows;
  TFuzzTable() {
    using namespace nmb;
    TNmbLastError err;
    Schema.AddColumn(err, "Name", nmbString, "", "", cdoNullable, 10);
    Schema.AddColumn(err, "Rank", nmbInt16, "", "", cdoNullable, 0);
    Schema.AddColumn(err, "Big", nmbInt64, "", "", cdoNullable, 0);
    Schema.AddColumn(err, "Pts", nmbFloat, "", "", cdoNullable, 2);
    Schema.AddColumn(err, "Born", nmbDate, "", "", cdoNullable, 0);
    Schema.AddColumn(err, "W", nmbWideString, "", "", cdoNullable, 5);
    Schema.AddColumn(err, "T", nmbTime, "", "", cdoNullable, 4);
    const char* values[][7] = {{"Müller", "12", "9223372036854775807", "30.5", "15.03.2001", "Wide", "12:30"},
                               {"", "-32768", "-9223372036854775808", "-1e300", "01.01.0001", "ŝ", "00:00"},
                               {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
    for (auto& row : values) {
      std::vector<uint8_t> rec(static_cast<size_t>(Schema.Columns.RecordSize()), 0);
      for (int c = 0; c < Schema.Columns.GetCount(); ++c) {
        const TNmbColumnDef& d = Schema.Columns.GetColumnDef(c);
        TNmbDataValue v;
        d.DataType->ConvertFromString(v, row[c] ? std::optional<std::string_view>(row[c]) : std::nullopt);
        d.DataType->WriteField(v, rec, static_cast<size_t>(d.Position), static_cast<size_t>(d.Size));
      }
      Rows.push_back(std::move(rec));
    }
  }
};

class TFixedColumn : public nmb::TNmbSubQueryValues {
 public:
  const nmb::TNmbDataType* ColumnType() const override {
    return nmb::TNmbDataType::GetDataType(nmb::nmbLongInt, true, 6);
  }
  void Open(nmb::TNmbExprContext&) override { pos_ = 0; }
  bool Next(nmb::TNmbDataValue& v) override {
    if (pos_ >= 3) return false;
    if (pos_ == 1)
      ColumnType()->SetNull(v);
    else
      ColumnType()->SetInteger(v, pos_ * 7);
    ++pos_;
    return true;
  }

 private:
  int pos_ = 0;
};

// Prepares `node` (a condition or an expression) and evaluates it on every
// row; engine errors are an accepted outcome.
template <typename TTree>
void Run(const TTree& tree, nmb::TNmbPrepareOptions options) {
  using namespace nmb;
  static TFuzzTable table;
  TNmbSqlVariableList vars;
  TNmbExprContext ctx;
  ctx.AddTable("A_fispoints", "a", table.Schema);
  ctx.Variables = &vars;
  ctx.SubQueries = [](const TNmbSqlQuery&, TNmbExprContext&) { return std::make_unique<TFixedColumn>(); };
  try {
    std::unique_ptr<TNmbExprItem> item;
    if constexpr (std::is_same_v<TTree, TNmbSearchCondition>) {
      auto copy = tree.Clone();
      NmbOptimizeCondition(*copy);
      item = NmbPrepareCondition(*copy, ctx, options);
    } else {
      item = NmbPrepareExpression(tree, ctx, options);
    }
    NmbResetAggregations(*item);
    for (auto& row : table.Rows) {
      ctx.SetRecord(0, row.data());
      try {
        NmbCalcAggregations(*item, ctx);
      } catch (const ENmbEngine& e) {
        CheckCode(e);
      }
    }
    for (auto& row : table.Rows) {
      ctx.SetRecord(0, row.data());
      try {
        if (auto* c = dynamic_cast<TNmbCondNode*>(item.get())) {
          if (c->Evaluate(ctx) > tbvUnknown) std::abort();
        } else {
          auto* e = static_cast<TNmbExprNode*>(item.get());
          const TNmbDataValue& v = e->Calculate(ctx);
          if (!v.IsEmpty() && !e->DataType()->IsNull(v)) {
            std::string text = e->DataType()->ConvertToString(v);
            if (e->DataType()->ColumnType() == nmbFloat && !std::isfinite(e->DataType()->GetDouble(v))) std::abort();
          }
        }
      } catch (const ENmbEngine& e) {
        CheckCode(e);
      }
    }
  } catch (const ENmbEngine& e) {
    CheckCode(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nmb;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (bool odbc : {false, true}) {
    TSqlParser p;
    p.FIsOdbcCompatible = odbc;
    p.SetStatementText(text);
    try {
      for (auto c = p.ParseFirstStatement(nullptr); c; c = p.ParseNextStatement(nullptr)) NmbSqlPrintCommand(*c);
    } catch (const ESqlParser& e) {
      CheckCode(e);
    }
    try {
      auto c = p.ParseCondition(nullptr);
      NmbSqlPrintCondition(*c);
      if (!odbc) Run(*c, size > 0 ? static_cast<TNmbPrepareOptions>(data[0] & tpoUseJokers) : 0);
    } catch (const ESqlParser& e) {
      CheckCode(e);
    }
    try {
      p.InitParsing(nullptr);
      auto e = p.ParseExpression();
      p.ParseEnd();
      NmbSqlPrintExpression(*e);
      if (!odbc) Run(*e, 0);
    } catch (const ESqlParser& e) {
      CheckCode(e);
    }
  }
  return 0;
}
