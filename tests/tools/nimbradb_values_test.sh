#!/usr/bin/env bash
# Values through the shell's two paths, SQL and load/dump: the stored bytes
# do not depend on the path; what SELECT and dump print is one line per row
# in one escape set that load reads back to the same stored bytes; load
# refuses what it cannot store or does not understand instead of cutting or
# guessing.
set -u
nimbradb=$1
. "$(dirname "$0")/test_lib.sh"
cols="id integer, c char(12), wc varwchar(12), n integer, bi bigint, sm smallint, bt byte, bo boolean, f float,
  d date, t time, ts timestamp, g guid, e enum(red, green), m longvarchar, w longvarwchar, b longvarbinary"
for t in S L A R; do "$nimbradb" "$db" "create table $t($cols)" || fail "create $t"; done

# 1. Memo, wide memo and blob bytes: an INSERT into S and a load into L of
# the same values leave byte-identical memo and blob files.
"$nimbradb" "$db" "insert into S(id, m, w, b) values (1, 'line', 'wé€', 'bin')" > /dev/null || fail "insert S 1"
"$nimbradb" "$db" "insert into S(id, m, w, b) values (2, 'a' || chr(13) || chr(10) || 'b', 'x', 'zz')" > /dev/null ||
  fail "insert S 2"
printf 'id\tm\tw\tb\n1\tline\twé€\t\\x62696e\n2\ta\\r\\nb\tx\tzz\n' | "$nimbradb" load "$db" L - > /dev/null || fail "load L"
for ext in nmbm nmbb; do
  cmp "$db/S.$ext" "$db/L.$ext" > /dev/null || fail "the .$ext files differ: $(od -An -tx1 -j512 "$db/S.$ext" | head -3) vs $(od -An -tx1 -j512 "$db/L.$ext" | head -3)"
done
[ "$("$nimbradb" dump "$db" S)" = "$("$nimbradb" dump "$db" L)" ] || fail "dumps of S and L differ"

# 2. SELECT prints the whole row after a blob or wide memo, memo line breaks
# escaped, blob bytes in hexadecimal; dump prints the same text.
out=$("$nimbradb" "$db" "select id, w, b, m, id as again from S order by id")
expected=$(printf 'id\tw\tb\tm\tagain\n1\twé€\t\\x62696e\tline\t1\n2\tx\t\\x7a7a\ta\\r\\nb\t2')
[ "$out" = "$expected" ] || fail "select: [$out]"
[ "$("$nimbradb" dump "$db" S | cut -f1,15-17)" = "$(printf 'id\tm\tw\tb\n1\tline\twé€\t\\x62696e\n2\ta\\r\\nb\tx\t\\x7a7a')" ] ||
  fail "dump: $("$nimbradb" dump "$db" S)"

# 3. Round trip over every type: rows written by SQL into A, dumped with a NULL
# marker, loaded into R and dumped again give the same text and the same
# memo and blob bytes; NULL and '' stay apart.
"$nimbradb" "$db" "insert into A values (1, 'tab' || chr(9) || 'x\\y', 'w' || chr(10) || 'é', -7, 9223372036854775807,
  -32768, 255, true, 0.1, DATE '2025-06-30', TIME '23:59:59.999', TIMESTAMP '1850-06-01 06:00',
  '{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}', 'green', 'cr' || chr(13) || 'lf' || chr(10) || 'crlf' || chr(13) || chr(10) || 'end',
  'wide' || chr(13) || chr(10) || '€😀', 'bytes')" > /dev/null || fail "insert full row"
"$nimbradb" "$db" "insert into A(id, c, wc) values (2, '', '')" > /dev/null || fail "insert empty texts"
"$nimbradb" "$db" "insert into A(id) values (3)" > /dev/null || fail "insert NULLs"
"$nimbradb" dump "$db" A --null '<null>' > "$work/s.tsv" || fail "dump A"
[ "$(wc -l < "$work/s.tsv")" -eq 4 ] || fail "dump is not one line per row: $(cat "$work/s.tsv")"
"$nimbradb" load "$db" R "$work/s.tsv" --null '<null>' > /dev/null || fail "load the dump"
"$nimbradb" dump "$db" R --null '<null>' > "$work/r.tsv" || fail "dump R"
diff "$work/s.tsv" "$work/r.tsv" > /dev/null || fail "round trip: $(diff "$work/s.tsv" "$work/r.tsv")"
for ext in nmbm nmbb; do cmp "$db/A.$ext" "$db/R.$ext" > /dev/null || fail "round trip: the .$ext files differ"; done
# '' and NULL of a text column stay apart through the round trip.
[ "$("$nimbradb" "$db" --null '<null>' "select id, c, wc from R where id >= 2 order by id")" = \
  "$(printf 'id\tc\twc\n2\t\t\n3\t<null>\t<null>')" ] || fail "NULL and '': $("$nimbradb" "$db" --null '<null>' "select id, c, wc from R where id >= 2")"
# A memo's lone CR and lone LF come back as the line break the memo keeps.
[ "$("$nimbradb" "$db" "select m from R where id = 1")" = "$(printf 'm\ncr\\r\\nlf\\r\\ncrlf\\r\\nend')" ] ||
  fail "memo line breaks: $("$nimbradb" "$db" "select m from R where id = 1")"

# 4. One rule for text on both paths: a byte that is no UTF-8 is its
# Windows-1252 character; a memo never holds a byte that would end it.
"$nimbradb" "$db" "$(printf "insert into S(id, c, m) values (10, 'c\xffd', 'm\xe9')")" > /dev/null || fail "insert latin-1"
printf 'id\tc\tm\n10\tc\xffd\tm\xe9\n' | "$nimbradb" load "$db" L - > /dev/null || fail "load latin-1"
q="select c, m from %s where id = 10"
[ "$("$nimbradb" "$db" "$(printf "$q" L)")" = "$("$nimbradb" "$db" "$(printf "$q" S)")" ] ||
  fail "latin-1: SQL [$("$nimbradb" "$db" "$(printf "$q" S)")] load [$("$nimbradb" "$db" "$(printf "$q" L)")]"
[ "$("$nimbradb" "$db" "$(printf "$q" L)" | tail -1)" = "$(printf 'cÿd\tmé')" ] || fail "latin-1 text"
for bad in '\0' "$(printf '\x1a')"; do
  printf 'id\tm\n11\tbefore%safter\n' "$bad" | "$nimbradb" load "$db" L - > /dev/null 2> "$work/err" &&
    fail "load cut a memo at [$bad]"
  grep -q '^line 2: Memo column "m" cannot hold the character code' "$work/err" || fail "memo message: $(cat "$work/err")"
done
"$nimbradb" "$db" "insert into S(id, m) values (11, 'before' || chr(26) || 'after')" > /dev/null 2> "$work/err" &&
  fail "SQL cut a memo at code 26"
grep -q 'Memo column "m" cannot hold the character code 26' "$work/err" || fail "SQL memo message: $(cat "$work/err")"
[ "$("$nimbradb" "$db" "select count(*) as n from S where id = 11")" = "$(printf 'n\n0')" ] || fail "a cut memo was stored"
# A wide memo holds the zero character; a blob any byte.
printf 'id\tw\tb\n12\ta\\0b\t\\x00ff00\n' | "$nimbradb" load "$db" L - > /dev/null || fail "load zero in wide memo"
[ "$("$nimbradb" dump "$db" L | grep '^12' | cut -f16,17)" = "$(printf 'a\\0b\t\\x00ff00')" ] ||
  fail "zero in wide memo: $("$nimbradb" dump "$db" L | grep '^12')"

# 5. The heading and the file: a column named twice and a folder are refused
# with what is wrong.
printf 'id\tc\tC\n1\ta\tb\n' | "$nimbradb" load "$db" L - > /dev/null 2> "$work/err" && fail "a column named twice"
[ "$(cat "$work/err")" = 'line 1: Duplicate identifier "C"' ] || fail "twice message: $(cat "$work/err")"
"$nimbradb" load "$db" L "$work" > /dev/null 2> "$work/err" && fail "a folder as the file"
grep -q "\"$work\" is a folder, not a file of rows" "$work/err" || fail "folder message: $(cat "$work/err")"
printf 'id\tb\n13\t\\x0g\n' | "$nimbradb" load "$db" L - > /dev/null 2> "$work/err" && fail "bad hex accepted"
grep -q '^line 2: ' "$work/err" || fail "bad hex message: $(cat "$work/err")"
echo "nimbradb values: ok"
