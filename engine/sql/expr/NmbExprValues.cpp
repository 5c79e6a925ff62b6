// Evaluation of the value nodes: literals, columns, variables, arithmetic,
// CASE, CAST and the pick function.
#include "NmbDefinitions.h"
#include "NmbExprNodes.h"
#include "NmbTypeKinds.h"

namespace nmb {

namespace {

// A NULL in a holder of type `t` that may not be nullable (a column read
// without a current record); the flag alone marks it.
void SetNullAnyway(const TNmbDataType* t, TNmbDataValue& v) { v.SetNullRaw(t->ColumnType()); }

bool IsBlobCode(int code) { return code == nmbMemo || code == nmbWideMemo || code == nmbBlob; }

}  // namespace

TNmbLiteralNode::TNmbLiteralNode(const TNmbDataType* type, const TNmbDataValue& value) {
  FDataType = type;
  if (value.IsEmpty() || value.NullFlag())
    FValue.SetNullRaw(type->ColumnType());
  else
    type->CopyTo(value, FValue);
}

TNmbColumnNode::TNmbColumnNode(int tableNo, int columnNo, const TNmbDataType* type, int offset, int size)
    : FTableNo(tableNo), FColumnNo(columnNo), FOffset(offset), FSize(size) {
  FDataType = type;
  FIsBlob = IsBlobCode(type->ColumnType());
}

const TNmbDataValue& TNmbColumnNode::Calculate(TNmbExprContext& ctx) {
  const uint8_t* rec = ctx.Record(FTableNo);
  if (!rec) {
    SetNullAnyway(FDataType, FValue);
    return FValue;
  }
  const auto off = static_cast<size_t>(FOffset), size = static_cast<size_t>(FSize);
  FDataType->ReadField(std::span<const uint8_t>(rec, off + size), off, size, FValue);
  if (!FIsBlob || FDataType->IsNull(FValue)) return FValue;
  // Memo and blob fields hold a block number; the value is in the table's
  // memo or blob file.
  const TNmbExprTable& t = ctx.Table(FTableNo);
  if (!t.BlobReader) {
    SetNullAnyway(FDataType, FValue);
    return FValue;
  }
  if (int16_t rc = t.BlobReader(rec, FColumnNo + 1, FBlob); rc < 0) throw ENmbEngine::AlreadyRecorded();
  switch (FDataType->ColumnType()) {
    case nmbWideMemo: {
      std::u16string w(FBlob.size() / 2, u'\0');
      for (size_t i = 0; i < w.size(); ++i)
        w[i] =
            static_cast<char16_t>(static_cast<uint8_t>(FBlob[2 * i]) | (static_cast<uint8_t>(FBlob[2 * i + 1]) << 8));
      FValue.SetWideOwned(nmbWideMemo, w);
      break;
    }
    case nmbMemo:
      FValue.SetBytesRef(nmbMemo, FBlob.data(), FBlob.size());
      break;
    default: {
      // A stored blob starts with its 2-byte format code, which a value does
      // not carry: writing the value stores the column's code again.
      const size_t skip = FBlob.size() >= 2 ? 2 : FBlob.size();
      FValue.SetBytesRef(nmbBlob, FBlob.data() + skip, FBlob.size() - skip);
      break;
    }
  }
  return FValue;
}

TNmbVariableNode::TNmbVariableNode(TNmbSqlVariable& var) : FVar(var) { FDataType = var.DataType(); }

const TNmbDataValue& TNmbVariableNode::Calculate(TNmbExprContext&) {
  // The variable may have been typed anew (a parameter bound with a value of
  // another type): its value is converted to the type prepared with.
  const TNmbDataType* vt = FVar.DataType();
  if (FVar.Value().IsEmpty() || !vt) {
    SetNullAnyway(FDataType ? FDataType : TNmbDataType::GetNullType(), FValue);
    return FValue;
  }
  if (vt == FDataType || !FDataType) return FVar.Value();
  NmbWithEngineErrors([&] { TNmbDataType::Convert(FVar.Value(), vt, FValue, FDataType->GetNullableType(true)); });
  return FValue;
}

TNmbNegateNode::TNmbNegateNode(std::unique_ptr<TNmbExprNode> arg, const TNmbDataType* type, std::string text)
    : FArg(std::move(arg)), FText(std::move(text)) {
  FDataType = type;
}

const TNmbDataValue& TNmbNegateNode::Calculate(TNmbExprContext& ctx) {
  const TNmbDataValue& v = FArg->Calculate(ctx);
  try {
    FArg->DataType()->CalculateWith(duoMinus, v, FDataType, FValue);
  } catch (const ENmbEngine& e) {
    if (e.Code() == nmbErrValueOutOfRange) throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {FText});
    throw;
  }
  return FValue;
}

TNmbArithNode::TNmbArithNode(TNmbDataBinaryOperator op, std::unique_ptr<TNmbExprNode> left,
                             std::unique_ptr<TNmbExprNode> right, const TNmbDataType* type, std::string text)
    : FOp(op), FLeft(std::move(left)), FRight(std::move(right)), FText(std::move(text)) {
  FDataType = type;
}

const TNmbDataValue& TNmbArithNode::Calculate(TNmbExprContext& ctx) {
  const TNmbDataValue& a = FLeft->Calculate(ctx);
  const TNmbDataValue& b = FRight->Calculate(ctx);
  try {
    FLeft->DataType()->CalculateWith(FOp, a, FRight->DataType(), b, FDataType, FValue);
  } catch (const ENmbEngine& e) {
    // Overflow names the expression; division by zero keeps its own code.
    if (e.Code() == nmbErrValueOutOfRange) throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {FText});
    throw;
  }
  return FValue;
}

TNmbCaseNode::TNmbCaseNode(std::vector<std::unique_ptr<TNmbCondNode>> whens, TNmbExprNodes thens,
                           std::unique_ptr<TNmbExprNode> otherwise, const TNmbDataType* type)
    : FWhens(std::move(whens)), FThens(std::move(thens)), FElse(std::move(otherwise)) {
  FDataType = type;
}

void TNmbCaseNode::ForEachChild(const std::function<void(TNmbExprItem&)>& f) {
  for (size_t i = 0; i < FWhens.size(); ++i) {
    f(*FWhens[i]);
    f(*FThens[i]);
  }
  if (FElse) f(*FElse);
}

const TNmbDataValue& TNmbCaseNode::Calculate(TNmbExprContext& ctx) {
  TNmbExprNode* chosen = FElse.get();
  for (size_t i = 0; i < FWhens.size(); ++i) {
    if (FWhens[i]->Evaluate(ctx) == tbvTrue) {
      chosen = FThens[i].get();
      break;
    }
  }
  if (!chosen) {
    FDataType->SetNull(FValue);
    return FValue;
  }
  const TNmbDataValue& v = chosen->Calculate(ctx);
  NmbWithEngineErrors([&] { FDataType->Assign(FValue, v, chosen->DataType()); });
  return FValue;
}

TNmbCastNode::TNmbCastNode(std::unique_ptr<TNmbExprNode> arg, const TNmbDataType* target) : FArg(std::move(arg)) {
  FDataType = target;
}

const TNmbDataValue& TNmbCastNode::Calculate(TNmbExprContext& ctx) {
  const TNmbDataValue& v = FArg->Calculate(ctx);
  try {
    TNmbDataType::Convert(v, FArg->DataType(), FValue, FDataType);
  } catch (const ENmbConvertError&) {
    // A value that does not convert gives NULL, or the type's empty value
    // when the target is NOT NULL.
    if (FDataType->Nullable())
      FDataType->SetNull(FValue);
    else
      FDataType->GetDefault(FValue);
  } catch (const ENmbEngine& e) {
    if (e.Code() != nmbErrRangeExceeded && e.Code() != nmbErrValueOutOfRange && e.Code() != nmbErrNoNullValues) throw;
    if (FDataType->Nullable())
      FDataType->SetNull(FValue);
    else
      FDataType->GetDefault(FValue);
  }
  return FValue;
}

TNmbPickNode::TNmbPickNode(std::unique_ptr<TNmbCondNode> cond, TNmbExprNodes args, const TNmbDataType* type)
    : FCond(std::move(cond)), FArgs(std::move(args)) {
  FDataType = type;
}

void TNmbPickNode::ForEachChild(const std::function<void(TNmbExprItem&)>& f) {
  f(*FCond);
  for (auto& a : FArgs) f(*a);
}

const TNmbDataValue& TNmbPickNode::Calculate(TNmbExprContext& ctx) {
  size_t i = FCond->Evaluate(ctx) == tbvTrue ? 0 : 1;
  if (i >= FArgs.size()) {
    FDataType->SetNull(FValue);
    return FValue;
  }
  const TNmbDataValue& v = FArgs[i]->Calculate(ctx);
  NmbWithEngineErrors([&] { FDataType->Assign(FValue, v, FArgs[i]->DataType()); });
  return FValue;
}

bool TNmbCallNode::IsConstant() const {
  if (FVolatile) return false;
  for (auto& a : FArgs)
    if (!a->IsConstant()) return false;
  return true;
}

}  // namespace nmb
