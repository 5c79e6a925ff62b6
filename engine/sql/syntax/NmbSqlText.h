// The SQL text of syntax trees: NimbraSQL that the parser reads back to the
// same tree.
//
// Check conditions, default values and computed columns are kept as text in
// the table header and compiled again whenever the table is opened, so the
// text written here must mean exactly what the tree meant:
// - strings are quoted with '' and a quote inside is doubled; names are
//   written bare only when the lexer reads them back as one plain identifier
//   that is no keyword, type name or function name, else as a quoted name
//   "..." with a doubled double quote inside;
// - floats carry 17 significant digits and always a "." or an exponent, so
//   they read back as the same double and never as an integer;
// - dates, times and timestamps are number literals (31.12.2005,
//   12:30:00.000, 31.12.2005_12:30:00.000) that give back the same value;
// - binary operators are surrounded by blanks, so `a - b` never turns into
//   the identifier `a-b` and no "--" comment can appear;
// - the operator chains are flat lists in the tree and are written as such;
//   a parenthesised expression or condition keeps its parentheses.
//
// Nodes that no text can produce (a literal of a type the parser never
// makes, a non-finite float, a TRIM whose character argument does not start
// with a string, ...) raise ENmbEngine 187 naming what cannot be written.
#pragma once

#include <functional>
#include <string>

#include "NmbSqlNodes.h"

namespace nmb {

// Rewrites a column reference while writing: receives the reference as the
// tree holds it ("name" or "qualifier.name") and returns the text to hold
// instead. Used to rename columns inside stored expressions and to collect
// the columns an expression uses.
using TNmbSqlColumnMap = std::function<std::string(const std::string& reference)>;

std::string GetSqlText(const TNmbExpression& expr, const TNmbSqlColumnMap& columns = {});
std::string GetSqlText(const TNmbSearchCondition& cond, const TNmbSqlColumnMap& columns = {});
std::string GetSqlText(const TNmbSqlQuery& query, const TNmbSqlColumnMap& columns = {});

// A name as the lexer reads it back: bare when it is a plain identifier that
// is no keyword, SQL type name or function name, else in double quotes.
std::string NmbSqlNameText(const std::string& name);
// A string literal: in single quotes, a quote inside doubled.
std::string NmbSqlStringText(const std::string& text);
// The type part of a column definition or CAST target: type name and
// arguments, COLLATE, and NOT NULL (AUTOINC: UNIQUE) as the parser reads them.
std::string NmbSqlColumnTypeText(const TNmbSqlColumnDefinition& def);

// Parses `text` as one expression (or one search condition) and writes it
// back through `columns`; parser errors propagate as ESqlParser.
std::string NmbSqlRewriteExpression(const std::string& text, const TNmbSqlColumnMap& columns = {});
std::string NmbSqlRewriteCondition(const std::string& text, const TNmbSqlColumnMap& columns = {});

}  // namespace nmb
