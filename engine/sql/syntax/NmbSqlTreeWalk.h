// Walks over a statement's syntax tree: the operations that need every
// condition, parameter or table name of a statement, wherever it is nested
// (subqueries, join conditions, CASE, function arguments, INSERT sources,
// UPDATE subqueries).
//
// The walk is depth first in text order. Nodes of the data-definition
// statements contribute only their table name: their column defaults and
// checks are stored as text and compiled by the table, not by the statement.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "NmbSqlCommands.h"
#include "NmbSqlNodes.h"

namespace nmb {

struct TNmbSqlTreeVisitor {
  // Every search condition, outermost first (WHERE, HAVING, ON, parenthesised
  // conditions inside CASE, subquery predicates, ...).
  std::function<void(TNmbSearchCondition&)> OnCondition;
  // Every parameter reference.
  std::function<void(TNmbSimpleFactor&)> OnParameter;
  // Every table the text names: statement targets, FROM references and
  // TABLE primitives.
  std::function<void(const std::string&)> OnTable;
};

void NmbWalkSqlCommand(TNmbSqlCommand& cmd, const TNmbSqlTreeVisitor& v);
void NmbWalkSqlQuery(TNmbSqlQuery& query, const TNmbSqlTreeVisitor& v);

// The tables a statement touches, each name once (ignoring case), in the
// order the text names them.
std::vector<std::string> NmbGetTableList(TNmbSqlCommand& cmd);

// The parameter names a statement uses, each once (ignoring case), in text order.
std::vector<std::string> NmbGetParameterNames(TNmbSqlCommand& cmd);

}  // namespace nmb
