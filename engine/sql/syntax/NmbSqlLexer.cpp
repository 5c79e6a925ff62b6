/*
 * Splits a UTF-8 SQL text into tokens, reading one token per Next call into the saved lexer state
 * S. Next skips whitespace and comments, then dispatches on the first byte to a symbol, a quoted
 * name or string, a named or positional parameter, a number or a word. Words are mapped to
 * keywords by a case-insensitive lookup in a static table. Peek decodes one code point and
 * Position turns a byte offset into a row, a character column and the line text. Every error goes
 * through Fail or FailExpected, which throw parser exceptions carrying that position.
 */
#include "NmbSqlLexer.h"

#include <string_view>
#include <unordered_map>

namespace nmb {

namespace {

constexpr char32_t kBad = 0xFFFD;

bool IsWhite(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsAsciiLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The six code points listed here may start and continue a word; 0xDF is accepted only inside a
// word by IsWordCont.
bool IsUmlaut(char32_t c) { return c == 0xC4 || c == 0xD6 || c == 0xDC || c == 0xE4 || c == 0xF6 || c == 0xFC; }
bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool IsWordStart(char32_t c) { return IsAsciiLetter(c) || IsUmlaut(c); }
bool IsWordCont(char32_t c) { return IsWordStart(c) || c == 0xDF || IsDigit(c) || c == '-' || c == '_'; }
// Besides digits, "_", "." and ":" continue a number, so "12:30" or "1.5.2" is read as one number
// token whose meaning is left to later stages.
bool IsNumberCont(char32_t c) { return IsDigit(c) || c == '_' || c == '.' || c == ':'; }

struct TKeyword {
  const char* Spelling;
  TSqlTokenType Type;
};

const TKeyword kKeywords[] = {
    {"ACTION", sqltAction},
    {"ADD", sqltAdd},
    {"ALL", sqltAll},
    {"ALTER", sqltAlter},
    {"AND", sqltAnd},
    {"ANY", sqltAny},
    {"AS", sqltAs},
    {"ASC", sqltAsc},
    {"ASCENDING", sqltAsc},
    {"AT", sqltAt},
    {"BETWEEN", sqltBetween},
    {"BOTH", sqltBoth},
    {"BY", sqltBy},
    {"CASCADE", sqltCascade},
    {"CASE", sqltCase},
    {"CHECK", sqltCheck},
    {"COLLATE", sqltCollate},
    {"COLUMN", sqltColumn},
    {"CONSTRAINT", sqltConstraint},
    {"CONTAINING", sqltContaining},
    {"CONTAINS", sqltContains},
    {"CORRESPONDING", sqltCorresponding},
    {"CREATE", sqltCreate},
    {"CROSS", sqltCross},
    {"DAT", sqltDat},
    {"DEFAULT", sqltDefault},
    {"DELETE", sqltDelete},
    {"DESC", sqltDesc},
    {"DESCENDING", sqltDesc},
    {"DICTIONARY", sqltDictionary},
    {"DIV", sqltDiv},
    {"DISTINCT", sqltDistinct},
    {"DROP", sqltDrop},
    {"ENCRYPTION", sqltEncryption},
    {"ELSE", sqltElse},
    {"END", sqltEnd},
    {"ESCAPE", sqltEscape},
    {"EXCEPT", sqltExcept},
    {"EXISTS", sqltExists},
    {"FALSE", sqltFalse},
    {"FOR", sqltFor},
    {"FOREIGN", sqltForeign},
    {"FROM", sqltFrom},
    {"FULL", sqltFull},
    {"FULLTEXTINDEX", sqltFulltextIndex},
    {"GROUP", sqltGroup},
    {"HAS", sqltHas},
    {"HAVING", sqltHaving},
    {"IN", sqltIn},
    {"INDEX", sqltIndex},
    {"INNER", sqltInner},
    {"INSERT", sqltInsert},
    {"INTERSECT", sqltIntersect},
    {"INTO", sqltInto},
    {"IS", sqltIs},
    {"JOIN", sqltJoin},
    {"KEY", sqltKey},
    {"LEADING", sqltLeading},
    {"LEFT", sqltLeft},
    {"LEVEL", sqltLevel},
    {"LIKE", sqltLike},
    {"MOD", sqltMod},
    {"MODIFY", sqltModify},
    {"NO", sqltNo},
    {"NOT", sqltNot},
    {"NULL", sqltNull},
    {"NUMERIC", sqltNull},
    {"ON", sqltOn},
    {"OR", sqltOr},
    {"ORDER", sqltOrder},
    {"OUTER", sqltOuter},
    {"PASSWORD", sqltPassword},
    {"PRECISION", sqltPrecision},
    {"PRIMARY", sqltPrimary},
    {"REFERENCES", sqltReferences},
    {"RENAME", sqltRename},
    {"RIGHT", sqltRight},
    {"SELECT", sqltSelect},
    {"SET", sqltSet},
    {"SOME", sqltSome},
    {"TABLE", sqltTable},
    {"THEN", sqltThen},
    {"TO", sqltTo},
    {"TOP", sqltTop},
    {"TRAILING", sqltTrailing},
    {"TRUE", sqltTrue},
    {"UNION", sqltUnion},
    {"UNIQUE", sqltUnique},
    {"UPDATE", sqltUpdate},
    {"VALUES", sqltValues},
    {"WHEN", sqltWhen},
    {"WHERE", sqltWhere},
};
// The length of "CORRESPONDING" and "FULLTEXTINDEX"; longer words cannot be keywords, which also
// bounds the buffer in NmbSqlKeywordType.
constexpr size_t kLongestKeyword = 13;

const std::unordered_map<std::string_view, TSqlTokenType>& KeywordMap() {
  // The map is built on first use and never destroyed, so lookups stay valid during static
  // destruction; its keys point at the string literals of kKeywords.
  static const auto* m = [] {
    auto* r = new std::unordered_map<std::string_view, TSqlTokenType>();
    for (const TKeyword& k : kKeywords) r->emplace(k.Spelling, k.Type);
    return r;
  }();
  return *m;
}

}  // namespace

std::string TSqlLexer::TokenTypeText(TSqlTokenType t) {
  // Symbols, token classes and the types with several spellings are fixed here. sqltPlus reads "+"
  // although "||" also produces it, and sqltMod reads "%" rather than MOD.
  switch (t) {
    case sqltLeftParenthesis:
      return "(";
    case sqltRightParenthesis:
      return ")";
    case sqltComma:
      return ",";
    case sqltSemicolon:
      return ";";
    case sqltAsterisk:
      return "*";
    case sqltDot:
      return ".";
    case sqltEqual:
      return "=";
    case sqltNotEqual:
      return "!=";
    case sqltPlus:
      return "+";
    case sqltMinus:
      return "-";
    case sqltDivisor:
      return "/";
    case sqltMod:
      return "%";
    case sqltExclamationMark:
      return "!";
    case sqltGreater:
      return ">";
    case sqltEqualOrGreater:
      return ">=";
    case sqltLess:
      return "<";
    case sqltEqualOrLess:
      return "<=";
    case sqltParameter:
      return ":";
    case sqltPipe:
      return "|";
    case sqltDataType:
      return "<data type>";
    case sqltEndOfStatement:
      return "<end of statement>";
    case sqltIdentifier:
      return "<identifier>";
    case sqltReference:
      return "<name of table, index, column etc.>";
    case sqltString:
      return "<string>";
    case sqltNumber:
      return "<number>";
    case sqltAsc:
      return "ASC";
    case sqltDesc:
      return "DESC";
    case sqltNull:
      return "NULL";
    default:
      // Other keywords give the first spelling kKeywords lists for the type, and a type with no
      // spelling gives "?".
      for (const TKeyword& k : kKeywords) {
        if (k.Type == t) return k.Spelling;
      }
      return "?";
  }
}

char32_t TSqlLexer::Peek(size_t at, int& len) const {
  const std::string& s = FStatementText;
  len = 1;
  // Past the end 0 comes back, a value that is neither whitespace nor part of any word or number,
  // so the scanning loops stop there.
  if (at >= s.size()) return 0;
  auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) return b0;
  int n;
  char32_t c;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    c = b0 & 0x07;
  } else {
    return kBad;
  }
  // A sequence cut off by the end of the text is invalid; only its lead byte is consumed, because
  // len stays 1.
  if (at + n > s.size()) return kBad;
  for (int i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xC0) != 0x80) return kBad;
    // For the bytes C3 A9 the lead gives 0x03, and (0x03 << 6) | 0x29 yields the code point 0xE9
    // with len 2.
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms and surrogates are not characters.
  if ((n == 2 && c < 0x80) || (n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
      (c >= 0xD800 && c <= 0xDFFF))
    return kBad;
  // Only a complete, valid sequence moves len past 1, so every invalid byte counts as one
  // character.
  len = n;
  return c;
}

void TSqlLexer::Position(size_t at, int& row, int& col, std::string& line) const {
  const std::string& s = FStatementText;
  if (at >= s.size() && !s.empty()) {
    // At the end of the text the error lies on its last character.
    at = s.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  }
  // This clamp matters only for an empty text, where the reported position becomes row 1, column
  // 1.
  if (at > s.size()) at = s.size();
  row = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < at; ++i) {
    if (s[i] == '\n') {
      ++row;
      lineStart = i + 1;
    }
  }
  col = 1;
  // Columns count characters, not bytes: on the line "é=1" byte 2 ("=") is column 2.
  for (size_t i = lineStart; i < at;) {
    int len;
    Peek(i, len);
    i += len;
    ++col;
  }
  size_t lineEnd = lineStart;
  while (lineEnd < s.size() && s[lineEnd] != '\n' && s[lineEnd] != '\r') ++lineEnd;
  line = s.substr(lineStart, lineEnd - lineStart);
}

void TSqlLexer::Fail(int code, std::initializer_list<TNmbArg> args, size_t at) const {
  int row, col;
  std::string line;
  Position(at, row, col, line);
  // Desc receives the first argument only when it is text, otherwise it stays empty.
  std::string desc = args.size() > 0 && args.begin()->IsText() ? args.begin()->Text() : "";
  throw ESqlParser(code, ENmbEngine::Fmt(code, args).Message(), std::move(line), row, col, std::move(desc));
}

void TSqlLexer::FailExpected(const std::string& expected) const {
  int row, col;
  std::string line;
  // The error is placed at the start of the current token, and that token's text is reported as
  // what was found.
  Position(S.TokenPos, row, col, line);
  std::string msg = ENmbEngine::Fmt(56, {expected, S.Text}).Message();
  throw ENmbSqlUnexpectedToken(msg, std::move(line), row, col, expected, S.Text);
}

void TSqlLexer::FailChar(size_t at) const {
  int len;
  Peek(at, len);
  // The offending character is the message argument, but the position is the token start, which
  // for a bad character after a number is the number itself.
  Fail(45, {std::string_view(FStatementText).substr(at, len)}, S.TokenPos);
}

void TSqlLexer::Start() {
  // Resetting S also resets ParameterCount, so "?" numbering restarts at Param1 for each pass over
  // the text.
  S = TSqlLexState();
  Next();
}

void TSqlLexer::Next() {
  const std::string& s = FStatementText;
  const size_t n = s.size();
  // Counts every call, including those that only report the end of statement again.
  ++FTokensRead;
  for (;;) {
    while (S.Pos < n && IsWhite(static_cast<unsigned char>(s[S.Pos]))) ++S.Pos;
    S.TokenPos = S.Pos;
    // At the end the lexer stays put, so repeated Next calls keep returning sqltEndOfStatement.
    if (S.Pos >= n) {
      S.Type = sqltEndOfStatement;
      S.Text = "<end of statement>";
      return;
    }
    const char c = s[S.Pos];
    const char next = S.Pos + 1 < n ? s[S.Pos + 1] : '\0';
    auto symbol = [&](TSqlTokenType t, size_t len) {
      S.Type = t;
      S.Text.assign(s, S.Pos, len);
      S.Pos += len;
    };
    switch (c) {
      case '!':
        if (next == '=') return symbol(sqltNotEqual, 2);
        return symbol(sqltExclamationMark, 1);
      case '"':
        return ReadQuoted('"', true, sqltReference);
      case '[':
        return ReadQuoted(']', false, sqltReference);
      case '\'':
        return ReadQuoted('\'', true, sqltString);
      // "$" takes a name without quotes; it may be empty when no word character follows, and the
      // "$" itself is not part of the text.
      case '$': {
        size_t p = S.Pos + 1;
        int len;
        while (p < n && IsWordCont(Peek(p, len))) p += len;
        S.Type = sqltReference;
        S.Text.assign(s, S.Pos + 1, p - S.Pos - 1);
        S.Pos = p;
        return;
      }
      case '%':
        return symbol(sqltMod, 1);
      case '(':
        return symbol(sqltLeftParenthesis, 1);
      case ')':
        return symbol(sqltRightParenthesis, 1);
      case '*':
        return symbol(sqltAsterisk, 1);
      case '+':
        return symbol(sqltPlus, 1);
      case ',':
        return symbol(sqltComma, 1);
      case '.':
        return symbol(sqltDot, 1);
      case ';':
        return symbol(sqltSemicolon, 1);
      case '=':
        return symbol(sqltEqual, 1);
      case '-':
        // A "--" comment runs up to the newline, which the next pass skips as whitespace; "//"
        // below works the same way.
        if (next == '-') {
          while (S.Pos < n && s[S.Pos] != '\n') ++S.Pos;
          continue;
        }
        return symbol(sqltMinus, 1);
      case '/':
        if (next == '/') {
          while (S.Pos < n && s[S.Pos] != '\n') ++S.Pos;
          continue;
        }
        if (next == '*') {
          size_t end = s.find("*/", S.Pos + 2);
          S.Pos = end == std::string::npos ? n : end + 2;
          continue;
        }
        return symbol(sqltDivisor, 1);
      case '<':
        if (next == '=') {
          // "<=>" is read as a three-character not-equal, "<>" as a two-character one.
          if (S.Pos + 2 < n && s[S.Pos + 2] == '>') return symbol(sqltNotEqual, 3);
          return symbol(sqltEqualOrLess, 2);
        }
        if (next == '>') return symbol(sqltNotEqual, 2);
        return symbol(sqltLess, 1);
      case '>':
        if (next == '=') return symbol(sqltEqualOrGreater, 2);
        return symbol(sqltGreater, 1);
      case '|':
        // "||" becomes sqltPlus with text "||"; a single "|" raises code 45 through Fail, which
        // does not return.
        if (next == '|') return symbol(sqltPlus, 2);
        Fail(45, {"|"}, S.Pos);
      case ':': {
        if (FIsOdbcCompatible || S.Pos + 1 >= n) Fail(45, {":"}, S.Pos);
        int len;
        // The name must start with a letter, so ":1" is refused at the character after the colon.
        if (!IsWordStart(Peek(S.Pos + 1, len))) FailChar(S.Pos + 1);
        size_t p = S.Pos + 1;
        while (p < n && IsWordCont(Peek(p, len))) p += len;
        S.Type = sqltParameter;
        S.Text.assign(s, S.Pos + 1, p - S.Pos - 1);
        S.Pos = p;
        return;
      }
      case '?':
        if (!FIsOdbcCompatible) Fail(45, {"?"}, S.Pos);
        ++S.Pos;
        ++S.ParameterCount;
        S.Type = sqltParameter;
        // Positional parameters are named Param1, Param2 and so on; the counter lives in S, so
        // Restore rewinds the numbering along with the position.
        S.Text = "Param" + std::to_string(S.ParameterCount);
        return;
      default:
        break;
    }
    if (IsDigit(static_cast<unsigned char>(c))) return ReadNumber();
    int len;
    if (IsWordStart(Peek(S.Pos, len))) return ReadWord();
    FailChar(S.Pos);
  }
}

void TSqlLexer::ReadNumber() {
  const std::string& s = FStatementText;
  const size_t n = s.size();
  size_t p = S.Pos;
  while (p < n && IsNumberCont(static_cast<unsigned char>(s[p]))) ++p;
  // The exponent is optional; "1.5e-3" is one token, and its sign is taken only directly after the
  // E.
  if (p < n && (s[p] == 'E' || s[p] == 'e')) {
    ++p;
    if (p < n && (s[p] == '+' || s[p] == '-')) ++p;
    while (p < n && IsDigit(static_cast<unsigned char>(s[p]))) ++p;
  }
  // A word character right after a number is an error; a "-" ends the
  // number instead, so 2005-12-31 is a subtraction.
  int len;
  char32_t after = Peek(p, len);
  // Because the check runs on code points, "12abc" fails at "a" while "12 abc" is two tokens.
  if (p < n && after != '-' && IsWordCont(after)) {
    S.TokenPos = S.Pos;
    FailChar(p);
  }
  S.Type = sqltNumber;
  S.Text.assign(s, S.Pos, p - S.Pos);
  S.Pos = p;
}

void TSqlLexer::ReadWord() {
  const std::string& s = FStatementText;
  const size_t n = s.size();
  size_t p = S.Pos;
  int len;
  Peek(p, len);
  p += len;
  while (p < n && IsWordCont(Peek(p, len))) p += len;
  S.Text.assign(s, S.Pos, p - S.Pos);
  S.Pos = p;
  // Keywords come back as their own types, so a quoted name is the only way to use a keyword as an
  // identifier.
  S.Type = NmbSqlKeywordType(S.Text);
}

TSqlTokenType NmbSqlKeywordType(std::string_view word) {
  if (word.size() > kLongestKeyword) return sqltIdentifier;
  char upper[kLongestKeyword];
  for (size_t i = 0; i < word.size(); ++i) {
    char ch = word[i];
    // Only ASCII letters are folded, so words containing non-ASCII bytes never match a keyword.
    upper[i] = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
  }
  const auto& map = KeywordMap();
  auto it = map.find(std::string_view(upper, word.size()));
  return it == map.end() ? sqltIdentifier : it->second;
}

void TSqlLexer::ReadQuoted(char close, bool doubledEscapes, TSqlTokenType type) {
  const std::string& s = FStatementText;
  const size_t n = s.size();
  size_t p = S.Pos + 1;
  std::string text;
  for (;;) {
    size_t q = s.find(close, p);
    if (q == std::string::npos) {
      S.Pos = n;
      // A missing closing quote is reported as the closing character expected at the end, which
      // Position places on the text's last character.
      S.TokenPos = n;  // reported on the last character of the text
      S.Text = "<end of statement>";
      FailExpected(std::string(1, close));
    }
    text.append(s, p, q - p);
    // In '...' and "..." a doubled closing character stands for one, so 'it''s' reads as it's; in
    // [...] the first "]" always ends the name.
    if (doubledEscapes && q + 1 < n && s[q + 1] == close) {
      text.push_back(close);
      p = q + 2;
      continue;
    }
    p = q + 1;
    break;
  }
  S.Type = type;
  S.Text = std::move(text);
  S.Pos = p;
}

}  // namespace nmb
