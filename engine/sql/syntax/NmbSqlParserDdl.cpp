// Data definition: CREATE, ALTER, DROP, UPDATE INDEX and column types.
#include "NmbSqlParser.h"

namespace nmb {

namespace {

// Pairs an ENCRYPTION name as written in the text with the method it selects.
struct TMethodName {
  const char* Name;
  TNmbEncryptionMethod Method;
};

// The lookup is by name only, so several names may select the same method, as AES and Rijndael
// both do here.
const TMethodName kMethods[] = {
    {"Default", temDefault},  {"None", temNone},         {"Protection", temProtection}, {"Classic", temClassic},
    {"Fast", temFastEncrypt}, {"Blowfish", temBlowfish}, {"AES", temRijndael},          {"Rijndael", temRijndael},
};

// The value of a number token that is a plain non-negative 32-bit integer.
bool IntegerValue(const std::string& t, int32_t& v) {
  // At most nine digits are allowed, so r never exceeds 999,999,999 and cannot overflow int32_t; a
  // ten-digit token such as 2147483647 is refused.
  if (t.empty() || t.size() > 9) return false;
  int32_t r = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    r = r * 10 + (c - '0');
  }
  v = r;
  return true;
}

}  // namespace

int32_t TSqlParser::ParseIntegerNumber() {
  int32_t v;
  // Both a non-number token and a number that IntegerValue refuses, such as "1.5", fail as an
  // expected number.
  if (!Is(sqltNumber) || !IntegerValue(L.TokenText(), v)) L.FailExpected(sqltNumber);
  L.Next();
  return v;
}

std::unique_ptr<TNmbSqlCommand> TSqlParser::ParseCreate() {
  if (Accept(sqltTable)) return ParseCreateTable();
  if (Accept(sqltIndex)) return ParseCreateIndex(false);
  if (Accept(sqltUnique)) {
    Expect(sqltIndex);
    return ParseCreateIndex(true);
  }
  if (Accept(sqltFulltextIndex)) return ParseCreateFulltextIndex();
  // Reached only when none of TABLE, INDEX, UNIQUE INDEX or FULLTEXT INDEX follows CREATE; UNIQUE
  // must be followed by INDEX.
  L.FailExpected(sqltTable);
}

std::unique_ptr<TNmbSqlCommand> TSqlParser::ParseDrop() {
  auto cmd = std::make_unique<TNmbSqlDropCommand>();
  if (Accept(sqltTable)) {
    cmd->FTableName = ParseName();
  } else if (Accept(sqltIndex) || Accept(sqltFulltextIndex)) {
    cmd->FTableName = ParseName();
    Expect(sqltDot);
    cmd->FIndexName = ParseName();
  } else {
    L.FailExpected(sqltTable);
  }
  return cmd;
}

std::unique_ptr<TNmbSqlCommand> TSqlParser::ParseUpdateIndex() {
  auto cmd = std::make_unique<TNmbSqlUpdateIndexCommand>();
  // The current token is INDEX or FULLTEXT INDEX, as checked in ParseStatement, and L.Next()
  // consumes it.
  cmd->FIsFulltext = Is(sqltFulltextIndex);
  L.Next();
  cmd->FTableName = ParseName();
  Expect(sqltDot);
  // `*` is stored literally as the index name instead of a name.
  cmd->FIndexName = Accept(sqltAsterisk) ? "*" : ParseName();
  return cmd;
}

void TSqlParser::ParseTableOptions(int32_t& level, TNmbEncryptionMethod& method, std::string& key,
                                   std::string& language, bool* methodGiven) {
  bool hasPassword = false;
  // Options may come in any order, and a repeated option overwrites the earlier value.
  for (;;) {
    if (Accept(sqltCollate)) {
      if (!Is(sqltIdentifier) && !Is(sqltReference)) L.FailExpected(sqltIdentifier);
      language = L.TokenText();
      L.Next();
    } else if (Accept(sqltEncryption)) {
      if (!Is(sqltIdentifier) && !Is(sqltString)) L.FailExpected(sqltIdentifier);
      const TMethodName* found = nullptr;
      // The whole table is scanned and the last match wins. An unknown name fails with code 50,
      // carrying the name.
      for (const TMethodName& m : kMethods) {
        if (NmbSqlSameText(L.TokenText(), m.Name)) found = &m;
      }
      if (!found) Fail(50, L.TokenText(), L.TokenPos());
      method = found->Method;
      if (methodGiven) *methodGiven = true;
      L.Next();
    } else if (Accept(sqltLevel)) {
      level = ParseIntegerNumber();
    } else if (Accept(sqltPassword)) {
      if (!Is(sqltString)) L.FailExpected(sqltString);
      key = L.TokenText();
      hasPassword = true;
      L.Next();
    } else {
      break;
    }
  }
  // Only methods other than Default and None need a password. `ENCRYPTION Blowfish` without
  // PASSWORD fails expecting PASSWORD, and PASSWORD with the default method fails expecting
  // ENCRYPTION.
  const bool plain = method == temDefault || method == temNone;
  if (!plain && !hasPassword) L.FailExpected(sqltPassword);
  if (plain && hasPassword) L.FailExpected(sqltEncryption);
}

std::vector<std::string> TSqlParser::ParseKeyColumns() {
  std::vector<std::string> cols;
  Expect(sqltLeftParenthesis);
  do {
    cols.push_back(ParseName());
  } while (Accept(sqltComma));
  Expect(sqltRightParenthesis);
  return cols;
}

bool TSqlParser::ParseConstraint(TNmbSqlConstraints& c, std::string name) {
  // Returns false without consuming any token when no constraint keyword is current, so callers
  // can then read a column definition from the same position.
  if (Accept(sqltCheck)) {
    auto check = std::make_unique<TNmbSqlCheckConstraint>();
    check->FName = std::move(name);
    Expect(sqltLeftParenthesis);
    check->FSearchCondition = ParseSearchCondition();
    Expect(sqltRightParenthesis);
    c.FCheckConstraints.push_back(std::move(check));
    return true;
  }
  if (Accept(sqltForeign)) {
    TNmbSqlForeignKeyDef fk;
    fk.FName = std::move(name);
    Expect(sqltKey);
    fk.FColumnNames = ParseKeyColumns();
    Expect(sqltReferences);
    fk.FParentTable = ParseName();
    if (Is(sqltLeftParenthesis)) fk.FParentColumnNames = ParseKeyColumns();
    // Any number of ON DELETE / ON UPDATE clauses may follow; a repeated one overwrites the
    // earlier action.
    while (Accept(sqltOn)) {
      TNmbReferentialAction* action;
      if (Accept(sqltDelete)) {
        action = &fk.FDeleteAction;
      } else if (Accept(sqltUpdate)) {
        action = &fk.FUpdateAction;
      } else {
        L.FailExpected(sqltDelete);
      }
      if (Accept(sqltCascade)) {
        *action = traCascade;
      } else if (Accept(sqltNo)) {
        Expect(sqltAction);
        *action = traNone;
      } else {
        L.FailExpected(sqltCascade);
      }
    }
    c.FForeignKeys.push_back(std::move(fk));
    return true;
  }
  if (Is(sqltPrimary) || Is(sqltUnique)) {
    TNmbSqlKeyDef key;
    key.FName = std::move(name);
    key.FPrimary = Is(sqltPrimary);
    L.Next();
    // PRIMARY must be followed by KEY, while UNIQUE goes straight to the column list.
    if (key.FPrimary) Expect(sqltKey);
    key.FColumnNames = ParseKeyColumns();
    c.FCandidateKeys.push_back(std::move(key));
    return true;
  }
  return false;
}

std::unique_ptr<TNmbSqlCommand> TSqlParser::ParseCreateTable() {
  auto cmd = std::make_unique<TNmbSqlCreateTableCommand>();
  cmd->FTableName = ParseName();
  ParseTableOptions(cmd->FLevel, cmd->FSecurityLevel, cmd->FKey, cmd->FLanguage);
  Expect(sqltLeftParenthesis);
  do {
    // A named constraint must be a real constraint; otherwise the element is tried as an unnamed
    // constraint and then as a column definition.
    if (Accept(sqltConstraint)) {
      std::string name = ParseName();
      if (!ParseConstraint(*cmd, std::move(name))) L.FailExpected(sqltPrimary);
    } else if (!ParseConstraint(*cmd, "")) {
      cmd->FColumnDefinitions.push_back(ParseColumnDefinition());
    }
  } while (Accept(sqltComma));
  Expect(sqltRightParenthesis);
  return cmd;
}

std::unique_ptr<TNmbSqlCommand> TSqlParser::ParseAlterTable() {
  auto cmd = std::make_unique<TNmbSqlAlterTableCommand>();
  // Any token other than the end of the text is taken as the table name.
  if (Is(sqltEndOfStatement)) L.FailExpected(sqltIdentifier);
  cmd->FTableName = L.TokenText();
  L.Next();
  ParseTableOptions(cmd->FLevel, cmd->FEncryptionMethod, cmd->FKey, cmd->FLanguage, &cmd->FEncryptionGiven);
  // Actions repeat until none matches, and the commas between them are optional.
  for (;;) {
    if (Accept(sqltAdd)) {
      std::string name;
      if (Accept(sqltConstraint)) name = ParseName();
      Accept(sqltColumn);
      if (!ParseConstraint(*cmd, name)) {
        if (!name.empty()) L.FailExpected(sqltPrimary);
        // FColumnNames and FColumnDefinitions stay index-aligned: ADD gives an empty name with a
        // definition, DROP a name with null, MODIFY a name with a definition, and RENAME the old
        // name with a definition holding only the new name.
        cmd->FColumnNames.emplace_back();
        cmd->FColumnDefinitions.push_back(ParseColumnDefinition());
      }
    } else if (Accept(sqltDrop)) {
      if (Accept(sqltConstraint)) {
        cmd->FDeletedConstraintNames.push_back(ParseName());
      } else {
        Accept(sqltColumn);
        cmd->FColumnNames.push_back(ParseName());
        cmd->FColumnDefinitions.push_back(nullptr);
      }
    } else if (Accept(sqltModify)) {
      Accept(sqltColumn);
      cmd->FColumnNames.push_back(ParseName());
      cmd->FColumnDefinitions.push_back(ParseColumnDefinition());
    } else if (Accept(sqltRename)) {
      Accept(sqltColumn);
      cmd->FColumnNames.push_back(ParseName());
      Expect(sqltTo);
      auto def = std::make_unique<TNmbSqlColumnDefinition>();
      def->FColumnName = ParseName();
      cmd->FColumnDefinitions.push_back(std::move(def));
    } else {
      break;
    }
    Accept(sqltComma);
  }
  return cmd;
}

std::unique_ptr<TNmbSqlCommand> TSqlParser::ParseCreateIndex(bool unique) {
  auto cmd = std::make_unique<TNmbSqlCreateIndexCommand>();
  cmd->FUnique = unique;
  cmd->FIndexName = ParseName();
  Expect(sqltOn);
  cmd->FTableName = ParseName();
  Expect(sqltLeftParenthesis);
  cmd->FSortSpecifications.push_back(ParseSortItem());
  while (Accept(sqltComma) || IsName()) cmd->FSortSpecifications.push_back(ParseSortItem());
  Expect(sqltRightParenthesis);
  return cmd;
}

std::unique_ptr<TNmbSqlCommand> TSqlParser::ParseCreateFulltextIndex() {
  auto cmd = std::make_unique<TNmbSqlCreateFulltextIndexCommand>();
  cmd->FIndexName = ParseName();
  Expect(sqltOn);
  cmd->FTableName = ParseName();
  Expect(sqltLeftParenthesis);
  do {
    if (!Is(sqltIdentifier) && !Is(sqltReference)) L.FailExpected(sqltIdentifier);
    cmd->FFieldNames.push_back(L.TokenText());
    L.Next();
  } while (Accept(sqltComma));
  Expect(sqltRightParenthesis);
  Expect(sqltDictionary);
  if (!Is(sqltIdentifier) && !Is(sqltReference)) L.FailExpected(sqltIdentifier);
  cmd->FDictionaryName = L.TokenText();
  L.Next();
  cmd->FCreateDictionary = Accept(sqltCreate);
  cmd->FUpdateDictionary = Accept(sqltUpdate);
  // SEPARATORS is recognised by its identifier text, not by a token type of its own.
  if (Is(sqltIdentifier) && NmbSqlSameText(L.TokenText(), "SEPARATORS")) {
    L.Next();
    if (!Is(sqltString)) L.FailExpected(sqltString);
    cmd->FSeparators = L.TokenText();
    L.Next();
  }
  return cmd;
}

std::unique_ptr<TNmbSqlColumnDefinition> TSqlParser::ParseColumnDefinition() {
  std::string name = ParseName();
  auto def = ParseColumnType();
  def->FColumnName = std::move(name);
  if (Accept(sqltDefault)) {
    def->FExpression = ParseExpr();
    def->FExpressionIsDefault = true;
  } else if (Accept(sqltSet)) {
    def->FExpression = ParseExpr();
    def->FExpressionIsDefault = false;
  }
  return def;
}

std::unique_ptr<TNmbSqlColumnDefinition> TSqlParser::ParseColumnType() {
  if (!Is(sqltIdentifier)) L.FailExpected(sqltIdentifier);
  auto def = std::make_unique<TNmbSqlColumnDefinition>();
  if (!NmbFindSqlType(L.TokenText(), def->FSqlType)) L.FailExpected(sqltDataType);
  L.Next();
  // Consumes "(" and one name, leaving the closing ")" or further names to the caller.
  auto nameInParentheses = [&] {
    Expect(sqltLeftParenthesis);
    if (!Is(sqltIdentifier) && !Is(sqltReference)) L.FailExpected(sqltIdentifier);
    std::string r = L.TokenText();
    L.Next();
    return r;
  };
  switch (def->FSqlType) {
    case sqlDouble:
      // DOUBLE defaults to precision 4, and a number that IntegerValue refuses keeps that default
      // instead of failing.
      def->FPrecision = 4;
      Accept(sqltPrecision);
      if (Accept(sqltLeftParenthesis)) {
        if (!Is(sqltNumber)) L.FailExpected(sqltNumber);
        int32_t v;
        if (IntegerValue(L.TokenText(), v)) def->FPrecision = v;
        L.Next();
        Expect(sqltRightParenthesis);
      }
      break;
    case sqlChar:
    case sqlVarChar:
    case sqlWChar:
    case sqlVarWChar:
      Expect(sqltLeftParenthesis);
      def->FSize = ParseIntegerNumber();
      Expect(sqltRightParenthesis);
      if (Accept(sqltCollate)) {
        if (!Is(sqltIdentifier) && !Is(sqltReference)) L.FailExpected(sqltIdentifier);
        def->FStringParam = L.TokenText();
        L.Next();
      }
      break;
    case sqlTime:
      if (Accept(sqltLeftParenthesis)) {
        def->FPrecision = ParseIntegerNumber();
        Expect(sqltRightParenthesis);
      }
      break;
    case sqlAutoInc:
      // AUTOINC takes an optional string and number in parentheses, and the precision defaults to
      // 1.
      def->FPrecision = 1;
      if (Accept(sqltLeftParenthesis)) {
        if (Is(sqltString)) {
          def->FStringParam = L.TokenText();
          L.Next();
          Accept(sqltComma);
        }
        if (Is(sqltNumber)) {
          int32_t v;
          if (IntegerValue(L.TokenText(), v)) def->FPrecision = v;
          L.Next();
        }
        Expect(sqltRightParenthesis);
      }
      // Returns before the general NOT NULL handling below; here NOT NULL is consumed but sets
      // nothing, and only UNIQUE sets FMayBeNull.
      if (Accept(sqltNot)) Expect(sqltNull);
      def->FMayBeNull = Accept(sqltUnique);
      return def;
    case sqlLink:
    case sqlRelation:
      def->FStringParam = nameInParentheses();
      Expect(sqltRightParenthesis);
      break;
    case sqlEnum:
      def->FStringParam = nameInParentheses();
      // Names are collected until ")", with commas optional: `ENUM(a, b c)` yields "a,b,c".
      while (!Accept(sqltRightParenthesis)) {
        Accept(sqltComma);
        if (!Is(sqltIdentifier) && !Is(sqltReference)) L.FailExpected(sqltIdentifier);
        def->FStringParam += "," + L.TokenText();
        L.Next();
      }
      break;
    default:
      break;
  }
  // NOT NULL is the only clause that clears FMayBeNull for these types.
  if (Accept(sqltNot)) {
    Expect(sqltNull);
    def->FMayBeNull = false;
  }
  return def;
}

}  // namespace nmb
