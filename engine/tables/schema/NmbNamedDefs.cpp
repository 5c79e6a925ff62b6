/*
 * Parses and prints the column lists of candidate keys and foreign keys, and gives constraints
 * default names. Comma text is split, and each item is trimmed of spaces and of one leading "$";
 * NmbJoin rebuilds lists. Foreign keys keep each column with a "$", while candidate keys keep bare
 * names. Generated constraint names come from 1-based list positions.
 */
#include "NmbNamedDefs.h"

#include "NmbError.h"

namespace nmb {

namespace {

// Removes one "$" only, so "$$a" becomes "$a".
std::string StripDollar(const std::string& s) { return !s.empty() && s[0] == '$' ? s.substr(1) : s; }

std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  // Only the space character counts as blank. A text of spaces alone trims to an empty item.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

}  // namespace

std::vector<std::string> NmbSplitCommaList(const std::string& text) {
  std::vector<std::string> out;
  // Empty text yields no items. "a,,b" yields three items, the middle one empty, and "a," yields a
  // trailing empty item.
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string NmbJoin(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

TNmbCandidateKeyDef::TNmbCandidateKeyDef(std::string name, bool isPrimary, const std::string& columns)
    : TNmbNamedDef(std::move(name)), IsPrimary(isPrimary) {
  for (std::string item : NmbSplitCommaList(columns)) {
    // Trimming comes first, so a blank before "$" does not hide it: " ${x} " becomes "{x}", then
    // "x".
    item = StripDollar(TrimBlanks(item));
    if (item.size() >= 2 && item.front() == '{' && item.back() == '}') item = item.substr(1, item.size() - 2);
    ColumnNames.push_back(item);
  }
}

std::string TNmbCandidateKeyDef::ColumnNamesStr() const { return NmbJoin(ColumnNames, ","); }

std::string TNmbCandidateKeyDef::ColumnNamesNmb() const {
  std::vector<std::string> wrapped;
  for (const std::string& n : ColumnNames) wrapped.push_back("${" + n + "}");
  return NmbJoin(wrapped, ",");
}

TNmbForeignKeyDef::TNmbForeignKeyDef(std::string name, const std::string& columns, std::string parentTable,
                                     const std::string& parentColumns, TNmbReferentialAction update,
                                     TNmbReferentialAction del)
    : TNmbNamedDef(std::move(name)), ParentTableName(std::move(parentTable)), UpdateAction(update), DeleteAction(del) {
  // One "$" is stripped before one is added, so " a " and "$a" both store "$a".
  for (const std::string& c : NmbSplitCommaList(columns)) ColumnNames.push_back("$" + StripDollar(TrimBlanks(c)));
  for (const std::string& c : NmbSplitCommaList(parentColumns))
    ParentColumnNames.push_back("$" + StripDollar(TrimBlanks(c)));
}

std::string TNmbForeignKeyDef::ColumnNamesStr() const {
  std::vector<std::string> names;
  for (const std::string& n : ColumnNames) names.push_back(StripDollar(n));
  return NmbJoin(names, ",");
}

std::string TNmbForeignKeyDef::ParentColumnNamesStr() const {
  std::vector<std::string> names;
  for (const std::string& n : ParentColumnNames) names.push_back(StripDollar(n));
  return NmbJoin(names, ",");
}

void NmbNameConstraints(TNmbNamedDefs<TNmbCheckDef>& checks, TNmbNamedDefs<TNmbForeignKeyDef>& fks) {
  for (int i = 0; i < checks.Count(); ++i)
    if (checks.GetNamedDef(i).Name.empty()) checks.GetNamedDef(i).Name = "Check" + std::to_string(i + 1);
  for (int i = 0; i < fks.Count(); ++i)
    if (fks.GetNamedDef(i).Name.empty()) fks.GetNamedDef(i).Name = "FK" + std::to_string(i + 1);
  for (int i = 0; i < checks.Count(); ++i)
    if (checks.FindByName(checks.GetNamedDef(i).Name) != i) throw ENmbEngine::Fmt(71, {checks.GetNamedDef(i).Name});
  for (int i = 0; i < fks.Count(); ++i)
    if (fks.FindByName(fks.GetNamedDef(i).Name) != i) throw ENmbEngine::Fmt(71, {fks.GetNamedDef(i).Name});
}

}  // namespace nmb
