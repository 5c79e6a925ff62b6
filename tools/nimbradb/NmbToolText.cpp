/*
 * Converts field values to and from the one text form the shell prints and loads: NmbToolEscape
 * and NmbToolUnescape handle tab, line feed, carriage return, backslash and the zero byte, while
 * NmbToolHexText writes Blob bytes as "\x" and hex pairs. NmbToolFieldText picks the form by
 * column type, and NmbToolBlobBytes reads either form back.
 */
#include "NmbToolText.h"

#include "NmbRecordValues.h"
#include "NmbText.h"
#include "NmbTypes.h"

namespace nmb {

std::string NmbToolEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    switch (ch) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

bool NmbToolUnescape(std::string_view value, std::string& out) {
  out.clear();
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    // A backslash at the very end has nothing to escape, so "ab\" fails with out left holding
    // "ab".
    if (++i >= value.size()) return false;
    switch (value[i]) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      case '0':
        out += '\0';
        break;
      default:
        return false;
    }
  }
  return true;
}

std::string NmbToolHexText(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + 2 * bytes.size());
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool NmbToolBlobBytes(std::string_view text, std::string& out) {
  // Unescape rejects a backslash before 'x', so escaped text never starts with "\x" and the two
  // forms cannot be confused.
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x') return NmbToolUnescape(text, out);
  out.clear();
  // The prefix and whole digit pairs always give an even length: "\xab" (4 characters) yields one
  // byte, and "\xa" (3 characters) fails.
  if (text.size() % 2 != 0) return false;
  for (size_t i = 2; i < text.size(); i += 2) {
    int hi = NmbHexDigit(text[i]), lo = NmbHexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

std::optional<std::string> NmbToolFieldText(TNmbBaseTable& table, const uint8_t* record, int c) {
  std::optional<std::string> v = NmbGetFieldText(table, record, c);
  if (!v) return v;
  // The column's declared type decides the form, so only Blob columns print as hexadecimal.
  if (table.Schema().Columns.GetColumnDef(c).GetColumnType() == nmbBlob) return NmbToolHexText(*v);
  return NmbToolEscape(*v);
}

}  // namespace nmb
