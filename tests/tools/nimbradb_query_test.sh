#!/usr/bin/env bash
# nimbradb LOCATION "SELECT ...": query results printed as a header line and
# tab-separated rows, NULL as --null gives it, --box as an aligned table;
# failing queries name their line and leave the tables as they were.
set -u
nimbradb=$1
. "$(dirname "$0")/test_lib.sh"
"$nimbradb" "$db" "create table P(id autoinc, code char(10) not null, name char(30), pts float default null,
  primary key (id))" || fail "create P"
printf 'code\tname\tpts\nA1\tAnna\t12.5\nB2\tBo\t\nC3\tCé\t3\n' > "$work/in.tsv"
"$nimbradb" load "$db" P "$work/in.tsv" > /dev/null || fail load

out=$("$nimbradb" "$db" "select code, name, pts from P order by code desc")
[ "$out" = "$(printf 'code\tname\tpts\nC3\tCé\t3\nB2\tBo\t\nA1\tAnna\t12.5')" ] || fail "plain: [$out]"
out=$("$nimbradb" "$db" --null NULL "select name, pts from P where code = 'B2'")
[ "$out" = "$(printf 'name\tpts\nBo\tNULL')" ] || fail "--null: [$out]"
# An empty result still has its header.
[ "$("$nimbradb" "$db" "select code from P where pts > 100")" = code ] || fail "empty result"

# Box: columns padded to their widest value (characters, not bytes).
out=$("$nimbradb" "$db" --box --null - "select code, name as n, pts from P order by code")
expected='+------+------+------+
| code | n    | pts  |
+------+------+------+
| A1   | Anna | 12.5 |
| B2   | Bo   | -    |
| C3   | Cé   | 3    |
+------+------+------+'
[ "$out" = "$expected" ] || fail "box: [$out]"

# Statements from standard input: each query prints its own result.
out=$(printf 'select count(*) as n from P;\nselect max(code) as m\nfrom P;\n' | "$nimbradb" "$db")
[ "$out" = "$(printf 'n\n3\nm\nC3')" ] || fail "stdin: [$out]"

# A failing query names its line and code, and changes nothing.
printf 'select code from P;\nselect code from P group by name;\n' | "$nimbradb" "$db" > /dev/null 2> "$work/err" &&
  fail "a failing query succeeded"
grep -q '^line 2: The GROUP BY clause must list' "$work/err" || fail "message: $(cat "$work/err")"
[ "$("$nimbradb" dump "$db" P | wc -l)" -eq 4 ] || fail "the table changed"
"$nimbradb" "$db" --null 2> /dev/null && fail "--null without a value accepted"
exit 0
