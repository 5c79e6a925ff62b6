#!/usr/bin/env bash
# shellcheck disable=SC2016  # the inner shells expand their own arguments
# Runs the program's start-up without a display and checks the data folders.
set -u
pistora=$1
export QT_QPA_PLATFORM=offscreen
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
skipped=""
skip() { skipped+="\n  $*"; }
# Runs a command in a private mount namespace (mounts made there vanish with
# it); without root, as root of a new user namespace.
in_mount_ns() {
  if [ "$(id -u)" = 0 ]; then unshare --mount --propagation private "$@"; else unshare --map-root-user --mount "$@"; fi
}
asnobody="setpriv --reuid=nobody --regid=nogroup --clear-groups"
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
# Opening the tables at start makes and removes their lock files, which
# touches the folders; the files themselves stay as they were.
before=$(cd "$work/home" && find . -type f -printf '%p %s %T@\n' | sort)
sleep 1
HOME="$work/home" "$pistora" --startup-only || fail "second start-up exited with $?"
after=$(cd "$work/home" && find . -type f -printf '%p %s %T@\n' | sort)
[ "$before" = "$after" ] || fail "second start changed a file of the data folders"

# Every sector database holds its tables once; the data root holds A_sector.
for s in AL CC FS MA SB SS TM GS; do
  for t in A_listdef A_competitor A_fispoints; do
    [ -f "$data/$s/$t.nmbt" ] || fail "table $t of $s"
  done
done
[ -f "$data/AL/A_simbase.nmbt" ] || fail "A_simbase of AL"
[ ! -e "$data/CC/A_simbase.nmbt" ] || fail "A_simbase outside AL"
[ -f "$data/A_sector.nmbt" ] || fail "A_sector"

# Two programs starting at once on a fresh home folder both come up, and
# every table is made once.
mkdir "$work/twice"
HOME="$work/twice" "$pistora" --startup-only >"$work/twice.1" 2>&1 & p1=$!
HOME="$work/twice" "$pistora" --startup-only >"$work/twice.2" 2>&1 & p2=$!
wait $p1 || fail "first of two at once: exit $?: $(cat "$work/twice.1")"
wait $p2 || fail "second of two at once: exit $?: $(cat "$work/twice.2")"
for s in AL CC FS MA SB SS TM GS; do
  n=$(find "$work/twice/OLMDATA/DATA/$s" -maxdepth 1 -iname 'A_*.nmbt' | wc -l)
  want=3; [ $s = AL ] && want=4
  [ "$n" = "$want" ] || fail "two at once: $n tables in $s"
done

# A sector folder that is a file: the database component's error, no crash.
mkdir "$work/home2"
mkdir -p "$work/home2/OLMDATA/DATA"
touch "$work/home2/OLMDATA/DATA/CC"
out=$(HOME="$work/home2" "$pistora" --startup-only 2>&1); rc=$?
[ $rc -eq 1 ] || fail "sector file: exit $rc"
# The other sectors are set up all the same.
[ -f "$work/home2/OLMDATA/DATA/GS/A_listdef.nmbt" ] || fail "sector file: the sectors after it were not set up"
echo "$out" | grep -q "Creating database \"$work/home2/OLMDATA/DATA/CC\": File already exists, directory not found or no write access" \
  || fail "sector file message: $out"

# An unwritable home folder: a clear message and a clean exit. Root may write
# anywhere, so as root the program runs as "nobody" on a home folder of its
# own that it may not write; when "nobody" cannot reach the program, it runs
# as root on a read-only mount of the folder instead.
mkdir "$work/ro"
unset out
if [ "$(id -u)" != 0 ]; then
  chmod a-w "$work/ro"
  out=$(HOME="$work/ro" "$pistora" --startup-only 2>&1); rc=$?
elif chmod 711 "$work" && chown nobody:nogroup "$work/ro" && chmod a-w "$work/ro" &&
     $asnobody test -x "$pistora" && $asnobody test -x "$work/ro"; then
  out=$(HOME="$work/ro" $asnobody "$pistora" --startup-only 2>&1); rc=$?
elif in_mount_ns true; then
  out=$(in_mount_ns sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && HOME="$1" "$2" --startup-only' \
        sh "$work/ro" "$pistora" 2>&1); rc=$?
else
  skip "read-only home: neither \"nobody\" nor a private mount namespace is available"
fi
if [ -n "${out+x}" ]; then
  [ $rc -eq 1 ] || fail "read-only home: exit $rc: $out"
  echo "$out" | grep -q "Cannot create the folder \"$work/ro/OLMDATA/DATA\"" || fail "read-only home message: $out"
  [ -z "$(ls -A "$work/ro")" ] || fail "read-only home: something was written"
fi
# A home that is a file cannot hold the data folder either (also as root).
touch "$work/homefile"
out=$(HOME="$work/homefile" "$pistora" --startup-only 2>&1); rc=$?
[ $rc -eq 1 ] || fail "home is a file: exit $rc"
echo "$out" | grep -q "Cannot create the folder \"$work/homefile/OLMDATA/DATA\"" || fail "home file message: $out"

# HOME unset: the start-up takes the home folder from the password database.
# The user's real home folder is left alone: in a private mount namespace a
# copy of the password file that names a temporary home folder is mounted
# over the real one.
mkdir "$work/pwhome"
if in_mount_ns true; then
  out=$(in_mount_ns sh -c 'awk -F: -v OFS=: -v uid="$(id -u)" -v home="$1" "\$3 == uid { \$6 = home } 1" \
                             /etc/passwd >"$1.passwd" && mount --bind "$1.passwd" /etc/passwd &&
                           [ "$(getent passwd "$(id -u)" | cut -d: -f6)" = "$1" ] &&
                           env -u HOME "$2" --startup-only' sh "$work/pwhome" "$pistora" 2>&1) \
    || fail "HOME unset: exit $?: $out"
  [ "$(cat "$work/pwhome/OLMDATA/DATA/DATA.nmbd")" = "$control" ] || fail "HOME unset: no data root in the home folder"
  [ -d "$work/pwhome/OLMDATA/DATA/GS" ] || fail "HOME unset: no sector folders in the home folder"
else
  skip "HOME unset: no private mount namespace to give the user a temporary home folder"
fi

if [ -n "$skipped" ]; then
  printf 'pistora start-up: ok, but skipped:%b\n' "$skipped"
  exit 77
fi
echo "pistora start-up: ok"
