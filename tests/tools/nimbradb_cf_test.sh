#!/usr/bin/env bash
# nimbradb cf: deleting and growing stored files, the check, and a damaged
# directory tree that must not make a tree walk run forever.
set -u
nimbradb=$1
fail() { echo "FAIL: $*"; exit 1; }
# poke FILE OFFSET VALUE BYTES: stores VALUE little-endian in BYTES bytes.
poke() {
  local file=$1 off=$2 v=$3 n=$4 i s=""
  for ((i = 0; i < n; i++)); do s+=$(printf '\\%03o' $(((v >> (8 * i)) & 255))); done
  printf "$s" | dd of="$file" bs=1 seek="$off" conv=notrunc status=none
}
le32() { od -An -t d4 -j "$2" -N 4 "$1" | tr -d ' '; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1

head -c 20000 /dev/urandom > 20k.bin
head -c 30000 /dev/urandom > 30k.bin
head -c 5000 /dev/urandom > 5k.bin

# Delete in the middle, then grow: the freed tiles are reused.
"$nimbradb" cf new F.nmbd || fail "cf new"
"$nimbradb" cf put F.nmbd 20k.bin /A || fail "put A"
"$nimbradb" cf put F.nmbd 20k.bin /B || fail "put B"
"$nimbradb" cf rm F.nmbd /A || fail "rm A"
out=$("$nimbradb" cf put F.nmbd 30k.bin /C 2>&1) || fail "put C: $out"
"$nimbradb" cf get F.nmbd /C C.out || fail "get C"
cmp -s C.out 30k.bin || fail "C differs"
"$nimbradb" cf rm F.nmbd /B || fail "rm B"
"$nimbradb" cf put F.nmbd 5k.bin /D || fail "put D"
"$nimbradb" cf get F.nmbd /D D.out && cmp -s D.out 5k.bin || fail "D differs"
out=$("$nimbradb" cf check F.nmbd) || fail "check: $out"
[ "$out" = "0 defect(s)" ] || fail "check: $out"
size=$(stat -c %s F.nmbd)

# A successor of -7 in the allocation table: the check reports it and get
# says what is wrong with the file.
# /C took entry 0 of the root directory (the one /A had), /D entry 1.
[ "$(head -c $((8192 + 109 + 1)) F.nmbd | tail -c 1)" = "D" ] || fail "entry of D"
first=$(le32 F.nmbd $((8192 + 109 + 105)))
cp F.nmbd G.nmbd
poke G.nmbd $((1024 + 4 * first)) -7 4
out=$("$nimbradb" cf check G.nmbd) && fail "check passed a -7 successor: $out"
echo "$out" | grep -q "0 defect" && fail "check: $out"
err=$("$nimbradb" cf get G.nmbd /D D2.out 2>&1) && fail "get of a damaged file succeeded"
echo "$err" | grep -q "damaged" || fail "get: $err"

# A subdirectory whose first tile is its parent's: ls and compress stop.
"$nimbradb" cf new H.nmbd || fail "cf new H"
"$nimbradb" cf put H.nmbd 5k.bin /d/e/f || fail "put d/e/f"
dtile=$(le32 H.nmbd $((8192 + 105)))
poke H.nmbd $((dtile * 8192 + 81)) 109 8
poke H.nmbd $((dtile * 8192 + 105)) "$dtile" 4
out=$(timeout 20 "$nimbradb" cf ls H.nmbd 2>&1); rc=$?
[ $rc -eq 124 ] && fail "ls loops"
[ $rc -ne 0 ] || fail "ls of a cyclic tree succeeded: $out"
echo "$out" | grep -q "damaged" || fail "ls: $out"
out=$(timeout 20 "$nimbradb" cf compress H.nmbd 2>&1); rc=$?
[ $rc -eq 124 ] && fail "compress loops"
[ $rc -ne 0 ] || fail "compress of a cyclic tree succeeded: $out"
[ -e H.tmp.nmbd ] && fail "compress left its copy"
out=$(timeout 20 "$nimbradb" cf check H.nmbd); rc=$?
[ $rc -eq 124 ] && fail "check loops"
[ $rc -ne 0 ] || fail "check passed a cyclic tree"
echo ok
