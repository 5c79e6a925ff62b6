// Reading the text members of a list archive: the character set, the
// lines and their fields, and the values the import takes from them.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace olm {

// The archive or one of its members cannot be imported; nothing is written.
class EOlmImport : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A physical line longer than this is no line of a list member.
inline constexpr size_t kOlmMaxLine = 65536;

// `bytes` as UTF-8: kept when it is valid UTF-8, otherwise read as
// Windows-1252 and converted. A leading byte-order mark is dropped.
std::string olmDecodeText(std::string_view bytes);

// One record of a member: its fields and the number of the line it starts on
// (the heading is line 1).
struct TOlmRecord {
  int line = 0;
  std::vector<std::string> fields;
};

// A member split into its heading and records. Fields are separated by tabs
// and keep their blanks. Blank lines are skipped. A line with fewer fields
// than the heading is joined with the next ones while the joined record has
// at most the heading's field count (a field that held a stray line break);
// a line that cannot be completed, or has more fields than the heading, is
// skipped and its number kept in `skipped`.
struct TOlmMember {
  std::vector<std::string> heading;
  std::vector<TOlmRecord> records;
  std::vector<int> skipped;
  int lines = 0;  // physical lines, the heading included
};

// Splits a decoded member text. Raises EOlmImport naming `name` when a line
// is longer than kOlmMaxLine or the text has no heading line.
TOlmMember olmSplitMember(const std::string& text, const std::string& name);
// The fields of one line, split at every tab.
std::vector<std::string> olmSplitTabs(std::string_view line);

// A comma-separated text split into records (RFC 4180: fields in double
// quotes may hold commas, line breaks and doubled quotes). The first record
// is the heading; blank lines are skipped; a record whose field count
// differs from the heading's is skipped and its line number kept. Raises
// EOlmImport naming `name` for a record longer than kOlmMaxLine or a quote
// left open at the end.
TOlmMember olmSplitCsv(const std::string& text, const std::string& name);

// `text` as an SQL string literal: in apostrophes, each apostrophe doubled.
std::string olmSqlText(std::string_view text);

// A clean 32-bit integer: optional blanks, an optional sign, digits and
// optional blanks, nothing else, within the range of 32 bits.
std::optional<int32_t> olmCleanInt(std::string_view text);

// Points read as a decimal number ("680.26", " 12.5 ", "7"): the count of
// hundredths, more decimals rounded half away from zero; nothing when the
// text is empty, unreadable or does not fit the points text column.
std::optional<int32_t> olmReadPoints(std::string_view text);
// Hundredths as the points text with exactly two decimals ("12.50").
std::string olmPointsText(int32_t hundredths);

// A calendar date read from "YYYY-MM-DD", "DD.MM.YYYY" or "DD-MM-YYYY"
// (blanks around it allowed), as days since 1899-12-30; nothing when the
// text is no valid date in one of these forms.
std::optional<double> olmReadDate(std::string_view text);

// Text with the blanks at both ends removed.
std::string_view olmTrim(std::string_view text);

// `s` with its ASCII letters in upper case.
std::string olmUpper(std::string s);
// The part of `path` after its last "/" (or "\\", as archives name members).
std::string olmBaseName(const std::string& path);

// Whether `a` and `b` are equal ignoring the case of ASCII letters.
bool olmSameName(std::string_view a, std::string_view b);

// The eight sector codes; whether `code` is one of them.
bool olmIsSector(std::string_view code);

}  // namespace olm
