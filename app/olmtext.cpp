/*
 * Turns the raw bytes of a list member into UTF-8 text and splits it into a heading and records,
 * either tab-separated with stray line breaks joined back or comma-separated with quoting. It also
 * reads single fields as integers, hundredths of points and dates, and writes SQL literals.
 * olmDecodeText comes first; its output feeds olmSplitMember or olmSplitCsv, and the value readers
 * then work on the fields of each TOlmRecord. Both splitters raise EOlmImport for an over-long
 * line or a missing heading. They keep the line numbers of records whose field count differs from
 * the heading's.
 */
#include "olmtext.h"

#include <array>
#include <cmath>

#include "DbValue.h"
#include "NmbTypeCharset.h"
#include "olmstate.h"

namespace olm {

namespace {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, no
// code point beyond U+10FFFF).
bool isutf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    // Lead bytes C0 and C1 fall to the final else, so overlong two-byte forms are refused here;
    // overlong three- and four-byte forms are caught after decoding.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid, so a truncated last character sends
    // the whole text to the Windows-1252 path.
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      const auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // E0 80 80 decodes to 0 and fails cp < 0x800; F4 90 80 80 decodes to 0x110000 and fails the
    // upper bound; ED A0 80 decodes to a surrogate.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

// Only the space counts as blank, so a line made only of tabs is not blank to the splitters and is
// split as empty fields.
bool isblank(char c) { return c == ' '; }

// Reads `count` digits at `pos` of `s`; -1 when one is no digit.
int digits(std::string_view s, size_t pos, size_t count) {
  // Positions past the end give -1 instead of reading beyond the view; with at most four digits
  // the value cannot overflow an int.
  if (pos + count > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool validdate(int y, int m, int d) {
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 is a leap year and 1900 is not, so 29.02.1900 is refused while 29.02.2000
  // passes.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[static_cast<size_t>(m - 1)] + (m == 2 && leap ? 1 : 0);
}

}  // namespace

std::string olmDecodeText(std::string_view bytes) {
  // The byte-order mark goes before the UTF-8 check, so it never ends up in the first heading
  // field.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  // Valid UTF-8, plain ASCII included, is returned unchanged; a single invalid sequence makes the
  // whole text be read as Windows-1252, byte by byte.
  if (isutf8(bytes)) return std::string(bytes);
  std::string out;
  // Each byte from 0x80 grows to two or three UTF-8 bytes; the extra eighth is only a reserve
  // estimate.
  out.reserve(bytes.size() + bytes.size() / 8);
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x80)
      out += c;
    else
      nmb::NmbUtf8Append(out, nmb::NmbCp1252CodePoint(b));
  }
  return out;
}

// N tabs always give N+1 fields: an empty line gives one empty field, and "a\t\tb" gives "a", ""
// and "b".
std::vector<std::string> olmSplitTabs(std::string_view line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      fields.emplace_back(line.substr(start));
      return fields;
    }
    fields.emplace_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

TOlmMember olmSplitMember(const std::string& text, const std::string& name) {
  TOlmMember m;
  std::vector<std::string_view> lines;
  size_t pos = 0;
  // Splits at LF and drops one CR before it, so CRLF and LF files give the same lines; a final
  // line break adds no empty line, because pos then passes the size.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kOlmMaxLine)
      throw EOlmImport("Line " + std::to_string(lines.size() + 1) + " of " + name + " is longer than " +
                       std::to_string(kOlmMaxLine) + " characters: the file is no member of a points list.");
    lines.push_back(line);
    pos = end + 1;
  }
  // Counts every physical line, blank ones included, so it can exceed the heading plus the
  // records.
  m.lines = static_cast<int>(lines.size());
  // The heading must be the very first line: blank lines before it are not skipped, unlike in
  // olmSplitCsv.
  if (lines.empty() || olmTrim(lines[0]).empty()) throw EOlmImport(name + " has no heading line.");
  m.heading = olmSplitTabs(lines[0]);
  const size_t width = m.heading.size();
  size_t i = 1;
  while (i < lines.size()) {
    if (olmTrim(lines[i]).empty()) {
      ++i;
      continue;
    }
    TOlmRecord r;
    r.line = static_cast<int>(i + 1);
    r.fields = olmSplitTabs(lines[i]);
    ++i;
    // A field broken by a stray line break: join with the following lines
    // while the joined record does not overshoot the heading.
    while (r.fields.size() < width && i < lines.size()) {
      std::vector<std::string> next = olmSplitTabs(lines[i]);
      // The first field of next continues the last field, so the joined count is the sum minus
      // one: with width 5, three fields and a three-field next line give 5 and are joined; a
      // four-field next line would give 6 and stops the join.
      if (r.fields.size() + next.size() - 1 > width) break;
      std::string& last = r.fields.back();
      // A space stands in for the line break unless either side is empty; a blank line met here
      // adds nothing and is absorbed.
      if (!last.empty() && !next.front().empty()) last += ' ';
      last += next.front();
      r.fields.insert(r.fields.end(), std::make_move_iterator(next.begin() + 1), std::make_move_iterator(next.end()));
      ++i;
    }
    // A record still short at the end of the text, or too long from the start, is skipped under
    // its first line number; the lines it absorbed are not read again.
    if (r.fields.size() != width)
      m.skipped.push_back(r.line);
    else
      m.records.push_back(std::move(r));
  }
  return m;
}

TOlmMember olmSplitCsv(const std::string& text, const std::string& name) {
  TOlmMember m;
  size_t pos = 0;
  int line = 1;
  bool first = true;
  while (pos < text.size()) {
    const int start = line;
    const size_t from = pos;
    // Starts with one empty field, so a line without commas is one field.
    std::vector<std::string> fields(1);
    bool quoted = false;
    while (pos < text.size()) {
      const char c = text[pos];
      if (quoted) {
        if (c == '"') {
          // Inside quotes a doubled quote is one literal quote; a single one ends quoting but the
          // field goes on, so "ab"cd gives abcd.
          if (pos + 1 < text.size() && text[pos + 1] == '"') {
            fields.back() += '"';
            ++pos;
          } else {
            quoted = false;
          }
        } else {
          // A quoted line break stays in the field and advances the counter, so the next record is
          // numbered by its physical line.
          if (c == '\n') ++line;
          fields.back() += c;
        }
      } else if (c == '"' && fields.back().empty()) {
        quoted = true;
      } else if (c == ',') {
        fields.emplace_back();
      } else if (c == '\n') {
        break;
      } else if (c != '\r' || (pos + 1 < text.size() && text[pos + 1] != '\n')) {
        fields.back() += c;
      }
      ++pos;
      // The limit counts the bytes of the whole record, quoted line breaks included.
      if (pos - from > kOlmMaxLine)
        throw EOlmImport("Line " + std::to_string(start) + " of " + name + " is longer than " +
                         std::to_string(kOlmMaxLine) + " characters: the file is no points list.");
    }
    if (quoted) throw EOlmImport("Line " + std::to_string(start) + " of " + name + " opens a quote it never closes.");
    // Steps over the LF; at the end of the text this puts pos past the size, which also ends the
    // outer loop.
    ++pos;  // the line break
    ++line;
    m.lines = line - 1;
    // A record of one blank field is skipped even before the heading, so leading blank lines are
    // allowed.
    if (fields.size() == 1 && olmTrim(fields[0]).empty()) continue;
    if (first) {
      m.heading = std::move(fields);
      first = false;
    } else if (fields.size() != m.heading.size()) {
      m.skipped.push_back(start);
    } else {
      m.records.push_back({start, std::move(fields)});
    }
  }
  if (first) throw EOlmImport(name + " has no heading line.");
  return m;
}

std::string_view olmTrim(std::string_view text) {
  while (!text.empty() && isblank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isblank(text.back())) text.remove_suffix(1);
  return text;
}

std::string olmSqlText(std::string_view text) {
  std::string s = "'";
  for (char c : text) {
    // O'Neil becomes 'O''Neil'.
    if (c == '\'') s += '\'';
    s += c;
  }
  return s + "'";
}

std::optional<int32_t> olmCleanInt(std::string_view text) {
  text = olmTrim(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Over ten digits can never fit 32 bits, and the limit keeps v within int64 while digits are
  // added; a lone sign or blanks give nothing.
  if (text.empty() || text.size() > 10) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  // The range is checked after the sign, so -2147483648 is accepted and 2147483648 is not.
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::optional<int32_t> olmReadPoints(std::string_view text) {
  text = olmTrim(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int64_t whole = 0;
  size_t i = 0;
  int intdigits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++intdigits) {
    whole = whole * 10 + (text[i] - '0');
    // The cap keeps whole * 100 far from int64 overflow; any value this large fails the width test
    // below anyway.
    if (whole > 100000000) return std::nullopt;
  }
  int64_t hundredths = whole * 100;
  int fracdigits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int64_t frac = 0;  // the first three decimals, in thousandths
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++fracdigits)
      if (fracdigits < 3) frac = frac * 10 + (text[i] - '0');
    for (int k = fracdigits; k < 3; ++k) frac *= 10;
    // "12.345" gives (345 + 5) / 10 = 35, so 1235; "12.344" gives 1234. The sign is applied only
    // afterwards.
    hundredths += (frac + 5) / 10;  // half away from zero on the magnitude
  }
  // Trailing characters, or no digits at all as in "." or "-", give nothing; "5." and ".5" are
  // accepted.
  if (i != text.size() || intdigits + fracdigits == 0) return std::nullopt;
  if (negative) hundredths = -hundredths;
  // The text with two decimals must fit the 8 characters of its column.
  if (olmPointsText(static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(hundredths, INT32_MAX), INT32_MIN)))
          .size() > 8)
    return std::nullopt;
  return static_cast<int32_t>(hundredths);
}

std::string olmPointsText(int32_t hundredths) {
  // Works on the magnitude in 64 bits so INT32_MIN can be negated: -5 gives "-0.05", 1250 gives
  // "12.50".
  const int64_t v = hundredths;
  const int64_t a = v < 0 ? -v : v;
  std::string s = (v < 0 ? "-" : "") + std::to_string(a / 100) + ".";
  s += static_cast<char>('0' + (a % 100) / 10);
  s += static_cast<char>('0' + a % 10);
  return s;
}

std::optional<double> olmReadDate(std::string_view text) {
  text = olmTrim(text);
  // All three forms have exactly ten characters, so "1.2.2020" is refused.
  if (text.size() != 10) return std::nullopt;
  int y, m, d;
  // Tried first, so a text with dashes at positions 4 and 7 is never read day first.
  if (text[4] == '-' && text[7] == '-') {
    y = digits(text, 0, 4);
    m = digits(text, 5, 2);
    d = digits(text, 8, 2);
  } else if ((text[2] == '.' && text[5] == '.') || (text[2] == '-' && text[5] == '-')) {
    d = digits(text, 0, 2);
    m = digits(text, 3, 2);
    y = digits(text, 6, 4);
  } else {
    return std::nullopt;
  }
  // digits gives -1 for a non-digit, which is caught here before the calendar check.
  if (y < 0 || m < 0 || d < 0 || !validdate(y, m, d)) return std::nullopt;
  nmb::components::TDateParts p;
  p.Year = y;
  p.Month = m;
  p.Day = d;
  return nmb::components::EncodeDateTime(p);
}

std::string olmUpper(std::string s) {
  // Only a to z change; bytes of UTF-8 sequences are negative or above 'z' and stay as they are.
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

std::string olmBaseName(const std::string& path) {
  // Either separator counts; a path ending in one gives an empty name.
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool olmSameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

bool olmIsSector(std::string_view code) {
  for (const char* item : kSectorItems)
    if (code.size() == 2 && code == std::string_view(item, 2)) return true;
  return false;
}

}  // namespace olm
