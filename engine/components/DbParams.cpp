/*
 * Holds the named, typed parameter values of an SQL text and finds their names in it. A TParam
 * records whether it was bound, and while its type is still ftUnknown it takes the type from the
 * first non-null value. The typed setters either fill in an unknown type or force one. TParams
 * owns its parameters through unique_ptr, copies them one by one, and looks them up ignoring case.
 * ParseSQL makes a single left-to-right scan that skips quoted texts and comments and collects the
 * names after colons.
 */
#include "DbParams.h"

#include <cctype>

#include "DbError.h"
#include "NmbFormat.h"
#include "NmbText.h"

namespace nmb::components {

void TParam::SetValue(const TVariant& v) {
  // Binding happens for a null value too, so Clear leaves a parameter bound with a null value.
  value_ = v;
  bound_ = true;
  // The type is decided once. A typed parameter keeps its type, and a null value leaves ftUnknown
  // for a later value to settle.
  if (DataType != ftUnknown || v.IsNull()) return;
  switch (v.Type()) {
    case varBoolean:
      DataType = ftBoolean;
      break;
    case varShortInt:
    case varByte:
    case varSmallint:
      DataType = ftSmallint;
      break;
    case varInteger:
      DataType = ftInteger;
      break;
    case varInt64:
      DataType = ftLargeint;
      break;
    // Unsigned variants map to ftInteger, not ftLargeint, whatever their width.
    case varWord:
    case varLongWord:
    case varUInt64:
      DataType = ftInteger;
      break;
    case varSingle:
    case varDouble:
      DataType = ftFloat;
      break;
    case varCurrency:
      DataType = ftCurrency;
      break;
    case varDate:
      DataType = ftDateTime;
      break;
    case varOleStr:
      DataType = ftWideString;
      break;
    case varBytes:
      DataType = ftBlob;
      break;
    // Any other variant type, varString for example, becomes ftString.
    default:
      DataType = ftString;
      break;
  }
}

void TParam::SetAsString(const std::string& v) {
  // The type is filled only when unknown, so a parameter declared ftMemo or ftFixedChar keeps that
  // type when text is set.
  if (DataType == ftUnknown) DataType = ftString;
  SetValue(TVariant(v));
}
void TParam::SetAsInteger(int32_t v) {
  if (DataType == ftUnknown) DataType = ftInteger;
  SetValue(TVariant(static_cast<int>(v)));
}
void TParam::SetAsLargeInt(int64_t v) {
  if (DataType == ftUnknown) DataType = ftLargeint;
  SetValue(TVariant(v));
}
void TParam::SetAsFloat(double v) {
  if (DataType == ftUnknown) DataType = ftFloat;
  SetValue(TVariant(v));
}
void TParam::SetAsBoolean(bool v) {
  if (DataType == ftUnknown) DataType = ftBoolean;
  SetValue(TVariant(v));
}
void TParam::SetAsDate(double v) {
  // The date, time and date-time setters always overwrite the type. All three store the same
  // varDate value, so only DataType tells them apart.
  DataType = ftDate;
  SetValue(TVariant::Date(v));
}
void TParam::SetAsTime(double v) {
  DataType = ftTime;
  SetValue(TVariant::Date(v));
}
void TParam::SetAsDateTime(double v) {
  DataType = ftDateTime;
  SetValue(TVariant::Date(v));
}
void TParam::SetAsBlob(std::string bytes) {
  DataType = ftBlob;
  SetValue(TVariant::Bytes(std::move(bytes)));
}
void TParam::SetAsMemo(const std::string& v) {
  DataType = ftMemo;
  SetValue(TVariant(v));
}
void TParam::SetAsWideString(const std::u16string& v) {
  DataType = ftWideString;
  SetValue(TVariant(v));
}

TParam& TParams::Add(const std::string& name) {
  // There is no duplicate check. Adding an existing name gives a second parameter, which FindParam
  // never returns because the first match wins.
  items_.push_back(std::make_unique<TParam>(name));
  return *items_.back();
}

TParam* TParams::FindParam(const std::string& name) {
  for (auto& p : items_)
    if (NmbSameText(p->Name, name)) return p.get();
  return nullptr;
}

TParam& TParams::ParamByName(const std::string& name) {
  if (TParam* p = FindParam(name)) return *p;
  throw EDatabaseError(NmbFormat("Parameter '%s' not found", {name}));
}

void TParams::Assign(const TParams& other) {
  // The existing parameters are destroyed first, so pointers from FindParam into this list no
  // longer hold. Each TParam is copied, so the two lists share no objects.
  items_.clear();
  for (const auto& p : other.items_) items_.push_back(std::make_unique<TParam>(*p));
}

void TParams::AssignValues(const TParams& other) {
  for (const auto& p : other.items_) {
    if (TParam* mine = FindParam(p->Name)) {
      mine->DataType = p->DataType;
      mine->Size = p->Size;
      // Type and size are taken even from an unbound parameter, but the value only when bound.
      // Because DataType is set first, SetValue infers no type. Parameters missing from `other`
      // keep their own values, and names found only in `other` are ignored.
      if (p->Bound()) mine->SetValue(p->Value());
    }
  }
}

namespace {

// Bytes from 0x80 upward count as name characters, so every byte of a multibyte UTF-8 letter stays
// in the name.
bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#' ||
         (static_cast<unsigned char>(c) >= 0x80);
}

}  // namespace

std::vector<std::string> TParams::ParseSQL(const std::string& sql) {
  std::vector<std::string> names;
  // The first spelling of a name is kept. Later ones that differ only in case are dropped.
  auto add = [&](const std::string& n) {
    for (const auto& x : names)
      if (NmbSameText(x, n)) return;
    names.push_back(n);
  };
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // A quoted text or name: doubled quotes stay inside.
      const char q = c;
      ++i;
      while (i < n) {
        if (sql[i] == q) {
          if (i + 1 < n && sql[i + 1] == q) {
            i += 2;
            continue;
          }
          break;
        }
        ++i;
      }
      // This steps past the closing quote. An unclosed quote runs to the end, which also ends the
      // scan.
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      // An unclosed block comment swallows the rest of the text.
      size_t end = sql.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 2;
    } else if (c == ':') {
      // A double colon is skipped whole, so "x::int" yields no parameter.
      if (i + 1 < n && sql[i + 1] == ':') {
        i += 2;
        continue;
      }
      size_t j = i + 1;
      // A quoted name runs to the next double quote, with no doubling. Without a closing quote,
      // the scan stops there.
      if (j < n && sql[j] == '"') {
        size_t end = sql.find('"', j + 1);
        if (end == std::string::npos) break;
        add(sql.substr(j + 1, end - j - 1));
        i = end + 1;
        continue;
      }
      while (j < n && IsNameChar(sql[j])) ++j;
      // A colon followed by no name character adds nothing. In "a = :id_1 or b = :ID_1", j stops
      // after "id_1", and add drops the second spelling.
      if (j > i + 1) add(sql.substr(i + 1, j - i - 1));
      i = j;
    } else {
      ++i;
    }
  }
  return names;
}

}  // namespace nmb::components
