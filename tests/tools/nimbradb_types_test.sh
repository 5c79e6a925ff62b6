#!/usr/bin/env bash
# nimbradb encode / decode: stored bytes of values through the command line.
set -u
nimbradb=$1
fail() { echo "FAIL: $*"; exit 1; }

expect() {  # expected-stdout command-args...
  local expected=$1 out; shift
  out=$("$nimbradb" "$@" 2>&1) || fail "$* exited $?: $out"
  [ "$out" = "$expected" ] || fail "$*: got [$out] expected [$expected]"
}
refuse() {  # expected-status expected-stderr command-args...
  local status=$1 expected=$2 err rc; shift 2
  err=$("$nimbradb" "$@" 2>&1 >/dev/null); rc=$?
  [ $rc -eq "$status" ] || fail "$* exited $rc"
  [ "$err" = "$expected" ] || fail "$*: got [$err] expected [$expected]"
}

# The packed date, little-endian; dates have no null indicator.
expect "de d2 0f 00" encode DATE 30.06.2025
expect "30.06.2025" decode DATE "de d2 0f 00"
# The null indicator: first byte at level 6, last byte below, none when NOT NULL.
expect "01 05 00" encode SMALLINT 5
expect "05 00 01" encode SMALLINT --level 5 5
expect "05 00" encode SMALLINT --not-null 5
expect "00 00 00" encode SMALLINT --null
expect "NULL" decode SMALLINT "00 12 34"
expect "NULL" decode SMALLINT --level 5 "12 34 00"
# Round trips of each kind of value.
for entry in "INTEGER|-7" "BIGINT|9223372036854775807" "BYTE|255" "BOOLEAN|True" "DOUBLE|0.1" \
            "TIME|23:59:59.999" "TIME(2)|07:05" "TIMESTAMP|31.12.2024_23:59:59.999" "CHAR(8)|Grüße" \
            "VARWCHAR(4)|Ωμέγ" "GUID|{00112233-4455-6677-8899-AABBCCDDEEFF}" "ENUM(red,green)|green"; do
  type=${entry%%|*} text=${entry#*|}
  for level in 1 3 6; do
    hex=$("$nimbradb" encode "$type" --level $level "$text") || fail "encode $type $text"
    expect "$text" decode "$type" --level $level "$hex"
  done
done
# A level-1 Char column would be Char; CHAR(n) is a String with a length prefix.
expect "02 61 62 00" encode "CHAR(3)" --level 3 ab
# Bad input: the engine's messages, exit status 1, usage errors too.
refuse 1 '"31.02.2025" is not a valid date' encode DATE 31.02.2025
refuse 1 'Value 70000 of type SmallInt exceeds the allowed range from -32768 to 32767' encode SMALLINT 70000
refuse 1 'Invalid double: "nan"' encode DOUBLE nan
refuse 1 'The value is outside the allowed range: "stored String length 9 in a field of 4 bytes"' \
  decode "CHAR(3)" "01 09 61 62 00"
refuse 1 'The value is outside the allowed range: "stored packed date 1036717"' decode DATE "ad d1 0f 00"
refuse 1 'The value is outside the allowed range: "stored field of 3 bytes for Integer"' decode INTEGER "01 02 03"
refuse 1 'The bytes are no hexadecimal digit pairs' decode DATE "de d2 0f 0"
refuse 1 'Unknown type "NUMBER"' encode NUMBER 1
# A length of 0 means no limit: such a type has values but no stored field.
refuse 1 'String type has a length of 0, which is outside the allowed range of 1 to 32764' encode "VARCHAR(0)" x
refuse 1 'String type has a length of 0, which is outside the allowed range of 1 to 16382' encode "VARWCHAR(0)" x
refuse 1 "usage: nimbradb encode TYPE[(ARG)] [--level N] [--not-null] [--collate NAME] (TEXT | --null)" encode DATE
echo "nimbradb encode/decode: all checks passed"
