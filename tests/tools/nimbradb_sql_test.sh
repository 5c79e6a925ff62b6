#!/usr/bin/env bash
# nimbradb LOCATION, tables, schema, check: the application's tables made
# from SQL text, given back by schema, made again from that, and checked.
set -u
nimbradb=$1
appsql=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Every "# schema" entry of the application's statements, each ended by ";".
awk '/^====/{ if (keep) print ";"; keep=0; next } /^# schema/{ keep=1; next } keep' "$appsql" > "$work/app.sql"
[ "$(grep -c '^;' "$work/app.sql")" -ge 8 ] || fail "schema entries not found in $appsql"

for kind in directory single; do
  if [ $kind = directory ]; then db="$work/dir"; "$nimbradb" create "$db" || fail create
  else db="$work/single.nmbd"; "$nimbradb" create "$db" --single-file || fail "create single"; fi

  "$nimbradb" "$db" < "$work/app.sql" || fail "$kind: running the application's schema"
  tables=$("$nimbradb" tables "$db") || fail "$kind: tables"
  for t in A_listdef A_competitor A_fispoints A_simbase A_sector A_stat1; do
    grep -qx "$t" <<<"$tables" || fail "$kind: $t not listed in [$tables]"
  done
  [ "$(head -1 <<<"$tables")" = TableName ] || fail "$kind: tables header"
  out=$("$nimbradb" check "$db") || fail "$kind: check: $out"
  [ "$out" = "$(printf 'TableName\tObjectType\tObjectName\tSeverity\tDescription')" ] || fail "$kind: check rows: $out"

  # The schema text makes the same tables again, and gives itself back.
  "$nimbradb" schema "$db" > "$work/schema1.sql" || fail "$kind: schema"
  grep -q '^CREATE INDEX' "$work/schema1.sql" || fail "$kind: schema has no index: $(cat "$work/schema1.sql")"
  again="$work/again-$kind"
  "$nimbradb" create "$again" || fail "create again"
  "$nimbradb" "$again" < "$work/schema1.sql" || fail "$kind: feeding the schema back"
  "$nimbradb" schema "$again" > "$work/schema2.sql" || fail "$kind: schema again"
  diff <(sort "$work/schema1.sql") <(sort "$work/schema2.sql") > /dev/null ||
    fail "$kind: schema differs after a round: $(diff "$work/schema1.sql" "$work/schema2.sql")"
  "$nimbradb" schema "$db" a_sector | grep -q 'CREATE TABLE' || fail "$kind: schema of a table named in another case"
done

check() {  # expected-status expected-stderr command...
  local status=$1 expected=$2; shift 2
  local err rc
  err=$("$@" 2>&1 >/dev/null); rc=$?
  [ $rc -eq "$status" ] || fail "$* exited $rc"
  [ "$err" = "$expected" ] || fail "$*: got [$err] expected [$expected]"
}
db="$work/dir"
# One statement given; a table made in one case is found in another.
"$nimbradb" "$db" "create table Extra(recid autoinc, Name char(10), primary key (recid))" || fail "one statement"
"$nimbradb" "$db" "create index byname on EXTRA (name desc)" || fail "index in another case"
"$nimbradb" schema "$db" extra | grep -q '^CREATE INDEX byname ON Extra' || fail "index in schema"
check 1 'line 1: Could not create table. File or directory "'"$db"'/Extra.nmbt" already exists' \
  "$nimbradb" "$db" "create table extra(a integer)"
# Statements from standard input stop at the first failure, naming its line.
printf 'create table S1(a integer);\n\ncreate table S2(\n  a integer,\n  a integer);\ncreate table S3(a integer);\n' |
  "$nimbradb" "$db" 2> "$work/err" && fail "a failing script succeeded"
grep -q '^line 3: ' "$work/err" || fail "failure line: $(cat "$work/err")"
tables=$("$nimbradb" tables "$db")
grep -qx S1 <<<"$tables" || fail "S1 missing"
grep -qx S3 <<<"$tables" && fail "S3 was made after the failure"
# Not built yet, or not at all: a clear engine error.
check 1 'line 1: This feature is not supported: Stand-alone table expression' "$nimbradb" "$db" "(select * from S1)"
check 1 'line 1: This feature is not supported: full-text indexes (CREATE FULLTEXTINDEX f)' \
  "$nimbradb" "$db" "create fulltextindex f on S1 (a) dictionary d"
"$nimbradb" "$db" "selec * from S1" 2> "$work/err"; [ $? -eq 1 ] || fail "syntax error status"
grep -q '^line 1: ' "$work/err" || fail "syntax error message: $(cat "$work/err")"
# DROP TABLE removes exactly the table's files.
ls "$db" | sort > "$work/before"
"$nimbradb" "$db" "drop table extra" || fail "drop"
ls "$db" | sort > "$work/after"
[ "$(comm -13 "$work/before" "$work/after")" = "" ] || fail "drop made files"
[ "$(comm -23 "$work/before" "$work/after" | tr '\n' ' ')" = "Extra!byname.nmbi Extra!sys_Primary.nmbi Extra.nmbt " ] ||
  fail "drop removed: $(comm -23 "$work/before" "$work/after" | tr '\n' ' ')"
echo "nimbradb sql: ok"
