// The engine's data functions callable from SQL (Year, Month, Pos, MakeDate
// ...), implemented natively. Each argument is converted to the function's
// parameter type; a NULL argument gives NULL. Texts count characters.
//
// Meanings where the name alone leaves a choice:
//   Pos(a, b)         position (1-based) of a in b, 0 when absent
//   Scan(s, a)        position of a in s, 0 when absent
//   FillStr(s, n)     s padded with blanks on the right to n characters
//   HexStr(n, d)      n as upper-case hexadecimal (32-bit two's complement
//                     for negatives) with at least d digits (at most 16)
//   Week, WeekDayNo   ISO 8601 week number, weekday 1 (Monday) to 7
//   DayOfWeek         the English day name
//   TimeStr, DateStr, DateTimeStr  the canonical texts ("hh:nn:ss.zzz",
//                     "dd.mm.yyyy", "dd.mm.yyyy_hh:nn:ss.zzz"), with the
//                     time cut to the given precision (1 to 4)
#include "NmbDataFuncs.h"

#include <cmath>
#include <random>

#include "NmbExprNodes.h"
#include "NmbTypeCharset.h"
#include "NmbTypeDates.h"
#include "NmbTypeKinds.h"

namespace nmb {

namespace {

// Decodes UTF-8 into one element per code point, so the text functions below index and count
// characters, not bytes.
std::u32string Chars(std::string_view s) {
  std::u32string out;
  for (size_t pos = 0; pos < s.size();) out.push_back(NmbUtf8Next(s, pos));
  return out;
}

// Encodes code points back into UTF-8; the inverse of Chars, used on every text result built from
// a u32string.
std::string Utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) NmbUtf8Append(out, c);
  return out;
}

// The runtime node for one data function call. It evaluates its arguments into values of the
// declared parameter types, then picks the function by name on each Calculate. The result goes
// into the inherited FValue and is returned by reference.
class TDataFunctionNode : public TNmbCallNode {
 public:
  // FTemps and FVals get one slot per parameter, so argument i always has a conversion buffer and
  // a pointer slot.
  TDataFunctionNode(const TNmbDataFunctionDef& def, TNmbExprNodes args, std::vector<const TNmbDataType*> params,
                    const TNmbDataType* type)
      : FDef(def), FParams(std::move(params)), FTemps(FParams.size()), FVals(FParams.size()) {
    FArgs = std::move(args);
    FDataType = type;
    // Only NewGuid is marked volatile, since it gives a new value on every call even with equal
    // arguments.
    FVolatile = NmbSqlSameText(def.Name, "NewGuid");
    FName = def.Name;
  }
  const TNmbDataValue& Calculate(TNmbExprContext& ctx) override;

 private:
  // These accessors read argument i through FVals[i] with its parameter type. They are only
  // meaningful after the argument loop of the same Calculate has filled FVals.
  int64_t I(size_t i) const { return FParams[i]->GetInteger(*FVals[i]); }
  double D(size_t i) const { return FParams[i]->GetDouble(*FVals[i]); }
  std::string S(size_t i) const { return FParams[i]->GetAnsiString(*FVals[i]); }
  int32_t Date(size_t i) const { return FParams[i]->GetDate(*FVals[i]); }
  TNmbTimeStamp Stamp(size_t i) const { return FParams[i]->GetTimeStamp(*FVals[i]); }
  const TNmbDataValue& Int(int64_t v) {
    FDataType->SetInteger(FValue, v);
    return FValue;
  }
  const TNmbDataValue& Text(const std::string& s) {
    // The cap applies to the UTF-8 byte size, so a text of fewer characters can still exceed it.
    if (s.size() > kNmbMaxFunctionText) throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {FName});
    FDataType->SetAnsiString(FValue, s);
    return FValue;
  }
  const TNmbDataValue& Double(double d) {
    // A NaN or infinite result becomes NULL instead of being stored.
    if (!std::isfinite(d)) {
      FDataType->SetNull(FValue);
      return FValue;
    }
    FDataType->SetDouble(FValue, d);
    return FValue;
  }
  const TNmbDataValue& MakeStamp(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s, int64_t ms);

  // Held by reference, so the definition must outlive the node.
  const TNmbDataFunctionDef& FDef;
  std::string FName;
  std::vector<const TNmbDataType*> FParams;
  std::vector<TNmbDataValue> FTemps;
  std::vector<const TNmbDataValue*> FVals;
};

// Function names are matched with NmbSqlSameText, the engine's SQL name comparison.
bool Is(const TNmbDataFunctionDef& def, const char* name) { return NmbSqlSameText(def.Name, name); }

const TNmbDataValue& TDataFunctionNode::MakeStamp(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s,
                                                  int64_t ms) {
  // The date stays 0 unless every part passes the range check, and 0 is then read as failure. For
  // example, 31.2.2024 fails the day check and raises nmbErrInvalidDate with the text "31.2.2024".
  int32_t date = 0;
  if (y >= 1 && y <= 9999 && mo >= 1 && mo <= 12 && d >= 1 &&
      d <= NmbDaysInMonth(static_cast<int>(y), static_cast<int>(mo)))
    date = NmbPackDate(static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d));
  if (!date)
    throw ENmbEngine::Fmt(nmbErrInvalidDate, {std::to_string(d) + "." + std::to_string(mo) + "." + std::to_string(y)});
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59 || ms < 0 || ms > 999)
    throw ENmbEngine::Fmt(nmbErrInvalidTime, {std::to_string(h) + ":" + std::to_string(mi) + ":" + std::to_string(s) +
                                              "." + std::to_string(ms)});
  // Milliseconds since midnight, e.g. 13:05:07.250 gives ((13*60+5)*60+7)*1000+250 = 47107250.
  int32_t msOfDay = static_cast<int32_t>(((h * 60 + mi) * 60 + s) * 1000 + ms);
  // The prepared result type decides which part is kept: a Date keeps the date, a Time keeps the
  // time of day in ticks, and anything else keeps both.
  if (FDataType->ColumnType() == nmbDate)
    FDataType->SetDate(FValue, date);
  else if (FDataType->ColumnType() == nmbTime)
    FDataType->SetTime(FValue, int64_t{msOfDay} * kNmbTicksPerMilli);
  else
    FDataType->SetTimeStamp(FValue, {date, msOfDay});
  return FValue;
}

const TNmbDataValue& TDataFunctionNode::Calculate(TNmbExprContext& ctx) {
  for (size_t i = 0; i < FArgs.size(); ++i) {
    const TNmbDataValue& v = FArgs[i]->Calculate(ctx);
    const TNmbDataType* t = FArgs[i]->DataType();
    // The first NULL argument makes the whole result NULL; the arguments after it are not
    // evaluated.
    if (NmbIsNullValue(v, t)) {
      FDataType->SetNull(FValue);
      return FValue;
    }
    // When the argument already has the parameter's column type, its own value is used without a
    // copy; otherwise it is converted into FTemps[i].
    if (t->ColumnType() == FParams[i]->ColumnType()) {
      FVals[i] = &v;
      continue;
    }
    NmbWithEngineErrors([&] { TNmbDataType::Convert(v, t, FTemps[i], FParams[i]); });
    FVals[i] = &FTemps[i];
  }
  const size_t n = FArgs.size();
  const TNmbDataFunctionDef& f = FDef;
  // The function is chosen by comparing names in this order on each call. A name that matches none
  // of them reaches the nmbErrNotSupported throw at the end.
  if (Is(f, "Year")) return Int(NmbPackedYear(Date(0)));
  if (Is(f, "Month")) return Int(NmbPackedMonth(Date(0)));
  if (Is(f, "Day")) return Int(NmbPackedDay(Date(0)));
  if (Is(f, "Week")) return Int(NmbIsoWeek(Date(0)));
  if (Is(f, "WeekDayNo")) return Int(NmbIsoWeekday(Date(0)));
  if (Is(f, "DayOfWeek")) return Text(NmbWeekdayName(NmbIsoWeekday(Date(0))));
  // Stamp(0).Time is milliseconds of the day, so e.g. 47107250 gives hour 13, minute 5, second 7
  // and millisecond 250.
  if (Is(f, "Hour")) return Int(Stamp(0).Time / 3600000);
  if (Is(f, "Minute")) return Int(Stamp(0).Time / 60000 % 60);
  if (Is(f, "Second")) return Int(Stamp(0).Time / 1000 % 60);
  if (Is(f, "Millisecond")) return Int(Stamp(0).Time % 1000);
  if (Is(f, "Sin")) return Double(std::sin(D(0)));
  if (Is(f, "Cos")) return Double(std::cos(D(0)));
  if (Is(f, "ArcTan")) return Double(std::atan(D(0)));
  if (Is(f, "Ascii")) {
    std::u32string s = Chars(S(0));
    if (s.empty()) {
      FDataType->SetNull(FValue);
      return FValue;
    }
    // Returns the code point of the first character, e.g. 233 for "é"; an empty text gives NULL.
    return Int(static_cast<int64_t>(s[0]));
  }
  if (Is(f, "Pos") || Is(f, "Scan")) {
    std::u32string a = Chars(S(0)), b = Chars(S(1));
    // Pos looks for its first argument in its second, while Scan looks for its second in its
    // first. For example, Pos("lo", "hello") finds index 3 and returns 4. An empty needle is found
    // at 0 and gives 1.
    const std::u32string& hay = Is(f, "Pos") ? b : a;
    const std::u32string& needle = Is(f, "Pos") ? a : b;
    size_t p = hay.find(needle);
    return Int(p == std::u32string::npos ? 0 : static_cast<int64_t>(p) + 1);
  }
  if (Is(f, "LeftStr") || Is(f, "RightStr")) {
    std::u32string s = Chars(S(0));
    // The count is clamped to 0..length, e.g. RightStr("hello", 2) takes substr(3) = "lo". A
    // negative count gives an empty text, and one past the length gives the whole text.
    int64_t k = std::clamp<int64_t>(I(1), 0, static_cast<int64_t>(s.size()));
    return Text(
        Utf8(Is(f, "LeftStr") ? s.substr(0, static_cast<size_t>(k)) : s.substr(s.size() - static_cast<size_t>(k))));
  }
  if (Is(f, "FillStr")) {
    std::u32string s = Chars(S(0));
    int64_t k = I(1);
    if (k > static_cast<int64_t>(kNmbMaxFunctionText)) throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {FName});
    // Only pads: a target at or below the current length, including a negative one, leaves the
    // text unchanged.
    if (k > static_cast<int64_t>(s.size())) s.append(static_cast<size_t>(k) - s.size(), U' ');
    return Text(Utf8(s));
  }
  if (Is(f, "HexStr")) {
    // Casting to uint32_t gives the 32-bit two's complement for negatives, e.g. -1 becomes
    // FFFFFFFF.
    uint32_t v = static_cast<uint32_t>(I(0));
    // The digit count is clamped to 1..16 and defaults to 1, e.g. HexStr(255, 4) gives "00FF".
    int digits = n > 1 ? static_cast<int>(std::clamp<int64_t>(I(1), 1, 16)) : 1;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*X", digits, v);
    return Text(buf);
  }
  if (Is(f, "CombineDateTime")) {
    // The time argument is in ticks and must lie within one day; it is stored as milliseconds in
    // the timestamp.
    int64_t ticks = FParams[1]->GetTime(*FVals[1]);
    if (ticks < 0 || ticks >= kNmbTicksPerDay)
      throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {FParams[1]->ConvertToString(*FVals[1])});
    FDataType->SetTimeStamp(FValue, {Date(0), static_cast<int32_t>(ticks / kNmbTicksPerMilli)});
    return FValue;
  }
  // MakeTime uses 1.1.1 as a date that always passes the date check; with a Time result only the
  // time of day is stored.
  if (Is(f, "MakeTime")) return MakeStamp(1, 1, 1, I(0), I(1), n > 2 ? I(2) : 0, n > 3 ? I(3) : 0);
  if (Is(f, "MakeDate")) return MakeStamp(I(0), I(1), I(2), 0, 0, 0, 0);
  if (Is(f, "MakeDateTime")) return MakeStamp(I(0), I(1), I(2), I(3), I(4), n > 5 ? I(5) : 0, n > 6 ? I(6) : 0);
  if (Is(f, "DateStr")) return Text(NmbDateToText(Date(0)));
  if (Is(f, "TimeStr") || Is(f, "DateTimeStr")) {
    // The precision defaults to 4 and is clamped to 1..4.
    int precision = n > 1 ? static_cast<int>(std::clamp<int64_t>(I(1), 1, 4)) : 4;
    if (Is(f, "TimeStr")) return Text(NmbTimeToText(FParams[0]->GetTime(*FVals[0]), precision));
    TNmbTimeStamp ts = Stamp(0);
    // ts.Time is in milliseconds and is turned back into ticks for NmbTimeToText.
    return Text(NmbDateToText(ts.Date) + "_" + NmbTimeToText(int64_t{ts.Time} * kNmbTicksPerMilli, precision));
  }
  if (Is(f, "NewGuid")) {
    // One generator per thread, seeded once from std::random_device, so threads never share
    // generator state.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    TNmbGuid g;
    uint64_t a = gen(), b = gen();
    g.Data1 = static_cast<uint32_t>(a);
    g.Data2 = static_cast<uint16_t>(a >> 32);
    g.Data3 = static_cast<uint16_t>(((a >> 48) & 0x0FFF) | 0x4000);  // version 4
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(b >> (8 * i));
    g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);  // variant 1
    FDataType->SetGuid(FValue, g);
    return FValue;
  }
  throw ENmbEngine::Fmt(nmbErrNotSupported, {FName});
}

}  // namespace

std::unique_ptr<TNmbExprNode> NmbPrepareDataFunction(TNmbExprPreparer& p, const TNmbDataFunctionDef& def,
                                                     TNmbExprNodes args) {
  // The argument count is checked against the definition before any argument is prepared.
  if (static_cast<int>(args.size()) < def.MinArgs || static_cast<int>(args.size()) > def.MaxArgs)
    throw ENmbEngine::Fmt(nmbErrNotSupported,
                          {std::string(def.Name) + " with " + std::to_string(args.size()) + " arguments"});
  std::vector<const TNmbDataType*> params;
  for (size_t i = 0; i < args.size(); ++i) {
    // Text parameters take a text type from the preparer (wide or not, length 0). All other
    // parameters take the preparer's type for that column type.
    const TNmbDataType* want = def.ArgTypes[i] == nmbString || def.ArgTypes[i] == nmbWideString
                                   ? p.TextType(def.ArgTypes[i] == nmbWideString, 0)
                                   : p.Type(def.ArgTypes[i]);
    args[i] = p.Coerce(std::move(args[i]), want);
    // Convertibility is checked here once, so the Convert call in Calculate sees only pairs known
    // to be convertible.
    if (!TNmbDataType::CanConvert(args[i]->DataType(), want))
      NmbRaiseTypeMismatch(args[i]->DataType()->SqlName(), want->SqlName());
    params.push_back(want);
  }
  const TNmbDataType* type;
  switch (def.ResultType) {
    case nmbString:
    case nmbWideString:
      type = p.TextType(def.ResultType == nmbWideString, 0);
      break;
    case nmbTime:
    case nmbDateTime:
      type = TNmbDataType::GetDateTimeType(def.ResultType, true, p.Ctx.Level);
      break;
    default:
      type = p.Type(def.ResultType);
      break;
  }
  return std::make_unique<TDataFunctionNode>(def, std::move(args), std::move(params), type);
}

}  // namespace nmb
