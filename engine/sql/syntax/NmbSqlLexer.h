// The NimbraSQL lexer and the parser's exceptions.
//
// The lexer reads a UTF-8 text one token at a time; the parser keeps exactly
// one token of lookahead (the current token) and may save the whole lexer
// state and return to it later. Characters are compared as code points;
// bytes that are not valid UTF-8 are single characters that belong to no
// class, so they can only appear inside strings, quoted names and comments,
// where they are kept unchanged. Reading never goes past the end of the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "NmbError.h"

namespace nmb {

enum TSqlTokenType : uint8_t {
  sqltAction,
  sqltAdd,
  sqltAll,
  sqltAlter,
  sqltAnd,
  sqltAny,
  sqltAs,
  sqltAsc,
  sqltAsterisk,
  sqltAt,
  sqltBetween,
  sqltBoth,
  sqltBy,
  sqltCascade,
  sqltCase,
  sqltCheck,
  sqltCollate,
  sqltColumn,
  sqltComma,
  sqltConstraint,
  sqltContains,
  sqltContaining,
  sqltCorresponding,
  sqltCreate,
  sqltCross,
  sqltDat,
  sqltDataType,
  sqltDefault,
  sqltDelete,
  sqltDesc,
  sqltDictionary,
  sqltDistinct,
  sqltDiv,
  sqltDivisor,
  sqltDot,
  sqltDrop,
  sqltElse,
  sqltEncryption,
  sqltEnd,
  sqltEndOfStatement,
  sqltEqual,
  sqltEqualOrGreater,
  sqltEqualOrLess,
  sqltEscape,
  sqltExcept,
  sqltExclamationMark,
  sqltExists,
  sqltFalse,
  sqltFor,
  sqltForeign,
  sqltFrom,
  sqltFull,
  sqltFulltextIndex,
  sqltGroup,
  sqltGreater,
  sqltHas,
  sqltHaving,
  sqltIdentifier,
  sqltIn,
  sqltIndex,
  sqltInner,
  sqltInsert,
  sqltIntersect,
  sqltInto,
  sqltIs,
  sqltJoin,
  sqltKey,
  sqltLeading,
  sqltLeftParenthesis,
  sqltLeft,
  sqltLess,
  sqltLevel,
  sqltLike,
  sqltMinus,
  sqltMod,
  sqltModify,
  sqltNo,
  sqltNot,
  sqltNotEqual,
  sqltNull,
  sqltNumber,
  sqltOn,
  sqltOr,
  sqltOrder,
  sqltOuter,
  sqltParameter,
  sqltPassword,
  sqltPipe,
  sqltPlus,
  sqltPrecision,
  sqltPrimary,
  sqltReference,
  sqltReferences,
  sqltRename,
  sqltRight,
  sqltRightParenthesis,
  sqltSelect,
  sqltSemicolon,
  sqltSet,
  sqltSome,
  sqltString,
  sqltTable,
  sqltThen,
  sqltTo,
  sqltTop,
  sqltTrailing,
  sqltTrue,
  sqltUnion,
  sqltUnique,
  sqltUpdate,
  sqltValues,
  sqltWhen,
  sqltWhere,
};

// A parse error: engine code and message, with the row, column and text of
// the line where it was found. Row and column are 0 for an error without a
// position.
class ESqlParser : public ENmbCompilerError {
 public:
  ESqlParser(int code, const std::string& message, std::string line, int row, int col, std::string desc)
      : ENmbCompilerError(code, message, "SQL command", std::move(line), row, col), Desc(std::move(desc)) {}
  std::string Desc;  // the message's argument text
};

// A token that does not fit the grammar (code 56).
class ENmbSqlUnexpectedToken : public ESqlParser {
 public:
  ENmbSqlUnexpectedToken(const std::string& message, std::string line, int row, int col, std::string expected,
                         std::string found)
      : ESqlParser(56, message, std::move(line), row, col, std::move(expected)), TokenFound(std::move(found)) {}
  std::string TokenFound;
};

// The current token and where the lexer stands: everything needed to go back.
struct TSqlLexState {
  size_t Pos = 0;       // next byte to read
  size_t TokenPos = 0;  // first byte of the current token
  TSqlTokenType Type = sqltEndOfStatement;
  std::string Text;
  int32_t ParameterCount = 0;  // "?" parameters seen so far
};

// Splits a NimbraSQL text into tokens.
class TSqlLexer {
 public:
  // "?" is a positional parameter and ":" is not allowed.
  bool FIsOdbcCompatible = false;
  // Numbers may use the local decimal separator. The engine's separator is
  // always ".", which every number may use anyway, so this changes nothing.
  bool FAllowLocalFormats = false;

  // Tokens read since the counter was last reset; backtracking does not
  // lower it, so it measures the work done.
  uint64_t FTokensRead = 0;

  void SetText(std::string text) { FStatementText = std::move(text); }
  const std::string& Text() const { return FStatementText; }

  // Goes back to the start of the text and reads the first token.
  void Start();
  // Reads the next token into the current one.
  void Next();

  TSqlTokenType Type() const { return S.Type; }
  const std::string& TokenText() const { return S.Text; }
  size_t TokenPos() const { return S.TokenPos; }
  bool Is(TSqlTokenType t) const { return S.Type == t; }

  const TSqlLexState& Save() const { return S; }
  void Restore(const TSqlLexState& s) { S = s; }

  // Raises `code` with `args`, positioned at byte `at` of the text.
  [[noreturn]] void Fail(int code, std::initializer_list<TNmbArg> args, size_t at) const;
  // Raises code 56: `expected` expected but the current token found.
  [[noreturn]] void FailExpected(const std::string& expected) const;
  [[noreturn]] void FailExpected(TSqlTokenType expected) const { FailExpected(TokenTypeText(expected)); }

  // The text naming a token kind in messages: a keyword's spelling, a
  // symbol or the name of a class of tokens ("<identifier>" ...).
  static std::string TokenTypeText(TSqlTokenType t);

  // Row, column (1-based, in characters) and line text of byte `at`.
  void Position(size_t at, int& row, int& col, std::string& line) const;

 private:
  // The code point at byte `at` and its length in bytes; a byte that starts
  // no valid UTF-8 sequence is returned as 0xFFFD with length 1.
  char32_t Peek(size_t at, int& len) const;
  char32_t PeekAt(size_t at) const {
    int len;
    return Peek(at, len);
  }
  void ReadNumber();
  void ReadWord();
  void ReadQuoted(char close, bool doubledEscapes, TSqlTokenType type);
  [[noreturn]] void FailChar(size_t at) const;

  std::string FStatementText;
  TSqlLexState S;
};

// The keyword a word token is (compared ignoring case), or sqltIdentifier.
TSqlTokenType NmbSqlKeywordType(std::string_view word);

}  // namespace nmb
