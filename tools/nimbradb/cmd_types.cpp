// nimbradb encode / decode: the stored bytes of one column value.
//
//   nimbradb encode TYPE[(ARG)] [--level N] [--not-null] [--collate NAME] (TEXT | --null)
//   nimbradb decode TYPE[(ARG)] [--level N] [--not-null] [--collate NAME] HEX...
//
// TYPE is an SQL type name (INTEGER, CHAR(30), DATE, TIMESTAMP, TIME(2),
// DOUBLE(3), ENUM(a,b,c), ...). The argument is the length of CHAR, VARCHAR,
// WCHAR and VARWCHAR, the precision of TIME, the scale of DOUBLE and its
// synonyms, and the items of ENUM. The level defaults to 6, the column to
// nullable. Memo, WideMemo and Blob fields hold a block number, which is
// what TEXT gives and decode prints. Bytes are printed in hex, separated by
// blanks; decode takes them in the same form (blanks optional) and prints
// the value's text, or NULL.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "NmbSqlNames.h"
#include "NmbTool.h"
#include "NmbTypeNumeric.h"
#include "NmbTypes.h"

using namespace nmb;

namespace {

struct TTypeArgs {
  std::string Type;
  int Level = 6;
  bool Nullable = true;
  std::string Collation;
  std::vector<std::string> Rest;
};

// Splits the options from the positional words; false on a malformed option.
bool ParseArgs(const TNmbToolArgs& args, TTypeArgs& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--level" && i + 1 < args.size()) {
      const std::string& n = args[++i];
      if (n.size() != 1 || n[0] < '1' || n[0] > '6') return false;
      out.Level = n[0] - '0';
    } else if (a == "--not-null") {
      out.Nullable = false;
    } else if (a == "--collate" && i + 1 < args.size()) {
      out.Collation = args[++i];
    } else if (out.Type.empty()) {
      out.Type = a;
    } else {
      out.Rest.push_back(a);
    }
  }
  return !out.Type.empty();
}

// The type named by "NAME" or "NAME(ARG)".
const TNmbDataType* TypeOf(const TTypeArgs& a) {
  std::string name = a.Type, arg;
  bool hasArg = false;
  size_t open = name.find('(');
  if (open != std::string::npos) {
    if (name.back() != ')') throw ENmbEngine::Fmt(nmbErrText, {"Malformed type \"" + a.Type + "\""});
    arg = name.substr(open + 1, name.size() - open - 2);
    name.resize(open);
    hasArg = true;
  }
  TNmbSqlType sqlType;
  if (!NmbFindSqlType(name, sqlType)) throw ENmbEngine::Fmt(nmbErrText, {"Unknown type \"" + name + "\""});
  int code = GetNmbType(sqlType);
  auto number = [&](int fallback) {
    if (!hasArg) return fallback;
    try {
      size_t used = 0;
      int n = std::stoi(arg, &used);
      if (used == arg.size()) return n;
    } catch (const std::exception&) {
    }
    throw ENmbEngine::Fmt(nmbErrText, {"\"" + arg + "\" is not a number"});
  };
  switch (code) {
    case nmbString:
    case nmbWideString:
      if (!hasArg) throw ENmbEngine::Fmt(nmbErrText, {"The type " + name + " needs a length"});
      return TNmbDataType::GetStringType(code, a.Nullable, a.Level, number(0), a.Collation);
    case nmbMemo:
    case nmbWideMemo:
      return TNmbDataType::GetStringType(code, a.Nullable, a.Level, 0, a.Collation);
    case nmbFloat:
      return TNmbDataType::GetFloatType(a.Nullable, a.Level, number(2));
    case nmbTime:
      return TNmbDataType::GetDateTimeType(code, a.Nullable, a.Level, number(4));
    case nmbEnum:
      return TNmbDataType::GetEnumType(arg, a.Nullable, a.Level);
    default: {
      const TNmbDataType* t = TNmbDataType::GetDataType(code, a.Nullable, a.Level);
      if (!t) throw ENmbEngine::Fmt(nmbErrText, {"Unknown type \"" + name + "\""});
      return t;
    }
  }
}

bool HoldsBlockNumber(const TNmbDataType* t) {
  int c = t->ColumnType();
  return c == nmbMemo || c == nmbWideMemo || c == nmbBlob;
}

int Fail(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  return 1;
}

int Usage(const char* command) {
  std::fprintf(stderr, "usage: nimbradb %s TYPE[(ARG)] [--level N] [--not-null] [--collate NAME] %s\n", command,
               std::string(command) == "encode" ? "(TEXT | --null)" : "HEX...");
  return 1;
}

std::optional<std::vector<uint8_t>> ParseHex(const std::vector<std::string>& words) {
  std::string digits;
  for (const std::string& w : words)
    for (char c : w)
      if (c != ' ') digits += c;
  if (digits.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    int v = 0;
    for (size_t j = i; j < i + 2; ++j) {
      char c = digits[j];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    bytes.push_back(static_cast<uint8_t>(v));
  }
  return bytes;
}

}  // namespace

int NmbToolEncode(const TNmbToolArgs& args) {
  TTypeArgs a;
  if (!ParseArgs(args, a) || a.Rest.size() != 1) return Usage("encode");
  try {
    const TNmbDataType* t = TypeOf(a);
    TNmbDataValue v;
    if (a.Rest[0] == "--null")
      t->SetNull(v);
    else if (HoldsBlockNumber(t)) {
      std::optional<int64_t> block = NmbParseInt64(a.Rest[0]);
      if (!block) return Fail("A memo or blob field holds a block number");
      t->SetInteger(v, *block);
    } else
      t->ConvertFromString(v, a.Rest[0]);
    std::vector<uint8_t> field(static_cast<size_t>(t->GetDataSize()));
    t->WriteField(v, field);
    std::string out;
    char hex[4];
    for (size_t i = 0; i < field.size(); ++i) {
      std::snprintf(hex, sizeof hex, "%02x", field[i]);
      if (i) out += ' ';
      out += hex;
    }
    std::printf("%s\n", out.c_str());
    return 0;
  } catch (const std::exception& e) {
    // Engine and conversion errors, and anything else that goes wrong.
    return Fail(e.what());
  }
}

int NmbToolDecode(const TNmbToolArgs& args) {
  TTypeArgs a;
  if (!ParseArgs(args, a) || a.Rest.empty()) return Usage("decode");
  std::optional<std::vector<uint8_t>> bytes = ParseHex(a.Rest);
  if (!bytes) return Fail("The bytes are no hexadecimal digit pairs");
  try {
    const TNmbDataType* t = TypeOf(a);
    TNmbDataValue v;
    t->ReadField(*bytes, v);
    std::printf("%s\n", t->IsNull(v) ? "NULL" : t->ConvertToString(v).c_str());
    return 0;
  } catch (const std::exception& e) {
    // Engine and conversion errors, and anything else that goes wrong.
    return Fail(e.what());
  }
}
