// Prints syntax trees in a stable, indented text form, for the command-line
// tool and for tests.
//
// Statements, clauses and AND/OR lists are indented blocks, two blanks per
// level. Expressions and predicates are one line each: a chain of more than
// one operand is bracketed, `[10 - 2 - 3]`, and evaluates from left to right;
// a parenthesised expression keeps its parentheses; strings are quoted with
// '', quoted names are not marked; literals other than integers, strings,
// booleans and NULL carry their type, `Date(31.12.2005)`. A subquery inside a
// line is written as `<subquery N>` and follows as its own block.
#pragma once

#include <string>

#include "NmbSqlCommands.h"
#include "NmbSqlNodes.h"

namespace nmb {

std::string NmbSqlPrintCommand(const TNmbSqlCommand& cmd);
std::string NmbSqlPrintCondition(const TNmbSearchCondition& cond);
std::string NmbSqlPrintExpression(const TNmbExpression& expr);

}  // namespace nmb
