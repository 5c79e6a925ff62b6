/*
 * Builds a small in-memory table for expression tests and evaluates SQL text against it. The
 * constructor defines nine nullable columns and registers the schema under "A_fispoints" with
 * alias "a". AddRow encodes texts into a fixed-size record and selects that row. EvalExpr and
 * EvalCond parse the text, prepare it against the shared context and evaluate it over the selected
 * row. An engine error they catch comes back as "error CODE".
 */
#include "expr_test_util.h"

#include <gtest/gtest.h>

#include "NmbError.h"
#include "NmbSqlParser.h"

namespace nmb::test {

TExprTable::TExprTable() {
  TNmbLastError err;
  struct TCol {
    const char* Name;
    int Type;
    int32_t Param;
  };
  const TCol cols[] = {{"Name", nmbString, 20},    {"Gender", nmbString, 1}, {"Rank", nmbInt16, 0},
                       {"P", nmbLongInt, 0},       {"Birth", nmbDate, 0},    {"Pts", nmbFloat, 2},
                       {"Nothing", nmbLongInt, 0}, {"W", nmbWideString, 10}, {"Big", nmbInt64, 0}};
  for (const TCol& c : cols)
    EXPECT_EQ(schema.AddColumn(err, c.Name, c.Type, "", "", cdoNullable, c.Param), 0) << err.Get().Msg;
  ctx.AddTable("A_fispoints", "a", schema);
  ctx.Variables = &vars;
}

void TExprTable::AddRow(const std::vector<std::optional<std::string>>& values) {
  // The record starts zero-filled, at the size the schema's column layout needs. Each column is
  // then written at its own Position and Size.
  std::vector<uint8_t> rec(static_cast<size_t>(schema.Columns.RecordSize()), 0);
  for (int i = 0; i < schema.Columns.GetCount(); ++i) {
    const TNmbColumnDef& c = schema.Columns.GetColumnDef(i);
    TNmbDataValue v;
    // Missing trailing texts become NULL. For example, AddRow({"Smith"}) fills Name and leaves the
    // other eight columns NULL.
    c.DataType->ConvertFromString(v,
                                  i < static_cast<int>(values.size()) ? values[static_cast<size_t>(i)] : std::nullopt);
    c.DataType->WriteField(v, rec, static_cast<size_t>(c.Position), static_cast<size_t>(c.Size));
  }
  rows_.push_back(std::move(rec));
  Select(rows_.size() - 1);
}

std::string EvalExpr(TExprTable& t, const std::string& text, TNmbPrepareOptions options) {
  try {
    TSqlParser p;
    p.SetStatementText(text);
    p.InitParsing(nullptr);
    auto e = p.ParseExpression();
    p.ParseEnd();
    auto node = NmbPrepareExpression(*e, t.ctx, options);
    const TNmbDataValue& v = NmbWithEngineErrors([&]() -> const TNmbDataValue& { return node->Calculate(t.ctx); });
    // An empty value and a value the result type calls null both print as "NULL".
    if (v.IsEmpty() || node->DataType()->IsNull(v)) return "NULL";
    return node->DataType()->ConvertToString(v);
  } catch (const ENmbEngine& e) {
    return "error " + std::to_string(e.Code());
  }
}

std::string EvalCond(TExprTable& t, const std::string& text, TNmbPrepareOptions options) {
  try {
    TSqlParser p;
    p.SetStatementText(text);
    auto c = p.ParseCondition(nullptr);
    p.ParseEnd();
    // Conditions are optimized before preparation; expressions are not.
    NmbOptimizeCondition(*c);
    auto node = NmbPrepareCondition(*c, t.ctx, options);
    // Evaluation is three-valued. Any result other than tbvTrue or tbvFalse, which includes a NULL
    // comparison, maps to "unknown".
    switch (NmbWithEngineErrors([&] { return node->Evaluate(t.ctx); })) {
      case tbvTrue:
        return "true";
      case tbvFalse:
        return "false";
      default:
        return "unknown";
    }
  } catch (const ENmbEngine& e) {
    return "error " + std::to_string(e.Code());
  }
}

}  // namespace nmb::test
