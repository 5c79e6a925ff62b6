#!/usr/bin/env bash
# nimbradb create / info: what they print and their exit codes.
set -u
nimbradb=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$nimbradb" create "$work/db" || fail "create"
[ ! -e "$work/db/db.nmbd" ] || fail "create wrote the control file"
out=$("$nimbradb" info "$work/db") || fail "info"
[ "$out" = "$(printf 'database type: directory\nmanagement level: unmanaged')" ] || fail "info output: $out"
[ "$(cat "$work/db/db.nmbd")" = "NimbraDB database control file for directory-based database" ] || fail "control file"

check() {  # expected-status expected-stderr command...
  local status=$1 expected=$2; shift 2
  local err rc
  err=$("$@" 2>&1 >/dev/null); rc=$?
  [ $rc -eq "$status" ] || fail "$* exited $rc"
  [ "$err" = "$expected" ] || fail "$*: got [$err] expected [$expected]"
}
check 1 'Opening database "/no/such/place.xyz": Database not found. File not found or access denied: "/no/such/place.xyz"' \
  "$nimbradb" info /no/such/place.xyz
check 1 'Opening database "rel/db": Could not create session. Invalid database name "rel/db". Using a relative file path is not allowed' \
  "$nimbradb" info rel/db
check 1 'Creating database "rel/db": File already exists, directory not found or no write access. Invalid database name "rel/db". Using a relative file path is not allowed' \
  "$nimbradb" create rel/db
touch "$work/file"
check 1 "Creating database \"$work/file/sub\": File already exists, directory not found or no write access" \
  "$nimbradb" create "$work/file/sub"
"$nimbradb" create "$work/single" --single-file || fail "create --single-file"
[ "$(stat -c %s "$work/single.nmbd")" = 16384 ] || fail "new compound file size"
out=$("$nimbradb" info "$work/single") || fail "info single"
[ "$out" = "$(printf 'database type: single file\nmanagement level: unmanaged')" ] || fail "info single output: $out"
check 1 "Creating database \"$work/single\": File already exists, directory not found or no write access" \
  "$nimbradb" create "$work/single" --single-file
"$nimbradb" >/dev/null 2>&1; [ $? -eq 1 ] || fail "usage status"
echo "nimbradb create/info: ok"
