// Aggregates: MAX, MIN, FIRST, LAST, AVG, SUM and COUNT over the rows of a
// group. The query layer resets them at the start of a group and
// accumulates every row; NULL arguments are skipped (COUNT(*) counts every
// row). An empty group gives NULL, COUNT 0.
//
// SUM of integers adds in Int64 and fails with 43 on overflow; SUM and AVG
// of floats fail with 43 rather than produce an infinite value; COUNT counts
// in 64 bits and fails with 43 when the count leaves the LongInt range.
#include <cmath>
#include <limits>

#include "NmbExprNodes.h"
#include "NmbTypeKinds.h"

namespace nmb {

namespace {

class TAggregateNode : public TNmbAggregateNode {
 public:
  TAggregateNode(TFunctionId id, std::unique_ptr<TNmbExprNode> arg, bool star, const TNmbDataType* type)
      : FId(id), FArg(std::move(arg)), FStar(star) {
    FDataType = type;
    FIntegerSum = NmbTypeKind(FArg->DataType()->ColumnType()) != tkFloat;
  }
  void ForEachChild(const std::function<void(TNmbExprItem&)>& f) override { f(*FArg); }
  void ResetAggregation() override {
    FCount = 0;
    FIntSum = 0;
    FFloatSum = 0;
    FKept.InitValue();
  }
  void AccumulateAggregation(TNmbExprContext& ctx) override;
  bool CountsRowsOnly() const override { return FStar; }
  void AccumulateRows(int64_t rows) override { FCount += rows; }
  const TNmbDataValue& Calculate(TNmbExprContext& ctx) override;

 private:
  TFunctionId FId;
  std::unique_ptr<TNmbExprNode> FArg;
  bool FStar;
  bool FIntegerSum;
  int64_t FCount = 0;
  int64_t FIntSum = 0;
  double FFloatSum = 0;
  TNmbDataValue FKept;  // MAX, MIN, FIRST, LAST: the value kept so far
};

void TAggregateNode::AccumulateAggregation(TNmbExprContext& ctx) {
  if (FStar) {
    ++FCount;
    return;
  }
  const TNmbDataValue& v = FArg->Calculate(ctx);
  const TNmbDataType* t = FArg->DataType();
  if (NmbIsNullValue(v, t)) return;
  ++FCount;
  switch (FId) {
    case sftSum:
    case sftAvg:
      if (FIntegerSum && FId == sftSum) {
        if (__builtin_add_overflow(FIntSum, t->GetInteger(v), &FIntSum))
          throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {"SUM"});
      } else {
        FFloatSum += t->GetDouble(v);
        if (!std::isfinite(FFloatSum)) throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {NmbSqlFunctionName(FId)});
      }
      break;
    case sftMax:
    case sftMin: {
      if (FCount > 1) {
        int cmp = t->CompareTo(v, FKept, t);
        if (FId == sftMax ? cmp != kNmbCmpGreater : cmp != kNmbCmpLess) break;
      }
      t->CopyTo(v, FKept);
      break;
    }
    case sftFirst:
      if (FCount == 1) t->CopyTo(v, FKept);
      break;
    case sftLast:
      t->CopyTo(v, FKept);
      break;
    default:
      break;
  }
}

const TNmbDataValue& TAggregateNode::Calculate(TNmbExprContext&) {
  if (FId == sftCount) {
    if (FCount > std::numeric_limits<int32_t>::max())
      throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {"COUNT " + std::to_string(FCount)});
    FDataType->SetInteger(FValue, FCount);
    return FValue;
  }
  if (FCount == 0) {
    FDataType->SetNull(FValue);
    return FValue;
  }
  switch (FId) {
    case sftSum:
      if (FIntegerSum)
        FDataType->SetInteger(FValue, FIntSum);
      else
        FDataType->SetDouble(FValue, FFloatSum);
      break;
    case sftAvg:
      FDataType->SetDouble(
          FValue, FIntegerSum ? FFloatSum / static_cast<double>(FCount) : FFloatSum / static_cast<double>(FCount));
      break;
    default:
      FDataType->Assign(FValue, FKept, FArg->DataType());
      break;
  }
  return FValue;
}

}  // namespace

bool NmbIsAggregateFunction(TFunctionId id) {
  switch (id) {
    case sftMax:
    case sftMin:
    case sftFirst:
    case sftLast:
    case sftAvg:
    case sftSum:
    case sftCount:
      return true;
    default:
      return false;
  }
}

std::unique_ptr<TNmbExprNode> NmbPrepareAggregate(TNmbExprPreparer& p, TFunctionId id,
                                                  std::unique_ptr<TNmbExprNode> arg, bool star) {
  const TNmbDataType* t = arg->DataType();
  TNmbTypeKind k = NmbTypeKind(t->ColumnType());
  const TNmbDataType* type = nullptr;
  switch (id) {
    case sftCount:
      type = p.Type(nmbLongInt, false);
      break;
    case sftSum:
    case sftAvg:
      if (k != tkInteger && k != tkFloat && k != tkBoolean && k != tkNull) NmbRaiseTypeMismatch(t->SqlName(), "Float");
      type = id == sftSum && k != tkFloat ? p.Type(nmbInt64) : TNmbDataType::GetFloatType(true, p.Ctx.Level);
      break;
    case sftMax:
    case sftMin:
      if (!t->CanCompareTo(t)) NmbRaiseTypeMismatch(t->SqlName(), t->SqlName());
      type = t->GetNullableType(true);
      break;
    default:
      type = t->GetNullableType(true);
      break;
  }
  auto node = std::make_unique<TAggregateNode>(id, std::move(arg), star, type);
  node->ResetAggregation();
  return node;
}

}  // namespace nmb
