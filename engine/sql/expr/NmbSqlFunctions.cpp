// The built-in scalar functions of NimbraSQL.
//
// Every argument is evaluated first; a NULL argument gives NULL (EXCHANGE
// keeps its text when what to replace is NULL). No result is ever NaN or
// infinite: SQRT of a negative number, LOG of 0 or less and any other
// result outside the double range give NULL. Texts are handled by
// characters, never by bytes, so no UTF-8 sequence is ever split; texts
// built by FILLSTR and NTIMES are capped at kNmbMaxFunctionText bytes
// (code 43 beyond).
#include <unicode/uchar.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <random>

#include "NmbDataFuncs.h"
#include "NmbExprNodes.h"
#include "NmbTypeCharset.h"
#include "NmbTypeDates.h"
#include "NmbTypeKinds.h"

namespace nmb {

namespace {

bool IsNumber(const TNmbDataType* t) {
  TNmbTypeKind k = NmbTypeKind(t->ColumnType());
  return k == tkInteger || k == tkFloat || k == tkBoolean || k == tkNull;
}

bool IsDateLike(const TNmbDataType* t) {
  TNmbTypeKind k = NmbTypeKind(t->ColumnType());
  return k == tkDate || k == tkTime || k == tkDateTime || k == tkNull;
}

std::u32string Chars(std::string_view s) {
  std::u32string out;
  for (size_t pos = 0; pos < s.size();) out.push_back(NmbUtf8Next(s, pos));
  return out;
}

std::string Utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) NmbUtf8Append(out, c);
  return out;
}

[[noreturn]] void TooLong(size_t bytes) {
  throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {"text of " + std::to_string(bytes) + " bytes"});
}

class TStdFunctionNode : public TNmbCallNode {
 public:
  TStdFunctionNode(TFunctionId id, TNmbExprNodes args, const TNmbDataType* type) : FId(id) {
    FArgs = std::move(args);
    FDataType = type;
    FVolatile = id == sftRandom || id == sftCurrent_Date || id == sftCurrent_Time || id == sftCurrent_Timestamp;
  }
  const TNmbDataValue& Calculate(TNmbExprContext& ctx) override;

 private:
  bool Null(size_t i) const { return NmbIsNullValue(*FVals[i], FArgs[i]->DataType()); }
  double D(size_t i) const { return FArgs[i]->DataType()->GetDouble(*FVals[i]); }
  int64_t I(size_t i) const { return FArgs[i]->DataType()->GetInteger(*FVals[i]); }
  std::string S(size_t i) const { return FArgs[i]->DataType()->GetAnsiString(*FVals[i]); }
  const TNmbDataValue& SetNull() {
    FDataType->SetNull(FValue);
    return FValue;
  }
  const TNmbDataValue& SetDouble(double d) {
    if (!std::isfinite(d)) return SetNull();
    FDataType->SetDouble(FValue, d);
    return FValue;
  }
  const TNmbDataValue& SetText(const std::string& s) {
    if (s.size() > kNmbMaxFunctionText) TooLong(s.size());
    FDataType->SetAnsiString(FValue, s);
    return FValue;
  }
  const TNmbDataValue& Extract(size_t i);
  const TNmbDataValue& Text();

  TFunctionId FId;
  std::vector<const TNmbDataValue*> FVals;
};

const TNmbDataValue& TStdFunctionNode::Calculate(TNmbExprContext& ctx) {
  FVals.resize(FArgs.size());
  for (size_t i = 0; i < FArgs.size(); ++i) FVals[i] = &FArgs[i]->Calculate(ctx);
  if (FId == sftExchange) {
    if (Null(0)) return SetNull();
    if (Null(1) || Null(2)) {
      FDataType->Assign(FValue, *FVals[0], FArgs[0]->DataType());
      return FValue;
    }
  } else if (FId == sftStr) {
    // Only a NULL number, width or decimals makes STR NULL.
    for (size_t i = 0; i < std::min<size_t>(3, FArgs.size()); ++i)
      if (Null(i)) return SetNull();
  } else {
    for (size_t i = 0; i < FArgs.size(); ++i)
      if (Null(i)) return SetNull();
  }
  switch (FId) {
    case sftAbs:
      return SetDouble(std::fabs(D(0)));
    case sftCeiling:
      return SetDouble(std::ceil(D(0)));
    case sftFloor:
      return SetDouble(std::floor(D(0)));
    case sftExp:
      return SetDouble(std::exp(D(0)));
    case sftSqrt:
      return D(0) < 0 ? SetNull() : SetDouble(std::sqrt(D(0)));
    case sftLog:
      return D(0) <= 0 ? SetNull() : SetDouble(std::log(D(0)));
    case sftFrac:
      return SetDouble(D(0) - std::trunc(D(0)));
    case sftInt:
      return SetDouble(std::trunc(D(0)));
    case sftRound: {
      // Half away from zero at `n` decimals. Where x * 10^n leaves the
      // double range x has no digits there to round away.
      double x = D(0);
      int64_t n = I(1);
      if (n >= 0) {
        double f = std::pow(10.0, static_cast<double>(std::min<int64_t>(n, 400)));
        double y = x * f;
        return std::isfinite(y) ? SetDouble(std::round(y) / f) : SetDouble(x);
      }
      double f = std::pow(10.0, static_cast<double>(std::min<int64_t>(-n, 400)));
      return std::isfinite(f) ? SetDouble(std::round(x / f) * f) : SetDouble(0.0);
    }
    case sftRealVal: {
      std::string s = S(0);
      TNmbDataValue v;
      const TNmbDataType* f = TNmbDataType::GetFloatType(true, FDataType->Level());
      NmbWithEngineErrors([&] { f->ConvertFromString(v, s); });
      return SetDouble(f->GetDouble(v));
    }
    case sftRandom: {
      int64_t n = I(0);
      if (n <= 0) return SetNull();
      thread_local std::mt19937_64 gen{std::random_device{}()};
      FDataType->SetInteger(FValue, static_cast<int64_t>(gen() % static_cast<uint64_t>(n)));
      return FValue;
    }
    case sftChr: {
      int64_t n = I(0);
      if (n <= 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return SetNull();
      std::u16string w;
      NmbUtf16Append(w, static_cast<char32_t>(n));
      FDataType->SetWideString(FValue, w);
      return FValue;
    }
    case sftLen:
    case sftChar_Length:
      FDataType->SetInteger(FValue, static_cast<int64_t>(NmbCharCount(S(0))));
      return FValue;
    case sftCurrent_Date:
    case sftCurrent_Time:
    case sftCurrent_Timestamp: {
      auto now = std::chrono::system_clock::now();
      std::time_t tt = std::chrono::system_clock::to_time_t(now);
      std::tm tm{};
      localtime_r(&tt, &tm);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
      int32_t date = NmbPackDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      int32_t msOfDay = static_cast<int32_t>(((tm.tm_hour * 60 + tm.tm_min) * 60 + tm.tm_sec) * 1000 + ms);
      if (FId == sftCurrent_Date)
        FDataType->SetDate(FValue, date);
      else if (FId == sftCurrent_Time)
        FDataType->SetTime(FValue, int64_t{msOfDay} * kNmbTicksPerMilli);
      else
        FDataType->SetTimeStamp(FValue, {date, msOfDay});
      return FValue;
    }
    case sftDigitStr: {
      double x = std::trunc(std::fabs(D(0)));
      std::string s;
      if (NmbTypeKind(FArgs[0]->DataType()->ColumnType()) == tkInteger) {
        int64_t n = I(0);
        s = std::to_string(n);
        if (n < 0) s.erase(0, 1);
      } else {
        auto r = NmbStrText(x, 0, 0, "", "", "");
        s = r.value_or("");
      }
      return SetText(s);
    }
    case sftStr: {
      auto arg = [&](size_t i) { return i < FArgs.size() && !Null(i) ? S(i) : std::string(); };
      if (NmbTypeKind(FArgs[0]->DataType()->ColumnType()) == tkEnum)
        return SetText(FArgs[0]->DataType()->ConvertToString(*FVals[0]));
      int64_t width = FArgs.size() > 1 ? I(1) : 0, decimals = FArgs.size() > 2 ? I(2) : 0;
      auto r = NmbStrText(D(0), width, decimals, arg(3), arg(4), arg(5));
      return r ? SetText(*r) : SetNull();
    }
    default:
      break;
  }
  if (FId >= sftExtractYear) return Extract(0);
  return Text();
}

const TNmbDataValue& TStdFunctionNode::Extract(size_t i) {
  const TNmbDataType* t = FArgs[i]->DataType();
  TNmbTimeStamp ts{};
  int64_t msOfDay;
  if (NmbTypeKind(t->ColumnType()) == tkTime) {
    int64_t ticks = t->GetTime(*FVals[i]);
    msOfDay = ticks / kNmbTicksPerMilli;
    ts.Date = kNmbPackedDateMin;
  } else {
    ts = t->GetTimeStamp(*FVals[i]);
    msOfDay = ts.Time;
  }
  int64_t r = 0;
  switch (FId) {
    case sftExtractYear:
      r = NmbPackedYear(ts.Date);
      break;
    case sftExtractMonth:
      r = NmbPackedMonth(ts.Date);
      break;
    case sftExtractDay:
      r = NmbPackedDay(ts.Date);
      break;
    case sftExtractWeekday:
      r = NmbIsoWeekday(ts.Date);
      break;
    case sftExtractWeekdayName:
      FDataType->SetAnsiString(FValue, NmbWeekdayName(NmbIsoWeekday(ts.Date)));
      return FValue;
    case sftExtractWeek:
      r = NmbIsoWeek(ts.Date);
      break;
    case sftExtractHour:
      r = msOfDay / 3600000;
      break;
    case sftExtractMinute:
      r = msOfDay / 60000 % 60;
      break;
    case sftExtractSecond:
      r = msOfDay / 1000 % 60;
      break;
    default:
      r = msOfDay % 1000;
      break;
  }
  FDataType->SetInteger(FValue, r);
  return FValue;
}

const TNmbDataValue& TStdFunctionNode::Text() {
  std::u32string s = Chars(S(0));
  switch (FId) {
    case sftUpper:
      for (char32_t& c : s) c = static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
      break;
    case sftLower:
      for (char32_t& c : s) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
      break;
    case sftSubString: {
      // Characters from position i (1-based) for n characters; positions
      // before the first count, as in SUBSTRING('abc' FROM 0 FOR 2) = 'a'.
      int64_t from = I(1), len = static_cast<int64_t>(s.size());
      int64_t end = len + 1;
      if (FArgs.size() > 2) {
        int64_t n = I(2);
        if (n < 0) {
          s.clear();
          break;
        }
        end = from > INT64_MAX - n ? INT64_MAX : from + n;
      }
      int64_t b = std::max<int64_t>(from, 1), e = std::min(end, len + 1);
      s = b < e ? s.substr(static_cast<size_t>(b - 1), static_cast<size_t>(e - b)) : std::u32string();
      break;
    }
    case sftTrim:
    case sftTrimLeading:
    case sftTrimTrailing: {
      std::u32string c = FArgs.size() > 1 ? Chars(S(1)) : std::u32string(U" ");
      if (c.empty()) break;
      size_t b = 0, e = s.size();
      if (FId != sftTrimTrailing)
        while (b < e && s[b] == c[0]) ++b;
      if (FId != sftTrimLeading)
        while (e > b && s[e - 1] == c[0]) --e;
      s = s.substr(b, e - b);
      break;
    }
    case sftExchange: {
      std::u32string a = Chars(S(1)), b = Chars(S(2)), out;
      if (a.empty()) break;
      for (size_t p = 0; p < s.size();) {
        if (s.compare(p, a.size(), a) == 0) {
          out += b;
          p += a.size();
        } else {
          out += s[p++];
        }
        if (out.size() * 4 > kNmbMaxFunctionText * 4) TooLong(out.size());
      }
      s = std::move(out);
      break;
    }
    case sftFillStr: {
      // Filled on the right with the fill text's first character.
      std::u32string c = Chars(S(1));
      int64_t n = I(2);
      if (c.empty() || n <= static_cast<int64_t>(s.size())) break;
      size_t charBytes = Utf8(c.substr(0, 1)).size();
      if (static_cast<uint64_t>(n) > kNmbMaxFunctionText / charBytes + s.size()) TooLong(static_cast<size_t>(n));
      s.append(static_cast<size_t>(n) - s.size(), c[0]);
      break;
    }
    case sftNTimes: {
      int64_t n = I(1);
      std::string one = Utf8(s), out;
      if (n > 0 && !one.empty()) {
        if (static_cast<uint64_t>(n) > kNmbMaxFunctionText / one.size()) TooLong(one.size() * static_cast<size_t>(n));
        out.reserve(one.size() * static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) out += one;
      }
      return SetText(out);
    }
    default:
      throw ENmbEngine::Fmt(nmbErrNotSupported, {NmbSqlFunctionName(FId)});
  }
  return SetText(Utf8(s));
}

void RequireArgs(TFunctionId id, const TNmbExprNodes& args, size_t min, size_t max) {
  if (args.size() < min || args.size() > max)
    throw ENmbEngine::Fmt(nmbErrNotSupported,
                          {NmbSqlFunctionName(id) + " with " + std::to_string(args.size()) + " arguments"});
}

}  // namespace

std::unique_ptr<TNmbExprNode> NmbPrepareStdFunction(TNmbExprPreparer& p, TFunctionId id, TNmbExprNodes args,
                                                    const std::vector<std::string>& argTexts) {
  const TNmbDataType* flt = TNmbDataType::GetFloatType(true, p.Ctx.Level);
  const TNmbDataType* i64 = p.Type(nmbInt64);
  const TNmbDataType* wide = p.TextType(true, 1);
  // Literal arguments take the function's argument types; anything else
  // must already be of a fitting kind.
  auto want = [&](size_t i, const TNmbDataType* type, bool (*ok)(const TNmbDataType*)) {
    if (i >= args.size()) return;
    args[i] = p.Coerce(std::move(args[i]), type);
    if (!ok(args[i]->DataType())) NmbRaiseTypeMismatch(args[i]->DataType()->SqlName(), type->SqlName());
  };
  auto number = [](const TNmbDataType* t) { return IsNumber(t); };
  auto text = [](const TNmbDataType* t) { return NmbIsTextType(t) || NmbTypeKind(t->ColumnType()) == tkNull; };
  auto date = [](const TNmbDataType* t) { return IsDateLike(t); };
  auto anyNumberOrEnum = [](const TNmbDataType* t) { return IsNumber(t) || NmbTypeKind(t->ColumnType()) == tkEnum; };
  // Text results of the argument's type (nullable); unlimited for a memo or
  // a value of no text type.
  auto textOf = [&](size_t i) -> const TNmbDataType* {
    const TNmbDataType* t = args[i]->DataType();
    bool w = NmbIsWideText(t->ColumnType());
    auto* st = dynamic_cast<const TNmbStringType*>(t);
    if (!st || st->IsMemo()) return TNmbDataType::GetStringType(w ? nmbWideString : nmbString, true, p.Ctx.Level, 0);
    return t->GetNullableType(true);
  };
  const TNmbDataType* type = nullptr;
  (void)argTexts;
  switch (id) {
    case sftAbs:
    case sftCeiling:
    case sftFloor:
    case sftExp:
    case sftSqrt:
    case sftLog:
    case sftFrac:
    case sftInt:
      RequireArgs(id, args, 1, 1);
      want(0, flt, number);
      type = flt;
      break;
    case sftRound:
      RequireArgs(id, args, 2, 2);
      want(0, flt, number);
      want(1, i64, number);
      type = flt;
      break;
    case sftRealVal:
      RequireArgs(id, args, 1, 1);
      want(0, wide, text);
      type = flt;
      break;
    case sftRandom:
      RequireArgs(id, args, 1, 1);
      want(0, i64, number);
      type = i64;
      break;
    case sftChr:
      RequireArgs(id, args, 1, 1);
      want(0, i64, number);
      type = p.TextType(true, 2);
      break;
    case sftLen:
    case sftChar_Length:
      RequireArgs(id, args, 1, 1);
      want(0, wide, text);
      type = p.Type(nmbLongInt);
      break;
    case sftUpper:
    case sftLower:
      RequireArgs(id, args, 1, 1);
      want(0, wide, text);
      type = textOf(0);
      break;
    case sftSubString:
      RequireArgs(id, args, 2, 3);
      want(0, wide, text);
      want(1, i64, number);
      want(2, i64, number);
      type = textOf(0);
      break;
    case sftTrim:
    case sftTrimLeading:
    case sftTrimTrailing:
      RequireArgs(id, args, 1, 2);
      want(0, wide, text);
      want(1, wide, text);
      type = textOf(0);
      break;
    case sftExchange:
      // The text's own type: a longer result is cut to its length.
      RequireArgs(id, args, 3, 3);
      for (size_t i = 0; i < 3; ++i) want(i, wide, text);
      type = textOf(0);
      break;
    case sftFillStr:
      RequireArgs(id, args, 3, 3);
      want(0, wide, text);
      want(1, wide, text);
      want(2, i64, number);
      type = textOf(0);
      // The text's type, long enough for a fixed length to fill to: a
      // literal's type is only as long as its text.
      if (auto* st = dynamic_cast<const TNmbStringType*>(type); st && !st->IsUnlimited() && args[2]->IsConstant()) {
        const TNmbDataValue& nv = args[2]->Calculate(p.Ctx);
        if (!NmbIsNullValue(nv, args[2]->DataType())) {
          int64_t n = args[2]->DataType()->GetInteger(nv);
          int64_t limit = NmbIsWideText(st->ColumnType()) ? kNmbWideStringMaxLength : kNmbStringMaxLength;
          if (n > st->MaxLength() && n <= limit)
            type = TNmbDataType::GetStringType(st->ColumnType(), true, p.Ctx.Level, static_cast<int32_t>(n),
                                               st->CollationName());
        }
      }
      break;
    case sftNTimes:
      RequireArgs(id, args, 2, 2);
      want(0, wide, text);
      want(1, i64, number);
      type = p.TextType(false, 255);
      break;
    case sftStr:
      RequireArgs(id, args, 1, 6);
      want(0, flt, anyNumberOrEnum);
      want(1, i64, number);
      want(2, i64, number);
      for (size_t i = 3; i < args.size(); ++i) want(i, wide, text);
      type = NmbTypeKind(args[0]->DataType()->ColumnType()) == tkEnum ? p.TextType(true, 80) : p.TextType(false, 320);
      break;
    case sftDigitStr:
      RequireArgs(id, args, 1, 1);
      want(0, flt, number);
      type = p.TextType(false, 255);
      break;
    case sftCurrent_Date:
      type = p.Type(nmbDate, false);
      break;
    case sftCurrent_Time:
      type = TNmbDataType::GetDateTimeType(nmbTime, false, p.Ctx.Level);
      break;
    case sftCurrent_Timestamp:
      type = TNmbDataType::GetDateTimeType(nmbDateTime, false, p.Ctx.Level);
      break;
    default:
      if (id < sftExtractYear) throw ENmbEngine::Fmt(nmbErrNotSupported, {NmbSqlFunctionName(id)});
      RequireArgs(id, args, 1, 1);
      want(0, TNmbDataType::GetDateTimeType(nmbDateTime, true, p.Ctx.Level), date);
      type = id == sftExtractWeekdayName ? p.TextType(true, 20) : p.Type(nmbLongInt);
      break;
  }
  return std::make_unique<TStdFunctionNode>(id, std::move(args), type);
}

// ---------------------------------------------------------------- helpers

std::optional<std::string> NmbStrText(double x, int64_t width, int64_t decimals, std::string_view thousands,
                                      std::string_view fill, std::string_view point) {
  if (decimals < 0 || !std::isfinite(x)) return std::nullopt;
  int d = static_cast<int>(std::min<int64_t>(decimals, 11));
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, d);
  if (res.ec != std::errc()) throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {std::to_string(x)});
  std::string s(buf, res.ptr);
  if (s.find_first_not_of("-0.") == std::string::npos && s[0] == '-') s.erase(0, 1);  // no "-0.00"
  if (s.size() > 40) throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {s});
  size_t dot = s.find('.');
  std::string intPart = s.substr(0, dot), rest = dot == std::string::npos ? std::string() : s.substr(dot + 1);
  if (!thousands.empty()) {
    std::string sep = Utf8(Chars(thousands).substr(0, 1)), grouped;
    size_t digits = intPart.size() - (intPart[0] == '-' ? 1 : 0);
    for (size_t i = 0; i < intPart.size(); ++i) {
      grouped += intPart[i];
      size_t left = intPart.size() - 1 - i;  // digits still to come
      if (intPart[i] != '-' && left > 0 && left % 3 == 0 && digits > 3) grouped += sep;
    }
    intPart = std::move(grouped);
  }
  std::string out = intPart;
  if (dot != std::string::npos) out += (point.empty() ? std::string(".") : Utf8(Chars(point).substr(0, 1))) + rest;
  int64_t w = std::clamp<int64_t>(width, 0, 80);
  size_t chars = NmbCharCount(out);
  if (!fill.empty() && static_cast<int64_t>(chars) < w) {
    std::string f = Utf8(Chars(fill).substr(0, 1)), pad;
    for (int64_t i = static_cast<int64_t>(chars); i < w; ++i) pad += f;
    out = pad + out;
  }
  return out;
}

int NmbIsoWeekday(int32_t packedDate) {
  // 0001-01-01 (day number 367) was a Monday.
  int32_t dn = NmbDayNumber(packedDate);
  return static_cast<int>(((dn - 367) % 7 + 7) % 7) + 1;
}

int NmbIsoWeek(int32_t packedDate) {
  int year = NmbPackedYear(packedDate);
  int32_t doy = NmbDayNumber(packedDate) - NmbDayNumber(NmbPackDate(year, 1, 1)) + 1;
  int wd = NmbIsoWeekday(packedDate);
  int week = (doy - wd + 10) / 7;
  auto weeksIn = [](int y) {
    if (y < 1 || y > 9999) return 52;
    int jan1 = NmbIsoWeekday(NmbPackDate(y, 1, 1));
    return jan1 == 4 || (NmbIsLeapYear(y) && jan1 == 3) ? 53 : 52;
  };
  if (week < 1) return weeksIn(year - 1);
  if (week > weeksIn(year)) return 1;
  return week;
}

const char* NmbWeekdayName(int isoWeekday) {
  static const char* const kNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  return isoWeekday >= 1 && isoWeekday <= 7 ? kNames[isoWeekday - 1] : "";
}

size_t NmbCharCount(std::string_view s) { return NmbUtf8CharCount(s); }

size_t NmbCharOffset(std::string_view s, size_t index) {
  size_t pos = 0;
  for (size_t i = 0; i < index && pos < s.size(); ++i) NmbUtf8Next(s, pos);
  return pos;
}

}  // namespace nmb
