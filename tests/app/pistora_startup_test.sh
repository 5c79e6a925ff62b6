#!/usr/bin/env bash
# Runs the program's start-up without a display and checks the data folders.
set -u
pistora=$1
export QT_QPA_PLATFORM=offscreen
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
control="NimbraDB database control file for directory-based database"

[ "$("$pistora" --version)" = "pistora version 0.9.2" ] || fail "--version"

mkdir "$work/home"
HOME="$work/home" "$pistora" --startup-only || fail "first start-up exited with $?"
data="$work/home/OLMDATA/DATA"
[ "$(cat "$data/DATA.nmbd")" = "$control" ] || fail "data root control file"
for s in AL CC FS MA SB SS TM GS; do
  [ -d "$data/$s" ] || fail "sector folder $s"
  [ "$(cat "$data/$s/$s.nmbd")" = "$control" ] || fail "control file of $s"
done
before=$(cd "$work/home" && find . -printf '%p %s %T@\n' | sort)
sleep 1
HOME="$work/home" "$pistora" --startup-only || fail "second start-up exited with $?"
after=$(cd "$work/home" && find . -printf '%p %s %T@\n' | sort)
[ "$before" = "$after" ] || fail "second start changed the data folders"

# A sector folder that is a file: the database component's error, no crash.
mkdir "$work/home2"
mkdir -p "$work/home2/OLMDATA/DATA"
touch "$work/home2/OLMDATA/DATA/CC"
out=$(HOME="$work/home2" "$pistora" --startup-only 2>&1); rc=$?
[ $rc -eq 1 ] || fail "sector file: exit $rc"
echo "$out" | grep -q "Creating database \"$work/home2/OLMDATA/DATA/CC\": File already exists, directory not found or no write access" \
  || fail "sector file message: $out"

# An unwritable home folder: a clear message and a clean exit.
if [ "$(id -u)" != 0 ]; then
  mkdir "$work/ro"; chmod a-w "$work/ro"
  out=$(HOME="$work/ro" "$pistora" --startup-only 2>&1); rc=$?
  [ $rc -eq 1 ] || fail "read-only home: exit $rc"
  echo "$out" | grep -q "Cannot create the folder" || fail "read-only home message: $out"
fi
# A home that is a file cannot hold the data folder either (also as root).
touch "$work/homefile"
out=$(HOME="$work/homefile" "$pistora" --startup-only 2>&1); rc=$?
[ $rc -eq 1 ] || fail "home is a file: exit $rc"
echo "$out" | grep -q "Cannot create the folder \"$work/homefile/OLMDATA/DATA\"" || fail "home file message: $out"

# HOME unset falls back to the password database's home folder.
out=$(env -u HOME "$pistora" --version) || fail "unset HOME"
echo "pistora start-up: ok"
