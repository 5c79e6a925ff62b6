#!/usr/bin/env bash
# nimbradb parse: the printed tree, and every failure as one message on
# stderr with exit status 1.
set -u
nimbradb=$1
fail() { echo "FAIL: $*"; exit 1; }

expect() {  # expected-stdout command-args...
  local expected=$1 out; shift
  out=$("$nimbradb" "$@" 2>&1) || fail "$* exited $?: $out"
  [ "$out" = "$expected" ] || fail "$*: got [$out] expected [$expected]"
}
refuse() {  # expected-status expected-stderr command-args...
  local status=$1 expected=$2 err rc; shift 2
  err=$("$nimbradb" "$@" 2>&1 >/dev/null); rc=$?
  [ $rc -eq "$status" ] || fail "$* exited $rc: $err"
  [ "$err" = "$expected" ] || fail "$*: got [$err] expected [$expected]"
}
repeat() { local i r=; for ((i = 0; i < $2; i++)); do r+=$1; done; printf '%s' "$r"; }

expect "$(printf 'Query\n  Select TOP 5\n    Columns\n      *\n    From\n      Table t')" \
  parse "SELECT TOP 5 * FROM t"
expect "[a + 1]" parse --expression "a + 1"
expect "x = :Param1" parse --condition --odbc "x = ?"

refuse 1 'error 56 at 1:17: "<end of statement>" expected but "SELECT" found' parse "SELECT a FROM t SELECT b FROM u"
# A TOP count beyond 64 bits is a syntax error, not an overflow.
refuse 1 'error 25 at 1:12: Syntax error in expression "99999999999999999999999"' \
  parse "SELECT TOP 99999999999999999999999 * FROM t"
# Too deep a nesting of conditions is the nesting error, not a syntax error.
refuse 1 'error 60 at 1:1001: The expression is too long or contains too many nested levels' \
  parse --condition "$(repeat "NOT (" 200)a = 1$(repeat ")" 200)"
# An error without a position still carries its engine code.
refuse 1 'error 135 at 0:0: Argument to CurrentRecordId must be a table name literal' \
  parse --expression "currentrecordid(t + 1)"
refuse 1 'usage: nimbradb parse [--condition | --expression] [--odbc] TEXT' parse
echo "nimbradb parse: all checks passed"
