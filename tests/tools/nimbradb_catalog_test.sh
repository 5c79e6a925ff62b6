#!/usr/bin/env bash
# What a database's folder holds never locks it out: user tables may not take
# the system tables' names, files of those names from elsewhere do not stop
# the open, and a folder the user may not read is said to be so (exit 1)
# instead of looking like an empty database.
set -u
nimbradb=$1
. "$(dirname "$0")/test_lib.sh"
"$nimbradb" "$db" "create table T(n integer)" > /dev/null || fail "create T"
"$nimbradb" "$db" "insert into T values (1)" > /dev/null || fail "insert T"

# The system tables' names are refused for user tables, and nothing is
# left behind.
for name in sys_UserTables sys_UserColumns SYS_USERINDEXES sys_Mine; do
  "$nimbradb" "$db" "create table $name(n integer)" > /dev/null 2> "$work/err" && fail "created $name"
  grep -q "\"$name\" is reserved: the names of tables beginning with \"sys_\" are the system tables'" "$work/err" ||
    fail "$name message: $(cat "$work/err")"
done
[ -z "$(ls "$db" | grep -i '^sys_')" ] || fail "files left: $(ls "$db")"
# Files of those names (from an older engine or another tool) do not lock
# the database out.
for name in sys_UserTables sys_UserColumns; do cp "$db/T.nmbt" "$db/$name.nmbt"; done
out=$("$nimbradb" "$db" "select n from T") || fail "select with system-named files"
[ "$out" = "$(printf 'n\n1')" ] || fail "select result: $out"
[ "$("$nimbradb" tables "$db")" = "$(printf 'TableName\nT')" ] || fail "tables: $("$nimbradb" tables "$db")"
"$nimbradb" "$db" "insert into T values (2)" > /dev/null || fail "insert with system-named files"

# A folder the user may not read (listing refused, files still reachable by
# name). Run as a user other than root, who could read it anyway.
run_as=()
if [ "$(id -u)" != 0 ]; then
  run_as=()
elif command -v setpriv > /dev/null && id nobody > /dev/null 2>&1; then
  run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  chmod 755 "$work"
else
  echo "SKIP: unreadable folder: running as root without setpriv and the user nobody"
  echo "nimbradb catalog: ok"
  exit 0
fi
chmod 711 "$db"
for cmd in "select n from T" tables; do
  if [ "$cmd" = tables ]; then args=(tables "$db"); else args=("$db" "$cmd"); fi
  "${run_as[@]}" "$nimbradb" "${args[@]}" > "$work/out" 2> "$work/err"
  rc=$?
  [ $rc = 1 ] || fail "$cmd in an unreadable folder exited $rc: $(cat "$work/out" "$work/err")"
  grep -q "Permission denied to read file \"$db\" (the database folder)" "$work/err" ||
    fail "$cmd message: $(cat "$work/err")"
done
chmod 755 "$db"
echo "nimbradb catalog: ok"
