#!/usr/bin/env bash
# The shell under kills: a statement that printed its rows keeps them when
# the process is killed right after, a transaction over two tables
# (--transaction) is all or nothing whenever it is killed, a failing
# statement inside it takes the others back, and the tables check clean.
set -u
nimbradb=$1
. "$(dirname "$0")/test_lib.sh"
for t in A B; do
  "$nimbradb" "$db" "create table $t(id integer, note longvarchar, primary key (id))" || fail "create $t"
done
count() { "$nimbradb" "$db" "select count(*) as n from $1" | tail -1; }
clean() {
  out=$("$nimbradb" check "$db") || fail "check: $out"
  [ "$(wc -l <<<"$out")" -eq 1 ] || fail "check found: $out"
}

# One transaction over both tables: a failing statement (a duplicate key)
# takes back everything before it; without it everything stays.
printf 'insert into A values (1, %s);\ninsert into B values (1, %s);\ninsert into A values (1, %s);\n' \
  "'x'" "'y'" "'z'" > "$work/dup.sql"
"$nimbradb" "$db" --transaction < "$work/dup.sql" > /dev/null 2> "$work/err" && fail "duplicate inside a transaction passed"
grep -q '^line 3: ' "$work/err" || fail "message of the failing statement: $(cat "$work/err")"
[ "$(count A)" = 0 ] && [ "$(count B)" = 0 ] || fail "a failed transaction left rows: $(count A) $(count B)"
printf 'insert into A values (1, %s);\ninsert into B values (1, %s);\n' "'x'" "'y'" |
  "$nimbradb" "$db" --transaction > /dev/null || fail "transaction"
[ "$(count A)" = 1 ] && [ "$(count B)" = 1 ] || fail "a committed transaction lost rows: $(count A) $(count B)"

# Killed right after it reported a row, the shell keeps every row it
# reported (and at most the one statement it was running besides).
runs=0
for round in 1 2 3 4 5 6; do
  before=$(count A)
  fifo="$work/in$round"
  mkfifo "$fifo"
  "$nimbradb" "$db" < "$fifo" > "$work/out$round" 2>&1 &
  pid=$!
  exec 3> "$fifo"
  want=$((round * 7))
  for i in $(seq 1 200); do
    echo "insert into A values ($((round * 1000 + i)), '$(printf '%0300d' "$i")');" >&3
    [ "$(grep -c '^1 rows$' "$work/out$round")" -ge "$want" ] && break
    [ $((i % 20)) = 0 ] && sleep 0.05
  done
  while [ "$(grep -c '^1 rows$' "$work/out$round")" -lt "$want" ]; do sleep 0.001; done
  kill -9 "$pid"
  wait "$pid" 2> /dev/null
  exec 3>&-
  reported=$(grep -c '^1 rows$' "$work/out$round")
  now=$(count A)
  [ "$now" -ge $((before + reported)) ] || fail "round $round: $reported rows reported, $((now - before)) kept"
  runs=$((runs + 1))
done
clean

# A two-table transaction killed at a random moment: both or neither.
kills=0
for round in $(seq 1 12); do
  a=$(count A); b=$(count B)
  {
    for i in $(seq 1 400); do
      echo "insert into A values ($((100000 + round * 1000 + i)), '$(printf '%0500d' "$i")');"
      echo "insert into B values ($((100000 + round * 1000 + i)), 'b$i');"
    done
  } > "$work/tx.sql"
  "$nimbradb" "$db" --transaction < "$work/tx.sql" > /dev/null 2>&1 &
  pid=$!
  sleep "0.0$((RANDOM % 9))$((RANDOM % 10))"
  kill -9 "$pid" 2> /dev/null && kills=$((kills + 1))
  wait "$pid" 2> /dev/null
  da=$(($(count A) - a)); db_=$(($(count B) - b))
  [ "$da" = "$db_" ] || fail "round $round: A gained $da rows, B $db_"
  [ "$da" = 0 ] || [ "$da" = 400 ] || fail "round $round: half a transaction ($da rows)"
done
clean
echo "nimbradb durability: ok ($runs killed shells, $kills killed transactions)"
