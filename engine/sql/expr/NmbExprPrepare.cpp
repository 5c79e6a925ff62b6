// Preparation of expressions: names, parameters, literals, operator chains,
// CASE, CAST and calls. Conditions are prepared in NmbExprConditions.cpp.
#include <cmath>

#include "NmbDefinitions.h"
#include "NmbExprNodes.h"
#include "NmbSqlText.h"
#include "NmbText.h"
#include "NmbTypeCharset.h"
#include "NmbTypeDates.h"
#include "NmbTypeKinds.h"
#include "NmbTypeNumeric.h"

namespace nmb {

namespace {

// Maps each of the six SQL arithmetic operators one to one onto the data layer's binary operator,
// so chain nodes can ask the operand types for a result type.
TNmbDataBinaryOperator BinaryOperator(TNmbSqlOperator op) {
  switch (op) {
    case sqoPlus:
      return dboPlus;
    case sqoMinus:
      return dboMinus;
    case sqoMultiply:
      return dboMultiply;
    case sqoDivide:
      return dboDivide;
    case sqoDiv:
      return dboDiv;
    case sqoMod:
      return dboMod;
  }
  return dboPlus;
}

// GetSqlText takes a whole expression, so the factor is cloned into a one-term expression to be
// rendered. A rendering error gives "?", so text made only for node texts and messages never
// raises on its own.
std::string FactorText(const TNmbFactor& f) {
  TNmbExpression e;
  e.FTerm = std::make_unique<TNmbTerm>();
  e.FTerm->FFactor = f.Clone();
  try {
    return GetSqlText(e);
  } catch (const ENmbEngine&) {
    return "?";
  }
}

// Same fallback for a whole expression: the error and node texts built from it read "?" rather
// than raising a second error.
std::string SafeText(const TNmbExpression& e) {
  try {
    return GetSqlText(e);
  } catch (const ENmbEngine&) {
    return "?";
  }
}

// Digits alone, with an optional sign: an integer as written.
bool IsIntegerText(const std::string& text) {
  // A leading sign is skipped, so a lone "-" or "+" and the empty string leave nothing to check
  // and are refused. For example, "+12" gives i = 1 and the digits "12", so true; "1e5" stops at
  // 'e'.
  size_t i = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i >= text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// An integer literal beyond Int64 is read as a float; given for an integer
// it is refused as the integer it was written as (`text`).
void RefuseBeyondInteger(const std::string& text, const TNmbDataType* reference) {
  // Only an integer reference refuses. With any other reference, or none, the float reading stands
  // and nothing is raised. The message gives the text as written, the type's SQL name and its
  // bounds.
  if (auto* it = dynamic_cast<const TNmbIntegerType*>(reference))
    throw ENmbEngine::Fmt(nmbErrRangeExceeded,
                          {text, it->SqlName(), std::to_string(it->MinValue()), std::to_string(it->MaxValue())});
}

// An integer value assigned to a boolean: 0 or 1 pass as they are (the
// boolean converts them), any other number is refused.
class TBooleanNumberNode : public TNmbExprNode {
 public:
  TBooleanNumberNode(std::unique_ptr<TNmbExprNode> arg, const TNmbDataType* target)
      : FArg(std::move(arg)), FTarget(target) {
    // Keeps the argument's integer type, so the value still reaches the boolean target as an
    // integer. FTarget serves only to name the target in the error.
    FDataType = FArg->DataType();
  }
  const TNmbDataValue& Calculate(TNmbExprContext& ctx) override {
    const TNmbDataValue& v = FArg->Calculate(ctx);
    // NULL passes unchecked; only a non-null value is read as an integer. For example, 2 raises
    // with the bounds "0" and "1", while 1 is returned as it is.
    if (!NmbIsNullValue(v, FDataType))
      if (int64_t n = FDataType->GetInteger(v); n != 0 && n != 1)
        throw ENmbEngine::Fmt(nmbErrRangeExceeded, {std::to_string(n), FTarget->SqlName(), "0", "1"});
    // Returns the argument's own value by reference; this node holds no value of its own.
    return v;
  }
  void ForEachChild(const std::function<void(TNmbExprItem&)>& f) override { f(*FArg); }
  bool IsConstant() const override { return FArg->IsConstant(); }

 private:
  std::unique_ptr<TNmbExprNode> FArg;
  const TNmbDataType* FTarget;
};

}  // namespace

// ---------------------------------------------------------------- context

int TNmbExprContext::AddTable(std::string name, std::string alias, const TNmbTableSchema& schema,
                              TNmbBlobReader blobs) {
  TNmbExprTable t;
  t.Name = std::move(name);
  t.Alias = std::move(alias);
  // The schema is held by address, so it must outlive the context and every column node prepared
  // against it.
  t.Schema = &schema;
  t.BlobReader = std::move(blobs);
  FTables.push_back(std::move(t));
  // Tables are only appended, so the returned index stays valid. Column nodes carry this index as
  // their table number.
  return static_cast<int>(FTables.size()) - 1;
}

int TNmbExprContext::FindKnownTable(const std::string& qualifier) const {
  for (size_t i = 0; i < FTables.size(); ++i)
    if (NmbSameText(FTables[i].Alias.empty() ? FTables[i].Name : FTables[i].Alias, qualifier))
      return static_cast<int>(i);
  return -1;
}

int TNmbExprContext::FindTable(const std::string& qualifier) const {
  // Known names are tried first. If table X has alias B while another table's own name is B, then
  // "B" finds X.
  if (int t = FindKnownTable(qualifier); t >= 0) return t;
  for (size_t i = 0; i < FTables.size(); ++i)
    if (NmbSameText(FTables[i].Name, qualifier)) return static_cast<int>(i);
  return -1;
}

// ---------------------------------------------------------------- types

const TNmbDataType* TNmbExprPreparer::Type(TNmbColumnType code, bool nullable) const {
  return TNmbDataType::GetDataType(code, nullable, Ctx.Level);
}

const TNmbDataType* TNmbExprPreparer::TextType(bool wide, int64_t length, bool nullable) const {
  int64_t limit = wide ? kNmbWideStringMaxLength : kNmbStringMaxLength;
  // A length of zero or less, or one beyond the limit for its width, is passed on as 0. Any other
  // length is passed as it is.
  int32_t len = length <= 0 || length > limit ? 0 : static_cast<int32_t>(length);
  return TNmbDataType::GetStringType(wide ? nmbWideString : nmbString, nullable, Ctx.Level, len);
}

const TNmbDataType* TNmbExprPreparer::DefinitionType(const TNmbSqlColumnDefinition& def) const {
  const bool nullable = def.FMayBeNull;
  const int level = Ctx.Level;
  switch (TNmbColumnType code = GetNmbType(def.FSqlType)) {
    case nmbString:
    case nmbWideString: {
      // A fixed-length text column declared without a size gets length 1.
      int32_t size = def.FSize > 0 ? def.FSize : 1;
      return TNmbDataType::GetStringType(code, nullable, level, size, def.FStringParam);
    }
    case nmbMemo:
    case nmbWideMemo:
      return TNmbDataType::GetStringType(code, nullable, level, 0, def.FStringParam);
    case nmbFloat:
      // Float falls back to precision 2 and time to precision 4 when the definition gives zero or
      // less.
      return TNmbDataType::GetFloatType(nullable, level, def.FPrecision > 0 ? def.FPrecision : 2);
    case nmbTime:
      return TNmbDataType::GetDateTimeType(nmbTime, nullable, level, def.FPrecision > 0 ? def.FPrecision : 4);
    case nmbEnum:
      return TNmbDataType::GetEnumType(def.FStringParam, nullable, level);
    case nmbBlob:
      return TNmbDataType::GetBinaryType(nullable, level);
    case nmbRecordId:
    case nmbLink:
    case nmbRelation:
      // Record ids, links and relations are all typed as LongInt.
      return TNmbDataType::GetDataType(nmbLongInt, nullable, level);
    default:
      // Any other code goes to the generic factory. A code with no type there raises a type
      // mismatch naming the SQL type.
      if (const TNmbDataType* t = TNmbDataType::GetDataType(code, nullable, level)) return t;
      throw ENmbEngine::Fmt(nmbErrTypeMismatch, {GetSqlTypeName(def.FSqlType)});
  }
}

void TNmbExprPreparer::RequireType(const TNmbExprNode& node, const std::string& text) {
  // A node without a type is refused; this is typically a parameter that nothing has typed yet.
  if (!node.DataType()) throw ENmbEngine::Fmt(144, {text});
}

void TNmbExprPreparer::RequireType(const TNmbExprNode& node, const TNmbExpression& source) {
  // SafeText runs only on the failing path, so preparing a typed node never renders SQL.
  if (!node.DataType()) throw ENmbEngine::Fmt(144, {SafeText(source)});
}

std::unique_ptr<TNmbExprNode> TNmbExprPreparer::Coerce(std::unique_ptr<TNmbExprNode> node,
                                                       const TNmbDataType* type) const {
  auto* lit = dynamic_cast<TNmbLiteralNode*>(node.get());
  // Only a text literal bound for a non-text type is converted. Any other node, a missing target,
  // the same type, or text to text comes back unchanged. For example, the String literal '5'
  // coerced to an integer type becomes a literal of that type.
  if (!lit || !type || lit->DataType() == type || !NmbIsTextType(lit->DataType()) || NmbIsTextType(type)) return node;
  // Conversion failures are routed through NmbWithEngineErrors, so they surface as engine errors.
  return NmbWithEngineErrors([&] {
    TNmbDataValue v;
    TNmbDataType::Convert(lit->Value(), lit->DataType(), v, type);
    return std::make_unique<TNmbLiteralNode>(type, v);
  });
}

// ---------------------------------------------------------------- chains

std::unique_ptr<TNmbExprNode> TNmbExprPreparer::Expression(const TNmbExpression& e, const TNmbDataType* reference) {
  // With no operator, the reference reaches the lone term, so a bare literal or parameter can take
  // the expected type. In a chain every operand is prepared without it.
  if (e.FRest.empty()) return Term(*e.FTerm, reference);
  auto left = Term(*e.FTerm, nullptr);
  // The chain's text is rendered once and shared by every step's node and error.
  const std::string text = SafeText(e);
  for (const TNmbExpression::TItem& item : e.FRest) {
    auto right = Term(*item.FTerm, nullptr);
    // Operands are checked only after both are prepared. A parameter in a chain has a type here
    // only if its variable was typed earlier.
    RequireType(*left, text);
    RequireType(*right, text);
    TNmbDataBinaryOperator op = BinaryOperator(item.FOperator);
    const TNmbDataType* t = left->DataType()->GetResultDataTypeWith(op, right->DataType());
    if (!t) NmbRaiseTypeMismatch(left->DataType()->SqlName(), right->DataType()->SqlName());
    // Steps nest to the left: a - b + c becomes (a - b) + c. Each step's type is derived from the
    // left type, the operator and the right type, and no type raises a mismatch.
    left = std::make_unique<TNmbArithNode>(op, std::move(left), std::move(right), t, text);
  }
  return left;
}

std::unique_ptr<TNmbExprNode> TNmbExprPreparer::Term(const TNmbTerm& t, const TNmbDataType* reference) {
  if (t.FRest.empty()) return Factor(*t.FFactor, reference);
  auto left = Factor(*t.FFactor, nullptr);
  std::string text;
  {
    TNmbExpression e;
    // The term is cloned because the expression wrapper owns its term, and the text is rendered
    // from that wrapper.
    e.FTerm = t.Clone();
    text = SafeText(e);
  }
  for (const TNmbTerm::TItem& item : t.FRest) {
    auto right = Factor(*item.FFactor, nullptr);
    RequireType(*left, text);
    RequireType(*right, text);
    TNmbDataBinaryOperator op = BinaryOperator(item.FOperator);
    // Multiplicative steps follow the same left-nested rule as Expression, with the term's own
    // text.
    const TNmbDataType* type = left->DataType()->GetResultDataTypeWith(op, right->DataType());
    if (!type) NmbRaiseTypeMismatch(left->DataType()->SqlName(), right->DataType()->SqlName());
    left = std::make_unique<TNmbArithNode>(op, std::move(left), std::move(right), type, text);
  }
  return left;
}

std::unique_ptr<TNmbExprNode> TNmbExprPreparer::Factor(const TNmbFactor& f, const TNmbDataType* reference) {
  std::unique_ptr<TNmbExprNode> node;
  if (auto* c = dynamic_cast<const TNmbSqlCaseOperation*>(&f))
    node = Case(*c);
  else
    node = SimpleFactor(dynamic_cast<const TNmbSimpleFactor&>(f), f.FSign == sfsNone ? reference : nullptr);
  // Unary plus and no sign return the node unchanged; only minus wraps it.
  if (f.FSign != sfsMinus) return node;
  // An integer written beyond Int64 arrives as a float literal. Negated, exactly
  // 9223372036854775808 is the Int64 minimum and passes; anything larger is refused against an
  // integer reference.
  if (auto* s = dynamic_cast<const TNmbSimpleFactor*>(&f);
      s && s->FType == sftLiteral && s->FLiteralType == nmbFloat && IsIntegerText(s->FColumnNameOrLiteral)) {
    // Only -9223372036854775808 itself is an integer beyond Int64 negated.
    std::string digits = s->FColumnNameOrLiteral.substr(s->FColumnNameOrLiteral.find_first_not_of("+0"));
    // Lengths are compared first, so the string comparison runs only at 19 digits, where text
    // order equals numeric order. "9223372036854775809" sorts above the limit and is refused.
    if (digits.size() > 19 || (digits.size() == 19 && digits > "9223372036854775808"))
      RefuseBeyondInteger("-" + digits, reference);
  }
  const std::string text = FactorText(f);
  RequireType(*node, text);
  // The negation's type comes from the operand type; if there is none, a mismatch naming "-" is
  // raised.
  const TNmbDataType* t = node->DataType()->GetResultDataType(duoMinus);
  if (!t) NmbRaiseTypeMismatch(node->DataType()->SqlName(), "-");
  return std::make_unique<TNmbNegateNode>(std::move(node), t, text);
}

std::unique_ptr<TNmbExprNode> TNmbExprPreparer::SimpleFactor(const TNmbSimpleFactor& f, const TNmbDataType* reference) {
  switch (f.FType) {
    case sftLiteral:
      return Literal(f, reference);
    case sftColumn:
    case sftOuterReference:
      // Columns and outer references both resolve by name through Column, which itself falls back
      // to outer references. Neither receives the reference.
      return Column(f.FColumnNameOrLiteral);
    case sftParameter:
      return Parameter(f.FParameterName, reference);
    case sftExpression:
      return Expression(*f.FExpression, reference);
    case sftFunction:
      return Function(f, reference);
    default:
      // Any other factor kind is refused as unsupported.
      throw ENmbEngine::Fmt(nmbErrNotSupported, {"expression factor"});
  }
}

// ---------------------------------------------------------------- names

std::unique_ptr<TNmbExprNode> TNmbExprPreparer::Column(const std::string& name) {
  auto make = [&](int tableNo, int col) {
    // Type, record position and size all come from the schema's column definition.
    const TNmbColumnDef& d = Ctx.Table(tableNo).Schema->Columns.GetColumnDef(col);
    return std::make_unique<TNmbColumnNode>(tableNo, col, d.DataType, d.Position, d.Size);
  };
  // "qualifier.column": the qualifier names the table of this scope known
  // by it or, with `ownNames`, also one whose own name it is; a quoted
  // column name may itself hold a dot, so every split is tried.
  auto qualified = [&](bool ownNames) -> std::unique_ptr<TNmbExprNode> {
    // For "a.b.c", the qualifier "a" with column "b.c" is tried first, then "a.b" with "c". The
    // first split that finds both a table and its column wins.
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
      const std::string qualifier = name.substr(0, dot);
      int t = Ctx.FindKnownTable(qualifier);
      if (t < 0 && ownNames) t = Ctx.FindTable(qualifier);
      if (t < 0) continue;
      int col = Ctx.Table(t).Schema->Columns.Find(name.substr(dot + 1));
      if (col >= 0) return make(t, col);
    }
    return nullptr;
  };
  // If no qualified split matches, the whole name is tried as a column name, so a quoted name
  // holding a dot can still be found.
  if (auto node = qualified(false)) return node;
  // An unqualified name must name a column of exactly one table.
  int foundTable = -1, foundCol = -1;
  for (int t = 0; t < Ctx.TableCount(); ++t) {
    int col = Ctx.Table(t).Schema->Columns.Find(name);
    if (col < 0) continue;
    // Finding the name in a second table is ambiguous and raises, even though the first match was
    // valid.
    if (foundTable >= 0) throw ENmbEngine::Fmt(174, {name});
    foundTable = t;
    foundCol = col;
  }
  if (foundTable >= 0) return make(foundTable, foundCol);
  // A qualifier is looked up from this scope outward by the names the
  // tables are known by (an alias hides its table's own name); only where no
  // scope knows it so, a table's own name qualifies it, again from this
  // scope outward.
  if (Ctx.OuterReferences)
    if (TNmbSqlVariable* v = Ctx.OuterReferences(name, true)) return std::make_unique<TNmbVariableNode>(*v);
  // The fallback to own names runs only when the context allows more than known names, and only
  // for a dotted name. Otherwise resolution ends at the raise below.
  if (!Ctx.KnownNamesOnly && name.find('.') != std::string::npos) {
    if (auto node = qualified(true)) return node;
    if (Ctx.OuterReferences)
      if (TNmbSqlVariable* v = Ctx.OuterReferences(name, false)) return std::make_unique<TNmbVariableNode>(*v);
  }
  // No table of this scope and no outer scope resolved the name; the error names it as written.
  throw ENmbEngine::Fmt(50, {name});
}

std::unique_ptr<TNmbExprNode> TNmbExprPreparer::Parameter(const std::string& name, const TNmbDataType* reference) {
  // A context without a variable table cannot take parameters at all.
  if (!Ctx.Variables) throw ENmbEngine::Fmt(50, {name});
  TNmbSqlVariable& v = Ctx.Variables->FindOrAdd(name);
  // One variable is shared by every occurrence of a name, so the first reference that reaches it
  // fixes its type, made nullable. Later references do not retype it.
  if (reference && !v.DataType()) v.SetDataType(reference->GetNullableType(true));
  return std::make_unique<TNmbVariableNode>(v);
}

// ---------------------------------------------------------------- literals

std::unique_ptr<TNmbExprNode> TNmbExprPreparer::Literal(const TNmbSimpleFactor& f, const TNmbDataType* reference) {
  TNmbDataValue v;
  const TNmbDataType* t = nullptr;
  switch (f.FLiteralType) {
    case nmbNullType:
      t = TNmbDataType::GetNullType();
      // NULL gets the null type and a value set to null by that type.
      t->SetNull(v);
      break;
    case nmbInt64:
    case nmbBoolean:
      // Integer and boolean literals get the non-nullable type of their own code, holding the
      // parsed integer.
      t = Type(f.FLiteralType, false);
      t->SetInteger(v, f.FLiteralInt);
      break;
    case nmbFloat:
      // Integer text here means an integer too large for Int64. Against an integer reference it is
      // refused as written instead of being read as a float.
      if (IsIntegerText(f.FColumnNameOrLiteral)) RefuseBeyondInteger(f.FColumnNameOrLiteral, reference);
      t = TNmbDataType::GetFloatType(false, Ctx.Level);
      t->SetDouble(v, f.FLiteralFloat);
      break;
    case nmbDate:
    case nmbDateTime:
    case nmbTime: {
      std::optional<TNmbTimeStamp> ts = NmbDateTimeToTimeStamp(f.FLiteralFloat);
      if (f.FLiteralType == nmbTime) {
        // Only the fraction of the day is kept, rounded to whole milliseconds and then scaled to
        // ticks. For example, 0.5 becomes half a day's milliseconds.
        double ms = std::round((f.FLiteralFloat - std::floor(f.FLiteralFloat)) * kNmbMillisPerDay);
        t = TNmbDataType::GetDateTimeType(nmbTime, false, Ctx.Level);
        t->SetTime(v, static_cast<int64_t>(ms) * kNmbTicksPerMilli);
        // A time literal leaves before the timestamp check, so its date part is never validated.
        break;
      }
      // Dates and timestamps require the number to convert to a timestamp.
      if (!ts) throw ENmbEngine::Fmt(nmbErrInvalidTimeStamp, {f.FColumnNameOrLiteral});
      t = TNmbDataType::GetDateTimeType(f.FLiteralType, false, Ctx.Level);
      if (f.FLiteralType == nmbDate)
        t->SetDate(v, ts->Date);
      else
        t->SetTimeStamp(v, *ts);
      break;
    }
    case nmbString:
    case nmbWideString: {
      const std::string& s = f.FColumnNameOrLiteral;
      // Text checked against a non-text, non-null reference is parsed into that type's
      // non-nullable form, and a parse failure becomes an engine error.
      if (reference && !NmbIsTextType(reference) && NmbTypeKind(reference->ColumnType()) != tkNull) {
        // '31.12.2005' compared with a date column is a date.
        t = reference->GetNullableType(false);
        NmbWithEngineErrors([&] { t->ConvertFromString(v, s); });
        break;
      }
      const bool wide = f.FLiteralType == nmbWideString;
      // Length is counted in UTF-16 units for wide text and in bytes for narrow text.
      const int64_t len = wide ? static_cast<int64_t>(NmbUtf8ToUtf16(s).size()) : static_cast<int64_t>(s.size());
      // A literal compared with a text column sorts by that column's
      // collation, but keeps its own length: it is never cut to the column's.
      std::string collation;
      if (auto* st = dynamic_cast<const TNmbStringType*>(reference)) collation = st->CollationName();
      int64_t limit = wide ? kNmbWideStringMaxLength : kNmbStringMaxLength;
      // Beyond the limit the length passed is 0, and empty text gets length 1. For example, 'abc'
      // becomes String of length 3, carrying the reference's collation name when the reference is
      // a string type.
      t = TNmbDataType::GetStringType(wide ? nmbWideString : nmbString, false, Ctx.Level,
                                      len > limit ? 0 : static_cast<int32_t>(std::max<int64_t>(len, 1)), collation);
      t->SetAnsiString(v, s);
      break;
    }
    default:
      // Any other literal type is refused, naming its text.
      throw ENmbEngine::Fmt(nmbErrNotSupported, {"literal " + f.FColumnNameOrLiteral});
  }
  return std::make_unique<TNmbLiteralNode>(t, v);
}

// ---------------------------------------------------------------- CASE, calls

std::unique_ptr<TNmbExprNode> TNmbExprPreparer::Case(const TNmbSqlCaseOperation& c) {
  std::vector<std::unique_ptr<TNmbCondNode>> whens;
  TNmbExprNodes thens;
  for (auto& w : c.FWhenConditions) whens.push_back(Condition(*w));
  for (auto& e : c.FThenExpressions) thens.push_back(Expression(*e));
  std::unique_ptr<TNmbExprNode> otherwise;
  // An ELSE arrives as one extra THEN expression, so having more thens than whens means the last
  // one is the ELSE.
  if (thens.size() > whens.size()) {
    otherwise = std::move(thens.back());
    thens.pop_back();
  }
  const TNmbDataType* type = nullptr;
  // The result type is folded across branches: the first branch sets it, and each later one widens
  // it to the common super type. If there is no common super type, a mismatch is raised.
  auto join = [&](const TNmbExprNode& n, const TNmbExpression& e) {
    RequireType(n, e);
    if (!type) {
      type = n.DataType();
      return;
    }
    const TNmbDataType* s = type->GetSuperType(n.DataType());
    if (!s) NmbRaiseTypeMismatch(type->SqlName(), n.DataType()->SqlName());
    type = s;
  };
  for (size_t i = 0; i < thens.size(); ++i) join(*thens[i], *c.FThenExpressions[i]);
  // The ELSE's source text is the last THEN expression, which is where the parser placed it.
  if (otherwise) join(*otherwise, *c.FThenExpressions.back());
  // Without ELSE, no true WHEN gives NULL.
  if (!otherwise) type = type->GetNullableType(true);
  // Only THEN branches are coerced, and only text literals among them change type.
  for (auto& n : thens) n = Coerce(std::move(n), type);
  return std::make_unique<TNmbCaseNode>(std::move(whens), std::move(thens), std::move(otherwise), type);
}

std::unique_ptr<TNmbExprNode> TNmbExprPreparer::Function(const TNmbSimpleFactor& f, const TNmbDataType* reference) {
  const TNmbFunction& fn = *f.FSqlFunction;
  if (auto* cast = dynamic_cast<const TSqlCastFunction*>(&fn)) {
    // CAST prepares its one argument without a reference, so a bare parameter in it must already
    // be typed.
    auto arg = Expression(*cast->FArgumentList.at(0));
    RequireType(*arg, *cast->FArgumentList[0]);
    const TNmbDataType* target = DefinitionType(*cast->FTargetType);
    if (!TNmbDataType::CanConvert(arg->DataType(), target))
      NmbRaiseTypeMismatch(arg->DataType()->SqlName(), target->SqlName());
    return std::make_unique<TNmbCastNode>(std::move(arg), target);
  }
  if (dynamic_cast<const TSqlCurrentRecordIdFunction*>(&fn)) {
    // The argument must be a bare name. It is looked up as a table, own names included, and the
    // result reads that table's record-id column.
    const std::string* name = fn.FArgumentList.at(0)->BareColumnName();
    int t = name ? Ctx.FindTable(*name) : -1;
    if (t < 0) throw ENmbEngine::Fmt(50, {name ? *name : std::string("?")});
    int col = Ctx.Table(t).Schema->RecordIdColumn;
    if (col < 0) throw ENmbEngine::Fmt(nmbErrNotSupported, {"CURRENTRECORDID of a table without record id"});
    const TNmbColumnDef& d = Ctx.Table(t).Schema->Columns.GetColumnDef(col);
    return std::make_unique<TNmbColumnNode>(t, col, d.DataType, d.Position, d.Size);
  }
  if (auto* pick = dynamic_cast<const TSqlPickFunction*>(&fn)) {
    auto cond = Condition(*pick->FPickCondition);
    TNmbExprNodes args;
    const TNmbDataType* type = nullptr;
    for (auto& a : pick->FArgumentList) {
      args.push_back(Expression(*a));
      RequireType(*args.back(), *a);
      const TNmbDataType* t = args.back()->DataType();
      // The result widens across the arguments. It is made nullable below because PICK gives NULL
      // when the condition fails and there is no second argument.
      type = type ? type->GetSuperType(t) : t;
      if (!type) NmbRaiseTypeMismatch(args[0]->DataType()->SqlName(), t->SqlName());
    }
    if (args.empty()) throw ENmbEngine::Fmt(161, {});
    return std::make_unique<TNmbPickNode>(std::move(cond), std::move(args), type->GetNullableType(true));
  }
  if (auto* data = dynamic_cast<const TNimbraPlFunction*>(&fn)) {
    TNmbExprNodes args;
    for (size_t i = 0; i < fn.FArgumentList.size(); ++i) {
      // Each argument is prepared against its declared type; nmbNullType passes no reference.
      const TNmbColumnType want = data->FDataFunc->ArgTypes[i];
      args.push_back(Expression(*fn.FArgumentList[i], want == nmbNullType ? nullptr : Type(want)));
      RequireType(*args.back(), *fn.FArgumentList[i]);
    }
    return NmbPrepareDataFunction(*this, *data->FDataFunc, std::move(args));
  }
  auto& std = dynamic_cast<const TSqlStdFunction&>(fn);
  if (NmbIsAggregateFunction(std.FSqlFunction)) {
    if (fn.FArgumentList.size() != 1) throw ENmbEngine::Fmt(161, {});
    // COUNT(*) is parsed as COUNT(1).
    const TNmbFactor* single = fn.FArgumentList[0]->SingleFactor();
    auto* lit = dynamic_cast<const TNmbSimpleFactor*>(single);
    // Any integer literal argument of COUNT counts as star, since COUNT(*) arrives as COUNT(1).
    bool star = std.FSqlFunction == sftCount && lit && lit->FType == sftLiteral && lit->FLiteralType == nmbInt64;
    auto arg = Expression(*fn.FArgumentList[0]);
    RequireType(*arg, *fn.FArgumentList[0]);
    bool nested = false;
    // The whole prepared argument is walked, and any aggregate found in it is refused.
    NmbTraverseDepthFirst(*arg, [&](TNmbExprItem& i) { nested = nested || i.IsAggregate(); });
    if (nested) throw ENmbEngine::Fmt(nmbErrNotSupported, {"aggregate inside an aggregate"});
    return NmbPrepareAggregate(*this, std.FSqlFunction, std::move(arg), star);
  }
  TNmbExprNodes args;
  std::vector<std::string> texts;
  for (auto& a : fn.FArgumentList) {
    args.push_back(Expression(*a));
    // Argument texts are kept alongside the nodes for the function preparer, which receives them
    // as argTexts.
    texts.push_back(SafeText(*a));
    RequireType(*args.back(), texts.back());
  }
  (void)reference;
  return NmbPrepareStdFunction(*this, std.FSqlFunction, std::move(args), texts);
}

// ---------------------------------------------------------------- entry points

std::unique_ptr<TNmbExprNode> NmbPrepareExpression(const TNmbExpression& expr, TNmbExprContext& ctx,
                                                   TNmbPrepareOptions options, const TNmbDataType* reference) {
  // A new preparer serves each call, and every error inside is routed through NmbWithEngineErrors.
  TNmbExprPreparer p(ctx, options);
  return NmbWithEngineErrors([&] {
    auto node = p.Expression(expr, reference);
    // A lone parameter that nothing typed has no value type to give.
    TNmbExprPreparer::RequireType(*node, expr);
    // An integer expression for a boolean target is wrapped, so only 0, 1 or NULL pass at run
    // time.
    if (reference && NmbTypeKind(reference->ColumnType()) == tkBoolean &&
        NmbTypeKind(node->DataType()->ColumnType()) == tkInteger)
      node = std::make_unique<TBooleanNumberNode>(std::move(node), reference);
    return node;
  });
}

std::unique_ptr<TNmbCondNode> NmbPrepareCondition(const TNmbSearchCondition& cond, TNmbExprContext& ctx,
                                                  TNmbPrepareOptions options) {
  TNmbExprPreparer p(ctx, options);
  return NmbWithEngineErrors([&] { return p.Condition(cond); });
}

uint64_t TNmbExprItem::UsedTables() {
  // Bits are ORed over the whole subtree. A column node sets its table's bit, and table numbers of
  // 63 or more share bit 63.
  uint64_t used = OwnTables();
  ForEachChild([&](TNmbExprItem& c) { used |= c.UsedTables(); });
  return used;
}

void NmbTraverseDepthFirst(TNmbExprItem& item, const std::function<void(TNmbExprItem&)>& visit) {
  // The visit is pre-order: each node is visited before its children.
  visit(item);
  item.ForEachChild([&](TNmbExprItem& c) { NmbTraverseDepthFirst(c, visit); });
}

void NmbResetAggregations(TNmbExprItem& item) {
  NmbTraverseDepthFirst(item, [](TNmbExprItem& i) { i.ResetAggregation(); });
}

void NmbCalcAggregations(TNmbExprItem& item, TNmbExprContext& ctx) {
  // The walk stops at an aggregate, so any aggregate nested below it is left to that aggregate's
  // own AccumulateAggregation.
  if (item.IsAggregate()) {
    item.AccumulateAggregation(ctx);
    return;
  }
  item.ForEachChild([&](TNmbExprItem& c) { NmbCalcAggregations(c, ctx); });
}

bool NmbAggregatesCountRowsOnly(TNmbExprItem& item) {
  if (item.IsAggregate()) return item.CountsRowsOnly();
  bool only = true;
  // Once a child answers false, the && skips the later ones. An expression with no aggregate gives
  // true.
  item.ForEachChild([&](TNmbExprItem& c) { only = only && NmbAggregatesCountRowsOnly(c); });
  return only;
}

void NmbAccumulateRows(TNmbExprItem& item, int64_t rows) {
  if (item.IsAggregate()) {
    // The row count is handed to each outermost aggregate, and nothing below it is visited.
    item.AccumulateRows(rows);
    return;
  }
  item.ForEachChild([&](TNmbExprItem& c) { NmbAccumulateRows(c, rows); });
}

}  // namespace nmb
