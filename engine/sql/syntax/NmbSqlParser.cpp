// Entry points, statements, queries, INSERT, UPDATE and DELETE.
#include "NmbSqlParser.h"

namespace nmb {

// Fails with code 60 when FDepth has already reached kMaxNesting, or when work so far plus tokens
// read exceeds kMaxWork. The increment comes after the check, so a guard that throws leaves FDepth
// unchanged and its destructor never runs.
TSqlNestingGuard::TSqlNestingGuard(TSqlParser& p) : P(p) {
  if (P.FDepth >= TSqlParser::kMaxNesting || P.FWork + P.L.FTokensRead > TSqlParser::kMaxWork) {
    P.Fail(60, "", P.L.TokenPos());
  }
  ++P.FDepth;
}

// ------------------------------------------------------------------ helpers

bool TSqlParser::Accept(TSqlTokenType t) {
  if (!L.Is(t)) return false;
  L.Next();
  return true;
}

void TSqlParser::Expect(TSqlTokenType t) {
  if (!L.Is(t)) L.FailExpected(t);
  L.Next();
}

// A string token counts as a name, so quoted table and column names are accepted wherever
// ParseName is used.
bool TSqlParser::IsName() const { return Is(sqltIdentifier) || Is(sqltReference) || Is(sqltString); }

std::string TSqlParser::ParseName() {
  if (!IsName()) L.FailExpected(sqltIdentifier);
  std::string r = L.TokenText();
  L.Next();
  return r;
}

// Builds a dotted label, for example `a.b.c` becomes "a.b.c". Only the first part may be a string,
// and only when allowString is set (after AS); later parts go through ParseName.
std::string TSqlParser::ParseLabel(bool allowString) {
  if (!(Is(sqltIdentifier) || Is(sqltReference) || (allowString && Is(sqltString)))) L.FailExpected(sqltIdentifier);
  std::string r = L.TokenText();
  L.Next();
  while (Accept(sqltDot)) r += "." + ParseName();
  return r;
}

void TSqlParser::Fail(int code, const std::string& arg, size_t at) const { L.Fail(code, {arg}, at); }

// FWork counts copied CASE operands, so it is limited by kMaxCopied here. The nesting guard also
// adds it to the tokens read and checks that sum against kMaxWork.
void TSqlParser::ChargeWork(uint64_t units) {
  FWork += units;
  if (FWork > kMaxCopied) Fail(60, "", L.TokenPos());
}

// ------------------------------------------------------------- entry points

void TSqlParser::InitParsing(TNmbCatalog* catalog) {
  // Resets all per-parse state, including the remembered failures in FFailedGroups, so nothing
  // from an earlier text is reused. The lexer flags are copied before L.Start() so that the first
  // token is already read with them.
  FCatalog = catalog;
  L.FIsOdbcCompatible = FIsOdbcCompatible;
  L.FAllowLocalFormats = FAllowLocalFormats;
  L.FTokensRead = 0;
  FDepth = 0;
  FWork = 0;
  FFailedGroups.clear();
  L.Start();
}

std::unique_ptr<TNmbSqlCommand> TSqlParser::ParseFirstStatement(TNmbCatalog* catalog) {
  InitParsing(catalog);
  return ParseStatement();
}

std::unique_ptr<TNmbSqlCommand> TSqlParser::ParseNextStatement(TNmbCatalog* catalog) {
  // Neither the depth, the work counters nor FFailedGroups are reset here, so their limits apply
  // to the whole text across statements; the previous ParseStatement already consumed the
  // separating semicolon.
  FCatalog = catalog;
  if (Is(sqltEndOfStatement)) return nullptr;
  return ParseStatement();
}

std::unique_ptr<TNmbSearchCondition> TSqlParser::ParseCondition(TNmbCatalog* catalog) {
  InitParsing(catalog);
  return ParseSearchCondition();
}

// Performs no reset; InitParsing must have been called first so that the lexer holds a current
// token.
std::unique_ptr<TNmbExpression> TSqlParser::ParseExpression() { return ParseExpr(); }

void TSqlParser::ParseEnd() {
  if (!Is(sqltEndOfStatement)) L.FailExpected(sqltEndOfStatement);
}

// --------------------------------------------------------------- statements

std::unique_ptr<TNmbSqlCommand> TSqlParser::ParseStatement() {
  std::unique_ptr<TNmbSqlCommand> cmd;
  // The leading keyword picks the command and is consumed here. Any other token (SELECT, TABLE,
  // "(") starts a query, which fails in ParseTablePrimitive if it is none of these.
  switch (L.Type()) {
    case sqltAlter:
      L.Next();
      Expect(sqltTable);
      cmd = ParseAlterTable();
      break;
    case sqltCreate:
      L.Next();
      cmd = ParseCreate();
      break;
    case sqltDelete:
      L.Next();
      Expect(sqltFrom);
      cmd = ParseDelete();
      break;
    case sqltDrop:
      L.Next();
      cmd = ParseDrop();
      break;
    case sqltInsert:
      L.Next();
      Expect(sqltInto);
      cmd = ParseInsert();
      break;
    case sqltUpdate:
      L.Next();
      // The INDEX or FULLTEXT INDEX token is left current because ParseUpdateIndex reads it itself
      // to set FIsFulltext.
      cmd = Is(sqltIndex) || Is(sqltFulltextIndex) ? ParseUpdateIndex() : ParseUpdate();
      break;
    default:
      cmd = ParseQuery();
      break;
  }
  cmd->FCatalog = FCatalog;
  // A statement ends at ";" or at the end of the text. The semicolon is consumed so that
  // ParseNextStatement starts on the next statement, and it finds sqltEndOfStatement when the text
  // ends after the ";".
  if (!Accept(sqltSemicolon) && !Is(sqltEndOfStatement)) L.FailExpected(sqltEndOfStatement);
  return cmd;
}

// ------------------------------------------------------------------ queries

std::unique_ptr<TNmbSqlQuery> TSqlParser::ParseQuery() {
  TSqlNestingGuard guard(*this);
  auto q = std::make_unique<TNmbSqlQuery>();
  q->FCatalog = FCatalog;
  // ORDER BY is only accepted here, after the whole UNION/EXCEPT chain, so it sorts the combined
  // result rather than one branch.
  q->FTableExpression = ParseTableExpression();
  if (Accept(sqltOrder)) {
    Expect(sqltBy);
    do {
      q->FSortSpecificationList.push_back(ParseSortItem());
    } while (Accept(sqltComma));
  }
  return q;
}

std::unique_ptr<TNmbSqlTableExpression> TSqlParser::ParseTableExpression() {
  TSqlNestingGuard guard(*this);
  auto te = std::make_unique<TNmbSqlTableExpression>();
  te->FTableTerm = ParseTableTerm();
  // UNION and EXCEPT recurse on the right, so `a UNION b EXCEPT c` becomes a with (b EXCEPT c) as
  // its right side; FIsUnion false means EXCEPT.
  if (Is(sqltUnion) || Is(sqltExcept)) {
    te->FIsUnion = Is(sqltUnion);
    L.Next();
    te->FAll = Accept(sqltAll);
    ParseCorresponding(te->FCorresponding, te->FCorrespondingFields);
    te->FTableExpression = ParseTableExpression();
  }
  return te;
}

std::unique_ptr<TNmbSqlTableTerm> TSqlParser::ParseTableTerm() {
  TSqlNestingGuard guard(*this);
  auto tt = std::make_unique<TNmbSqlTableTerm>();
  tt->FTablePrimitive = ParseTablePrimitive();
  // INTERSECT is parsed one level below UNION/EXCEPT, so it binds tighter: `a UNION b INTERSECT c`
  // pairs b with c first.
  if (Accept(sqltIntersect)) {
    tt->FAll = Accept(sqltAll);
    ParseCorresponding(tt->FCorresponding, tt->FCorrespondingFields);
    tt->FTableTerm = ParseTableTerm();
  }
  return tt;
}

void TSqlParser::ParseCorresponding(bool& corresponding, std::vector<std::string>& fields) {
  // CORRESPONDING alone sets the flag and leaves the list empty. With BY, a qualified `t.c` keeps
  // only the part after the dot, and that part may be any token.
  if (!Accept(sqltCorresponding)) return;
  corresponding = true;
  if (!Accept(sqltBy)) return;
  Expect(sqltLeftParenthesis);
  do {
    std::string name = ParseName();
    if (Accept(sqltDot)) {
      if (Is(sqltEndOfStatement)) L.FailExpected(sqltIdentifier);
      name = L.TokenText();
      L.Next();
    }
    fields.push_back(std::move(name));
  } while (Accept(sqltComma));
  Expect(sqltRightParenthesis);
}

std::unique_ptr<TNmbSqlTablePrimitive> TSqlParser::ParseTablePrimitive() {
  if (Accept(sqltLeftParenthesis)) {
    auto p = std::make_unique<TNmbSqlTableSimplePrimitive>();
    p->FTableExpression = ParseTableExpression();
    Expect(sqltRightParenthesis);
    return p;
  }
  if (Accept(sqltTable)) {
    // After TABLE, any token other than the end of the text is taken as the table name.
    if (Is(sqltEndOfStatement)) L.FailExpected(sqltIdentifier);
    auto p = std::make_unique<TNmbSqlTableSimplePrimitive>();
    p->FTableName = L.TokenText();
    L.Next();
    return p;
  }
  if (!Is(sqltSelect)) L.FailExpected(sqltSelect);
  return ParseSelectExpression();
}

std::unique_ptr<TNmbSqlSelectExpression> TSqlParser::ParseSelectExpression() {
  auto s = std::make_unique<TNmbSqlSelectExpression>();
  Expect(sqltSelect);
  if (Accept(sqltTop)) {
    if (!Is(sqltNumber)) L.FailExpected(sqltNumber);
    const std::string& t = L.TokenText();
    // Digits only, and a value that fits 64 bits: each digit is checked
    // before it is added.
    int64_t n = 0;
    // An empty token text fails, and so does any non-digit.
    bool ok = !t.empty();
    for (char c : t) {
      // Checks overflow before multiplying. With n = 922337203685477580, the digit '7' passes
      // because (INT64_MAX-7)/10 equals n, giving INT64_MAX; the digit '8' fails with code 25.
      if (c < '0' || c > '9' || n > (INT64_MAX - (c - '0')) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (!ok) Fail(25, t, L.TokenPos());
    s->FTopCount = n;
    L.Next();
  }
  s->FDistinct = Accept(sqltDistinct);
  if (Accept(sqltAsterisk)) {
    // `*` is recorded as an element with neither expression nor table name. An empty label is
    // added so that FLabelList stays index-aligned with FSelectElements.
    s->FSelectElements.push_back(std::make_unique<TNmbSqlSelectElement>());
    s->FLabelList.emplace_back();
  } else {
    do {
      ParseSelectItem(*s);
    } while (Accept(sqltComma));
  }
  Expect(sqltFrom);
  do {
    s->FTableReferences.push_back(ParseTableReference());
  } while (Accept(sqltComma));
  if (Accept(sqltWhere)) s->FSearchCondition = ParseSearchCondition();
  if (Accept(sqltGroup)) {
    Expect(sqltBy);
    do {
      s->FGroupByExpressions.push_back(ParseExpr());
    } while (Accept(sqltComma));
  }
  if (Accept(sqltHaving)) s->FHavingCondition = ParseSearchCondition();
  return s;
}

void TSqlParser::ParseSelectItem(TNmbSqlSelectExpression& select) {
  auto e = std::make_unique<TNmbSqlSelectElement>();
  if (Is(sqltIdentifier) || Is(sqltReference)) {
    // "t.*": try it, and go back to the name when it is something else.
    TSqlLexState saved = L.Save();
    std::string table = L.TokenText();
    L.Next();
    // Both the dot and the asterisk must follow. For `t.col`, the dot has already been consumed,
    // so the restore is what lets ParseExpr see the whole qualified name.
    if (Accept(sqltDot) && Accept(sqltAsterisk)) {
      e->FTableName = std::move(table);
      select.FSelectElements.push_back(std::move(e));
      select.FLabelList.emplace_back();
      return;
    }
    L.Restore(saved);
  }
  e->FScalarExpression = ParseExpr();
  std::string label;
  if (Accept(sqltAs)) {
    label = ParseLabel(true);
  } else if (Is(sqltIdentifier) || Is(sqltReference)) {
    label = ParseLabel(false);
  }
  select.FSelectElements.push_back(std::move(e));
  select.FLabelList.push_back(std::move(label));
}

std::unique_ptr<TNmbSqlTableReference> TSqlParser::ParseTableReference() {
  TSqlNestingGuard guard(*this);
  std::unique_ptr<TNmbSqlTableReference> ref;
  if (Accept(sqltLeftParenthesis)) {
    ref = ParseTableReference();
    Expect(sqltRightParenthesis);
  } else {
    ref = std::make_unique<TNmbSqlTableReference>();
    ref->FTableName = ParseName();
    if (Accept(sqltAs)) {
      ref->FTableAlias = ParseLabel(true);
    } else if (Is(sqltIdentifier) || Is(sqltReference)) {
      ref->FTableAlias = ParseLabel(false);
    } else {
      // Without an alias, the table name doubles as the alias.
      ref->FTableAlias = ref->FTableName;
    }
  }
  // Each join nests the reference built so far one level deeper.
  int joins = 0;
  for (;;) {
    TNmbJoinType type;
    if (Accept(sqltCross)) {
      Expect(sqltJoin);
      type = tjtCrossJoin;
    } else if (Accept(sqltInner)) {
      Expect(sqltJoin);
      type = tjtInnerJoin;
    } else if (Accept(sqltJoin)) {
      type = tjtInnerJoin;
    } else if (Is(sqltLeft) || Is(sqltRight) || Is(sqltFull)) {
      type = Is(sqltLeft) ? tjtLeftOuterJoin : Is(sqltRight) ? tjtRightOuterJoin : tjtFullOuterJoin;
      L.Next();
      Accept(sqltOuter);
      Expect(sqltJoin);
    } else {
      break;
    }
    // Joins deepen the tree without taking a guard, so each one is counted on top of FDepth: at
    // FDepth 150, the 51st join in this loop fails with code 60.
    if (FDepth + ++joins > kMaxNesting) Fail(60, "", L.TokenPos());
    auto joined = std::make_unique<TNmbSqlTableReference>();
    joined->FIsJoinedTable = true;
    joined->FJoinType = type;
    joined->FSqlTableReferenceLeft = std::move(ref);
    // The right side is a full recursive reference, so `a CROSS JOIN b CROSS JOIN c` takes the
    // second join inside it. An ON stops the right side, so `a JOIN b ON x JOIN c ON y` wraps the
    // first join in the second.
    joined->FSqlTableReferenceRight = ParseTableReference();
    if (type != tjtCrossJoin) {
      Expect(sqltOn);
      joined->FSearchCondition = ParseSearchCondition();
    }
    ref = std::move(joined);
  }
  return ref;
}

std::unique_ptr<TNmbSqlSortSpecification> TSqlParser::ParseSortItem() {
  // A number token is taken as a column position, and a name as a column; `t.c` is stored as the
  // single text "t.c".
  if (!IsName() && !Is(sqltNumber)) L.FailExpected(sqltIdentifier);
  auto s = std::make_unique<TNmbSqlSortSpecification>();
  s->FColumnNameOrIdx = L.TokenText();
  L.Next();
  if (Accept(sqltDot)) {
    if (Is(sqltEndOfStatement)) L.FailExpected(sqltIdentifier);
    s->FColumnNameOrIdx += "." + L.TokenText();
    L.Next();
  }
  if (Accept(sqltDesc)) s->FAsc = false;
  // A trailing ASC is consumed but changes nothing, so the order is descending only when DESC was
  // seen.
  Accept(sqltAsc);
  return s;
}

// ------------------------------------------------- INSERT, UPDATE, DELETE

std::unique_ptr<TNmbExpression> TSqlParser::ParseBareColumn() {
  TSqlLexState start = L.Save();
  auto e = ParseExpr();
  if (!e->BareColumnName()) {
    // The position is restored before failing, so the error points at the start of the expression
    // rather than past it.
    L.Restore(start);
    L.FailExpected(sqltReference);
  }
  return e;
}

std::unique_ptr<TNmbSqlCommand> TSqlParser::ParseInsert() {
  auto cmd = std::make_unique<TNmbSqlInsertCommand>();
  cmd->FTableName = ParseName();
  bool hasColumns = false;
  if (Accept(sqltLeftParenthesis)) {
    hasColumns = true;
    do {
      cmd->FColumns.push_back(ParseBareColumn());
    } while (Accept(sqltComma));
    Expect(sqltRightParenthesis);
  }
  if (Accept(sqltValues)) {
    if (Accept(sqltLeftParenthesis)) {
      do {
        // With a column list, a value beyond the column count fails with code 150 at that value:
        // `(a,b) VALUES (1,2,3)` fails at 3. Fewer values than columns are not checked here.
        if (hasColumns && cmd->FValues.size() >= cmd->FColumns.size()) Fail(150, "", L.TokenPos());
        cmd->FValues.push_back(ParseExpr());
      } while (Accept(sqltComma));
      Expect(sqltRightParenthesis);
    } else {
      // `VALUES` followed by anything but "(" is read as a source query.
      cmd->FSourceQuery = ParseQuery();
    }
  } else if (Is(sqltSelect) || Is(sqltTable) || (hasColumns && Is(sqltLeftParenthesis))) {
    cmd->FSourceQuery = ParseQuery();
  } else {
    // The expected token reported depends on the form: VALUES after a column list, otherwise "("
    // for the missing column list.
    L.FailExpected(hasColumns ? sqltValues : sqltLeftParenthesis);
  }
  return cmd;
}

std::unique_ptr<TNmbSqlCommand> TSqlParser::ParseUpdate() {
  auto cmd = std::make_unique<TNmbSqlUpdateCommand>();
  cmd->FTableName = ParseName();
  Expect(sqltSet);
  // FColumns, FExpressions and FSubQueries stay index-aligned, and for each assignment exactly one
  // of the expression or subquery is non-null.
  do {
    cmd->FColumns.push_back(ParseBareColumn());
    Expect(sqltEqual);
    // A "(" after "=" is always taken as the start of a subquery, never of an expression.
    if (Accept(sqltLeftParenthesis)) {
      cmd->FSubQueries.push_back(ParseQuery());
      cmd->FExpressions.push_back(nullptr);
      Expect(sqltRightParenthesis);
    } else {
      cmd->FExpressions.push_back(ParseExpr());
      cmd->FSubQueries.push_back(nullptr);
    }
  } while (Accept(sqltComma));
  if (Accept(sqltWhere)) cmd->FSearchCondition = ParseSearchCondition();
  return cmd;
}

std::unique_ptr<TNmbSqlCommand> TSqlParser::ParseDelete() {
  auto cmd = std::make_unique<TNmbSqlDeleteCommand>();
  cmd->FTableName = ParseName();
  // With no WHERE, FSearchCondition stays unset.
  if (Accept(sqltWhere)) cmd->FSearchCondition = ParseSearchCondition();
  return cmd;
}

}  // namespace nmb
