#!/usr/bin/env bash
# nimbradb load / dump: rows in and out through the record operations, the
# key upsert, failures by line, transactions, and a load killed midway.
set -u
nimbradb=$1
. "$(dirname "$0")/test_lib.sh"
for t in P Q; do
  "$nimbradb" "$db" "create table $t(id autoinc, code char(10) not null, name char(30), born date,
    pts float default null, note longvarchar, primary key (id), unique (code))" || fail "create $t"
done

printf 'code\tname\tborn\tpts\tnote\nA1\tAnna\t2001-02-03\t12.5\ttwo\\nlines\\tand\\\\slash\nB2\tBo\t\t\t\n' > "$work/in.tsv"
[ "$("$nimbradb" load "$db" P "$work/in.tsv")" = "2 rows" ] || fail "load"
"$nimbradb" dump "$db" P > "$work/p.tsv" || fail dump
# A memo keeps a line break as CR LF, and dump shows it so ("\r\n").
expected=$(printf 'id\tcode\tname\tborn\tpts\tnote\n1\tA1\tAnna\t03.02.2001\t12.5\ttwo\\r\\nlines\\tand\\\\slash\n2\tB2\tBo\t\t\t')
[ "$(cat "$work/p.tsv")" = "$expected" ] || fail "dump: $(cat "$work/p.tsv")"
# What dump writes, load reads back unchanged (ids included).
"$nimbradb" load "$db" Q "$work/p.tsv" > /dev/null || fail "load the dump"
diff <("$nimbradb" dump "$db" Q) "$work/p.tsv" > /dev/null || fail "round trip: $("$nimbradb" dump "$db" Q)"

# --key replaces the row with that key and appends the others.
printf 'code\tname\nA1\tAnnie\nC3\tCe\n' | "$nimbradb" load "$db" P - --key code > /dev/null || fail "upsert"
out=$("$nimbradb" dump "$db" P --index sys_Unique1 | cut -f2,3 | tr '\n' ' ')
[ "$out" = "code	name A1	Annie B2	Bo C3	Ce " ] || fail "upsert result: $out"
# --null names the NULL marker; an empty field is then an empty text.
printf 'code\tname\tpts\nD4\t\t\\N\n' | "$nimbradb" load "$db" P - --null '\N' > /dev/null || fail "null marker"
[ "$("$nimbradb" dump "$db" P --null NULL | grep D4 | cut -f3,5)" = "	NULL" ] || fail "null marker result"

# A duplicate key stops the load at its line; rows before it stay, or with
# --transaction none does.
before=$("$nimbradb" dump "$db" P)
printf 'code\tname\nE5\tok\nA1\tdup\nF6\tnever\n' | "$nimbradb" load "$db" P - --transaction 2> "$work/err" && fail "duplicate accepted"
[ "$(cat "$work/err")" = 'line 3: Records must be unique with respect to "code"' ] || fail "message: $(cat "$work/err")"
[ "$("$nimbradb" dump "$db" P)" = "$before" ] || fail "the transaction left rows"
printf 'code\tname\nE5\tok\nA1\tdup\n' | "$nimbradb" load "$db" P - 2> /dev/null && fail "duplicate accepted"
"$nimbradb" dump "$db" P | grep -q E5 || fail "rows before the failure are gone"
printf 'code\tnothere\nX\tY\n' | "$nimbradb" load "$db" P - 2> "$work/err" && fail "unknown column accepted"
[ "$(cat "$work/err")" = 'line 1: "nothere" is not a data field' ] || fail "column message: $(cat "$work/err")"
printf 'code\tname\nX\tY\tZ\n' | "$nimbradb" load "$db" P - 2> "$work/err" && fail "extra field accepted"
grep -q '^line 2: ' "$work/err" || fail "field count message: $(cat "$work/err")"
# A check constraint holds for loaded rows as for SQL ones.
"$nimbradb" "$db" "create table C(n integer, check (n > 0))" || fail "create C"
printf 'n\n5\n-1\n' | "$nimbradb" load "$db" C - 2> "$work/err" && fail "a row breaking the check was loaded"
grep -q '^line 3: ' "$work/err" || fail "check message: $(cat "$work/err")"
[ "$("$nimbradb" dump "$db" C | tr '\n' ' ')" = "n 5 " ] || fail "check rows: $("$nimbradb" dump "$db" C)"

# A single-file database refuses transactions with a clear message, and a
# later load keeps its rows.
sf="$work/one.nmbd"
"$nimbradb" create "$sf" --single-file > /dev/null || fail "create single-file"
"$nimbradb" "$sf" "create table S(code char(10), primary key (code))" || fail "create S"
printf 'code\na\nb\n' | "$nimbradb" load "$sf" S - --transaction 2> "$work/err" && fail "transaction in a single-file database"
grep -q 'This feature is not supported: transactions in a single-file database' "$work/err" || fail "single-file message: $(cat "$work/err")"
printf 'code\na\nb\n' | "$nimbradb" load "$sf" S - > /dev/null || fail "single-file load"
[ "$("$nimbradb" dump "$sf" S | tr '\n' ' ')" = "code a b " ] || fail "single-file rows: $("$nimbradb" dump "$sf" S)"

# Killed midway: inside a transaction nothing of the load stays; without one
# the table checks clean and keeps every row up to the last flush (the load
# flushes every 1000 rows). The rows come through a pipe that stays open, so
# the kill finds the load between rows with 500 of them not yet flushed.
mkfifo "$work/rows"
for mode in --transaction plain; do
  before=$("$nimbradb" dump "$db" P | wc -l)
  python3 -c "
import sys, time
print('code\tname\tnote')
for i in range(10500): print(f'{sys.argv[1]}{i}\tname{i}\tnote {i}')
sys.stdout.flush()
open(sys.argv[2], 'w').close()
time.sleep(300)
" "$([ $mode = plain ] && echo p || echo t)" "$work/written.$mode" > "$work/rows" 2> /dev/null &
  writer=$!
  args=("$nimbradb" load "$db" P -); [ $mode = plain ] || args+=(--transaction)
  "${args[@]}" < "$work/rows" > /dev/null 2>&1 &
  pid=$!
  # The kill comes once every row is written and the load waits on the empty
  # pipe for more (a slow build or a busy machine takes longer than any fixed
  # pause). Without the kernel's wait channel, a generous pause instead.
  for _ in $(seq 1 480); do
    if [ -e "$work/written.$mode" ]; then
      wchan=$(cat /proc/$pid/wchan 2>/dev/null || true)
      case "$wchan" in
        *pipe_read*|*pipe_wait*) break ;;
        ""|0) sleep 10; break ;;
      esac
    fi
    sleep 0.25
  done
  sleep 0.5
  kill -9 $pid 2>/dev/null || fail "$mode: the load ended before it could be killed"
  kill $writer 2>/dev/null
  wait $pid $writer 2>/dev/null
  out=$("$nimbradb" check "$db") || fail "$mode: check after the kill: $out"
  [ "$(echo "$out" | wc -l)" = 1 ] || fail "$mode: findings after the kill: $out"
  after=$("$nimbradb" dump "$db" P | wc -l)
  if [ $mode = plain ]; then
    kept=$((after - before))
    [ $kept -ge 10000 ] && [ $kept -le 10500 ] || fail "plain: $kept rows kept, not the 10000 flushed ones"
  else
    [ "$after" = "$before" ] || fail "transaction: rows stayed ($before -> $after)"
  fi
done
echo "nimbradb load/dump: ok"
