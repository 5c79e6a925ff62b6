/*
 * Parses, prepares and evaluates SQL conditions and calculations, and plugs them into the table
 * layer as its compiler and evaluator. Each object parses its source once. Prepare then binds the
 * tree to a context, whose current records Evaluate and Calculate read. EvaluateForTable and
 * PrepareForTable keep a private one-table context, which is rebuilt when the table or its schema
 * object changes. TSqlCompiler parses at compile time, and TSqlTableEvaluator runs check
 * constraints and computed columns against a raw record buffer once NmbInstallSqlExpressions has
 * installed both.
 */
#include "NmbSqlCondition.h"

#include <mutex>

#include "NmbBaseTable.h"
#include "NmbServices.h"
#include "NmbSqlParser.h"

namespace nmb {

// ---------------------------------------------------------------- context

int TNmbExprContext::AddBaseTable(TNmbBaseTable& table, std::string alias) {
  // The blob reader captures `table` by reference, so the table must outlive the context; column
  // nodes pass it a 1-based column number.
  int no = AddTable(table.Name(), std::move(alias), table.Schema(),
                    [&table](const uint8_t* record, int columnNo, std::string& value) {
                      return table.ReadBlobValue(record, columnNo, value);
                    });
  // Kept so EvaluateForTable and PrepareForTable can tell whether their cached context still
  // belongs to this table.
  FTables[static_cast<size_t>(no)].BaseTable = &table;
  return no;
}

namespace {

// Parser failures become engine error 25, carrying the parser's message.
[[noreturn]] void SyntaxError(const ESqlParser& e) { throw ENmbEngine::Fmt(25, {std::string(e.what())}); }

// Also true for an empty text, so an empty or whitespace-only condition leaves FTree null.
bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

// ---------------------------------------------------------------- conditions

void TNmbSqlCondition::Parse(TNmbPrepareOptions options) {
  // FParsed, not FTree, marks completion because a blank source leaves FTree null; options given
  // on later calls are ignored once parsed.
  if (FParsed) return;
  if (!Blank(FSource)) {
    TSqlParser p;
    p.FAllowLocalFormats = (options & tpoLocalFormats) != 0;
    p.SetStatementText(FSource);
    try {
      FTree = p.ParseCondition(nullptr);
      p.ParseEnd();
    } catch (const ESqlParser& e) {
      SyntaxError(e);
    }
    // The NULL-safe rewrite must happen here, before NmbPrepareCondition sees the tree.
    NmbOptimizeCondition(*FTree);
  }
  FParsed = true;
}

void TNmbSqlCondition::Prepare(TNmbExprContext& ctx, TNmbPrepareOptions options) {
  Parse(options);
  // Prepared into a local first: if NmbPrepareCondition throws, FRoot and FContext keep their
  // previous values.
  std::unique_ptr<TNmbCondNode> root;
  if (FTree) root = NmbPrepareCondition(*FTree, ctx, options);
  FRoot = std::move(root);
  FContext = &ctx;
}

void TNmbSqlCondition::Unprepare() {
  FRoot.reset();
  FContext = nullptr;
  FOwnContext.reset();
  FPreparedSchema = nullptr;
}

// A condition without a tree (blank source) accepts every record.
TNmbTruth TNmbSqlCondition::Evaluate() { return FRoot ? FRoot->Evaluate(*FContext) : tbvTrue; }

uint64_t TNmbSqlCondition::UsedTables() { return FRoot ? FRoot->UsedTables() : 0; }

// Replaces only table `tableNo`'s current record; other tables keep theirs.
TNmbTruth TNmbSqlCondition::Evaluate(int tableNo, const uint8_t* record) {
  FContext->SetRecord(tableNo, record);
  return Evaluate();
}

int TNmbSqlCondition::FindBestIndexAndBounds(int tableNo, TNmbBaseTable& table, TNmbIndexBounds& bounds) {
  if (!FRoot) return -1;
  return NmbFindBestIndexAndBounds(*FRoot, *FContext, tableNo, table, bounds);
}

TNmbTruth TNmbSqlCondition::EvaluateForTable(TNmbBaseTable& table, const uint8_t* record) {
  if (!FOwnContext || FPreparedSchema != &table.Schema() || FOwnContext->Table(0).BaseTable != &table) {
    // Clears FRoot before FOwnContext, so no prepared node outlives the context it was bound to.
    Unprepare();
    auto ctx = std::make_unique<TNmbExprContext>();
    ctx->Level = table.Level();
    ctx->AddBaseTable(table);
    // If preparing throws, `ctx` is freed on unwinding and the object stays unprepared.
    Prepare(*ctx);
    FOwnContext = std::move(ctx);
    FContext = FOwnContext.get();
    FPreparedSchema = &table.Schema();
  }
  // The private context holds only table 0.
  return Evaluate(0, record);
}

// ---------------------------------------------------------------- calculations

void TNmbSqlCalculation::Parse() {
  if (FTree) return;
  TSqlParser p;
  p.SetStatementText(FSource);
  try {
    p.InitParsing(nullptr);
    FTree = p.ParseExpression();
    p.ParseEnd();
  } catch (const ESqlParser& e) {
    SyntaxError(e);
  }
}

void TNmbSqlCalculation::Prepare(TNmbExprContext& ctx, TNmbPrepareOptions options, TNmbSqlVariableList* variables) {
  Parse();
  // `variables` replaces the context's list only while parameters are bound; the original is
  // restored on success and on failure.
  TNmbSqlVariableList* saved = ctx.Variables;
  if (variables) ctx.Variables = variables;
  try {
    FRoot = NmbPrepareExpression(*FTree, ctx, options);
  } catch (...) {
    ctx.Variables = saved;
    throw;
  }
  ctx.Variables = saved;
  FContext = &ctx;
}

void TNmbSqlCalculation::Unprepare() {
  FRoot.reset();
  FContext = nullptr;
  FOwnContext.reset();
  FPreparedSchema = nullptr;
}

void TNmbSqlCalculation::Calculate(TNmbDataValue& result) {
  const TNmbDataValue& v = FRoot->Calculate(*FContext);
  // An empty holder means the expression produced no value at all, which is distinct from NULL.
  if (v.IsEmpty()) throw ENmbEngine::Fmt(161, {});
  result.InitValue();
  NmbWithEngineErrors([&] {
    if (FForced && FForced != FRoot->DataType())
      TNmbDataType::Convert(v, FRoot->DataType(), result, FForced);
    else
      FRoot->DataType()->CopyTo(v, result);
  });
}

void TNmbSqlCalculation::Calculate(int tableNo, const uint8_t* record, TNmbDataValue& result) {
  FContext->SetRecord(tableNo, record);
  Calculate(result);
}

void TNmbSqlCalculation::PrepareForTable(TNmbBaseTable& table) {
  // Same reuse test as EvaluateForTable; prepared with no options and with the context's own
  // variables.
  if (FOwnContext && FPreparedSchema == &table.Schema() && FOwnContext->Table(0).BaseTable == &table) return;
  Unprepare();
  auto ctx = std::make_unique<TNmbExprContext>();
  ctx->Level = table.Level();
  ctx->AddBaseTable(table);
  Prepare(*ctx);
  FOwnContext = std::move(ctx);
  FContext = FOwnContext.get();
  FPreparedSchema = &table.Schema();
}

// ---------------------------------------------------------------- installation

namespace {

class TSqlCompiler : public TNmbExpressionCompiler {
 public:
  // Parsing now makes a syntax error surface at compile time as code 25; preparation waits for
  // first use.
  std::unique_ptr<TNmbCompiledExpression> Compile(const std::string& source, bool condition) override {
    if (condition) {
      auto c = std::make_unique<TNmbSqlCondition>(source);
      c->Parse();
      return c;
    }
    auto c = std::make_unique<TNmbSqlCalculation>(source);
    c->Parse();
    return c;
  }
};

// Maps a column's calculation purpose to the bit in the caller's `purposes` mask; any other
// purpose maps to 0, so that column never runs.
int PurposeBit(TNmbCalcPurpose p) {
  switch (p) {
    case tcpInitialization:
      return kNmbCalcInitialization;
    case tcpAppending:
      return kNmbCalcAppending;
    case tcpUpdating:
      return kNmbCalcUpdating;
    default:
      return 0;
  }
}

template <typename T>
T& CompiledAs(TNmbCalculation& calc) {
  // Prepares the table-layer calculation so Compiled() holds an object; one that is not of type T
  // raises not-supported.
  calc.Prepare();
  auto* c = dynamic_cast<T*>(calc.Compiled());
  if (!c) throw ENmbEngine::Fmt(nmbErrNotSupported, {"expression \"" + calc.Source + "\""});
  return *c;
}

// Check constraints and calculations of stored tables.
//
// A record passes a check only when its condition is true: unknown (a NULL
// inside) refuses it like false, as the table layer defines checks.
class TSqlTableEvaluator : public TNmbTableEvaluator {
 public:
  bool EvaluateCheck(TNmbBaseTable& table, int checkNo, const uint8_t* record) override {
    TNmbCheckDef& def = table.Schema().Checks.GetNamedDef(checkNo);
    if (!def.Condition) return true;
    if (!def.Condition->Prepared()) def.Condition->IsCondition = true;
    auto& cond = CompiledAs<TNmbSqlCondition>(*def.Condition);
    return cond.EvaluateForTable(table, record) == tbvTrue;
  }

  int16_t Calculate(TNmbBaseTable& table, uint8_t* record, int purposes) override {
    try {
      return Run(table, record, purposes);
    } catch (const ENmbEngine& e) {
      // Errors are recorded as the services' last error, and its result is returned instead of
      // thrown; Run returns 0 on success.
      return table.Services().LastError.SetLastError(e);
    } catch (const ENmbConvertError& e) {
      return table.Services().LastError.SetLastError(ENmbEngine(e.Code(), e.what()));
    }
  }

 private:
  static int16_t Run(TNmbBaseTable& table, uint8_t* record, int purposes) {
    TNmbTableSchema& schema = table.Schema();
    std::vector<int> cols;
    for (int i = 0; i < schema.Columns.GetCount(); ++i) {
      TNmbColumnDef& c = schema.Columns.GetColumnDef(i);
      if (c.Calculation && (PurposeBit(c.CalculationPurposes()) & purposes)) cols.push_back(i);
    }
    if (cols.empty()) return 0;
    const size_t size = static_cast<size_t>(table.GetRecordSize());
    std::span<uint8_t> rec(record, size);
    std::vector<TNmbSqlCalculation*> calcs;
    for (int i : cols) {
      TNmbColumnDef& c = schema.Columns.GetColumnDef(i);
      auto& calc = CompiledAs<TNmbSqlCalculation>(*c.Calculation);
      calc.PrepareForTable(table);
      // Every selected column is checked before any is written, so a type mismatch or a memo or
      // blob target leaves the record untouched.
      if (!TNmbDataType::CanConvert(calc.ResultType(), c.DataType))
        throw ENmbEngine::Fmt(nmbErrTypeMismatch, {calc.ResultType()->SqlName() + "->" + c.DataType->SqlName()});
      int code = c.DataType->ColumnType();
      if (code == nmbMemo || code == nmbWideMemo || code == nmbBlob)
        throw ENmbEngine::Fmt(nmbErrNotSupported, {"calculated value of memo or blob column \"" + c.Name + "\""});
      calcs.push_back(&calc);
    }
    // A column computed from a later computed column gets its final value
    // by further passes, at most one per column.
    for (int pass = 0; pass < schema.Columns.GetCount(); ++pass) {
      // A change is detected on the value as read back from the record. Example: B = A + 1 listed
      // before A = 5 with A stored as 0 gives B = 1 and A = 5 in pass 0, B = 6 in pass 1, and no
      // change in pass 2, which ends the loop.
      bool changed = false;
      for (size_t k = 0; k < cols.size(); ++k) {
        TNmbColumnDef& c = schema.Columns.GetColumnDef(cols[k]);
        const auto off = static_cast<size_t>(c.Position), sz = static_cast<size_t>(c.Size);
        TNmbDataValue before, v, stored;
        c.DataType->ReadField(rec, off, sz, before);
        // NULL gets its own marker text, so a NULL and a value are told apart.
        std::string oldText =
            c.DataType->IsNull(before) ? std::string("\x01NULL") : c.DataType->ConvertToString(before);
        // Binds `record` as table 0 of the calculation's private context, so columns written
        // earlier in this pass are seen.
        calcs[k]->Calculate(0, record, v);
        const TNmbDataType* rt = calcs[k]->ResultType();
        if (v.IsEmpty() || rt->IsNull(v)) {
          // A NULL result for a NOT NULL column raises no-null-values naming the column.
          if (!c.DataType->Nullable()) throw ENmbEngine::Fmt(nmbErrNoNullValues, {c.Name});
          c.DataType->SetNull(stored);
        } else {
          TNmbDataType::Convert(v, rt, stored, c.DataType);
        }
        // Written in place into the caller's record; reading it back below measures what was
        // actually stored.
        c.DataType->WriteField(stored, rec, off, sz);
        TNmbDataValue after;
        c.DataType->ReadField(rec, off, sz, after);
        std::string newText = c.DataType->IsNull(after) ? std::string("\x01NULL") : c.DataType->ConvertToString(after);
        changed = changed || newText != oldText;
      }
      if (!changed) break;
    }
    return 0;
  }
};

}  // namespace

void NmbInstallSqlExpressions() {
  // call_once sets the globals only once, even under repeated or concurrent calls; the
  // function-local statics live for the rest of the program.
  static std::once_flag once;
  std::call_once(once, [] {
    static TSqlCompiler compiler;
    static TSqlTableEvaluator evaluator;
    NmbExpressionCompiler() = &compiler;
    NmbTableEvaluator() = &evaluator;
  });
}

}  // namespace nmb
