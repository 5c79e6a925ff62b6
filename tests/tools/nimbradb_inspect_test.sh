#!/usr/bin/env bash
# nimbradb inspect: a data file's header, schema, index names and records.
set -u
nimbradb=$1
samples=$2  # small data files the engine wrote (the fuzz seeds)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
T=$'\t'

out=$("$nimbradb" inspect "$samples/level6.nmbt") || fail "inspect exited $?"
for line in "level${T}6" "record count${T}3" "next record id${T}4" "record size${T}89" "first record${T}16384" \
            "record-id specification${T}\${id}" \
            "2${T}n${T}LongInt${T}5${T}40${T}yes${T}id * 2" \
            "8${T}color${T}Enum(rot,grün,blau)${T}1${T}32${T}no${T}" \
            "9${T}wide${T}WideString(10)${T}23${T}40${T}yes${T}" \
            "Money${T}Float${T}Float" "pk${T}yes${T}id" "Check1${T}n >= 0" \
            "FK1${T}\$n${T}other${T}\$id${T}3${T}1" "sys_Id" "byname"; do
  grep -qxF -- "$line" <<<"$out" || fail "inspect: no line [$line] in
$out"
done
grep -q "Anna" <<<"$out" && fail "records printed without --records"

out=$("$nimbradb" inspect "$samples/level6.nmbt" --records) || fail "inspect --records exited $?"
expected="id${T}n${T}name${T}born${T}price${T}at${T}notes${T}color${T}wide${T}ok
1${T}42${T}Anna\\tBerg${T}29.02.2024${T}3.25${T}23:59:59.999${T}7${T}grün${T}Ωμέγα${T}True
2${T}${T}${T}${T}${T}${T}${T}${T}${T}
3${T}-7${T}Zoë${T}01.01.0001${T}-0.5${T}00:00:00.000${T}${T}blau${T}x${T}False"
[ "$(tail -n 4 <<<"$out")" = "$expected" ] || fail "records: got
$(tail -n 4 <<<"$out")"

out=$("$nimbradb" inspect "$samples/level5.nmbt" --records) || fail "inspect level 5 exited $?"
grep -qxF "level${T}5" <<<"$out" || fail "level 5 header"
grep -qxF "3${T}-7${T}Zoë${T}01.01.0001${T}-0.5${T}00:00:00.000${T}${T}blau${T}x${T}False" <<<"$out" ||
  fail "level 5 records"

refuse() {  # expected-stderr file...
  local expected=$1 err rc; shift
  err=$("$nimbradb" inspect "$@" 2>&1 >/dev/null); rc=$?
  [ $rc -eq 1 ] || fail "inspect $* exited $rc"
  [ "$err" = "$expected" ] || fail "inspect $*: got [$err] expected [$expected]"
}
corrupt='Table is of an unknown version (level > 6) or table file header is corrupt'
cp "$samples/level6.nmbt" "$work/magic.nmbt"
printf 'XXXX' | dd of="$work/magic.nmbt" conv=notrunc status=none
refuse 'Old version of table file. Please repair/upgrade with a current version of NimbraDB Viewer and try again' \
  "$work/magic.nmbt"
cp "$samples/level6.nmbt" "$work/count.nmbt"
printf '\377\377\377\177' | dd of="$work/count.nmbt" bs=1 seek=7 conv=notrunc status=none
refuse "$corrupt" "$work/count.nmbt"
head -c 5000 "$samples/level6.nmbt" >"$work/short.nmbt"
refuse "$corrupt" "$work/short.nmbt"
cp "$samples/level6.nmbt" "$work/cipher.nmbt"
printf '\006' | dd of="$work/cipher.nmbt" bs=1 seek=6 conv=notrunc status=none
refuse 'This feature is not supported: Rijndael encryption' "$work/cipher.nmbt"
refuse "File not found or access denied: \"$work/none.nmbt\"" "$work/none.nmbt"
refuse 'Invalid file name' rel/t.nmbt
# Memo and blob files go by their extension (the fuzz seeds hold two
# control bytes before the file).
blocks=$samples/../blob_file
tail -c +3 "$blocks/memo_values" >"$work/t.nmbm"
out=$("$nimbradb" inspect "$work/t.nmbm" --chains) || fail "inspect memo exited $?"
grep -qxF "256${T}5${T}6${T}0" <<<"$out" || fail "memo header: $out"
grep -q "^first block${T}blocks" <<<"$out" || fail "memo chains: $out"
tail -c +3 "$blocks/blob_512" >"$work/t.nmbb"
out=$("$nimbradb" inspect "$work/t.nmbb") || fail "inspect blob exited $?"
grep -qxF "512${T}5${T}6${T}0" <<<"$out" || fail "blob header: $out"
printf '\0\0\0\0\0\0\0\0\0\0\0\0' >"$work/bad.nmbb"
refuse 'Blob storage of table "bad" is damaged. Try to repair the table' "$work/bad.nmbb"

# A B+ data file, recognised by its magic: ids 1, 2 and 4 (3 was deleted).
out=$("$nimbradb" inspect "$samples/bplus.nmbt" --records) || fail "inspect B+ exited $?"
for line in "level${T}6" "class${T}B+ tree" "record count${T}3" "next record id${T}5" "record size${T}58" \
            "first tree page${T}4" "tree page count${T}2" "tree height${T}1" "tree root${T}1" \
            "tree freed-list head${T}0" "tree page size${T}4096" "tree item count${T}3" \
            "1${T}_XXX${T}RecordId${T}4${T}0${T}no${T}" "5${T}wide${T}WideString(10)${T}23${T}40${T}yes${T}" \
            "pk${T}yes${T}_XXX" "sys_Inr" "byname"; do
  grep -qxF -- "$line" <<<"$out" || fail "inspect B+: no line [$line] in
$out"
done
expected="_XXX${T}n${T}name${T}born${T}wide
1${T}42${T}Anna\\tBerg${T}29.02.2024${T}Ωμέγα
2${T}${T}${T}${T}
4${T}5${T}Ed${T}31.12.1999${T}y"
[ "$(tail -n 4 <<<"$out")" = "$expected" ] || fail "B+ records: got
$(tail -n 4 <<<"$out")"
cp "$samples/bplus.nmbt" "$work/bcount.nmbt"
printf '\350\003\000\000' | dd of="$work/bcount.nmbt" bs=1 seek=11 conv=notrunc status=none
refuse "Error while reading from file \"$work/bcount.nmbt\": B+ tree damaged: page count 1000 does not fit the file" \
  "$work/bcount.nmbt"
cp "$samples/bplus.nmbt" "$work/bcipher.nmbt"
printf '\005' | dd of="$work/bcipher.nmbt" bs=1 seek=10 conv=notrunc status=none
refuse 'This feature is not supported: Blowfish encryption' "$work/bcipher.nmbt"
cp "$samples/bplus.nmbt" "$work/bleaf.nmbt"  # the leaf's item count (tree page 1 at 16384)
printf '\210\023' | dd of="$work/bleaf.nmbt" bs=1 seek=$((16384 + 4094)) conv=notrunc status=none
"$nimbradb" inspect "$work/bleaf.nmbt" >/dev/null || fail "a damaged leaf must not stop the header"
refuse "Error while reading from file \"$work/bleaf.nmbt\": B+ tree damaged: page 1: item count 5000 too large" \
  "$work/bleaf.nmbt" --records
# Index files go by their extension too: a descending key, keys in order.
cp "$samples/../index_file/btree_small" "$work/t.nmbi"
out=$("$nimbradb" inspect "$work/t.nmbi" --keys) || fail "inspect index exited $?"
grep -qxF "tree${T}B-tree" <<<"$out" || fail "index tree kind: $out"
grep -qxF "items${T}5" <<<"$out" || fail "index item count: $out"
[ "$(tail -n 2 <<<"$out")" = "2${T}2${T}2
1${T}1${T}1" ] || fail "index keys: $out"

# Lock files and redo logs go by their extension: a new lock file (header
# only) and a log holding one insert of record 7.
printf '\x55\xcf\x4b\x83\x07\x00' >"$work/t.nmbl"
head -c 24 /dev/zero >>"$work/t.nmbl"
out=$("$nimbradb" inspect "$work/t.nmbl") || fail "inspect lock file exited $?"
grep -q "^7${T}0${T}" <<<"$out" || fail "lock header: $out"
printf '\xb0\xc0\xd0\xe0\0\0\0\0\0\x07\0\0\0\x05\0\0\0' >"$work/t.nmbr"
out=$("$nimbradb" inspect "$work/t.nmbr" --record-size 8) || fail "inspect redo log exited $?"
grep -qxF "8${T}insert${T}7${T}0" <<<"$out" || fail "redo entry: $out"
refuse "The record size of \"$work/t.nmbr\" is not known: give --record-size N or keep the table beside it" \
  "$work/t.nmbr"

# A transaction journal: its header and whole records; a tail cut short is
# named, and a file that is no journal is said to be none.
python3 - "$work/t.nmbj" <<'PY'
import struct, sys
def fnv(b):
    h = 2166136261
    for x in b: h = ((h ^ x) * 16777619) & 0xFFFFFFFF
    return h
def rec(kind, role, number, payload):
    r = struct.pack('<BBqI', kind, role, number, len(payload)) + payload
    return r + struct.pack('<I', fnv(r))
data = struct.pack('<II', 0x4A424D4E, 1) + rec(3, 0, 42, b'commit.x') + rec(1, 2, 8192, b'') + rec(2, 2, 1, b'\x07' * 16)
open(sys.argv[1], 'wb').write(data + b'\x02\x02')
PY
out=$("$nimbradb" inspect "$work/t.nmbj" 2> "$work/err") || fail "inspect journal exited $?: $(cat "$work/err")"
grep -qxF "8${T}transaction${T}0${T}42${T}8${T}commit.x" <<<"$out" || fail "journal transaction record: $out"
grep -qxF "34${T}file${T}2${T}8192${T}0${T}" <<<"$out" || fail "journal file record: $out"
grep -qxF "52${T}tile${T}2${T}1${T}16${T}" <<<"$out" || fail "journal tile record: $out"
grep -qF "2 bytes after offset 86 are not whole records" "$work/err" || fail "journal tail: $(cat "$work/err")"
printf 'not a journal' > "$work/u.nmbj"
"$nimbradb" inspect "$work/u.nmbj" > /dev/null 2> "$work/err" && fail "a file that is no journal was read"
grep -qF "\"$work/u.nmbj\" is no transaction journal" "$work/err" || fail "no journal message: $(cat "$work/err")"

"$nimbradb" inspect >/dev/null 2>&1; [ $? -eq 1 ] || fail "usage error status"
echo "nimbradb inspect: all checks passed"
