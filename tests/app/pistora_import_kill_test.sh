#!/usr/bin/env bash
# The headless import killed with SIGKILL at several moments, then run again:
# the tables hold exactly the rows of one clean import and check clean.
set -u
pistora=$1
nimbradb=$2
export QT_QPA_PLATFORM=offscreen
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# An archive of 4,000 competitors with three points lines each.
python3 - "$work/AL1919.zip" <<'PY'
import random, sys, zipfile
random.seed(5)
n = 4000
hdr = "Listalid\tListid\tSeasoncode\tListnumber\tListname\tCalculationdate\tStartracedate\tEndracedate\tValidfrom\tValidto\r\n"
hdr += "91234\t1234\t2025\t7\t7th FIS points list 2024/25\t2024-11-20\t2023-11-15\t2024-11-15\t2024-11-21\t2024-12-10\r\n"
com = ["Competitorid\tSectorcode\tFiscode\tLastname\tFirstname\tGender\tBirthdate\tNationcode\tSkiclub\tStatus_old"]
pts = ["Listid\tCompetitorid\tDisciplinecode\tFispoints\tPosition\tPenalty\tActive"]
for i in range(n):
    cid = 100000 + i
    com.append("\t".join([str(cid), "AL", str(500000 + i), "Name%d" % i, "First%d" % i, "MW"[i % 2],
                          "19%02d-%02d-%02d" % (80 + i % 20, 1 + i % 12, 1 + i % 28), "AUT", "SC %d" % (i % 50), ""]))
    for d in ("DH", "SL", "GS"):
        pts.append("\t".join(["1234", str(cid), d, "%.2f" % random.uniform(0, 999), str(1 + i), "", "1"]))
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("ALFP1919F/AL1919hdr.csv", hdr)
    z.writestr("ALFP1919F/AL1919com.csv", "\r\n".join(com) + "\r\n")
    z.writestr("ALFP1919F/AL1919pts.csv", "\r\n".join(pts) + "\r\n")
PY
[ -s "$work/AL1919.zip" ] || fail "archive not made"

points_columns="listid,competitorid"
for k in 1 2 3 4 5 6; do
  points_columns+=",d${k}_Fispoints,d${k}_Fispointsstr,d${k}_Rank,d${k}_Penalty"
done
# The rows of the three tables without the row numbers the engine gives.
dump() {
  local db="$1/OLMDATA/DATA/AL"
  "$nimbradb" "$db" "select Sectorcode,Seasoncode,Listnumber,Listname,Validfrom,Validto,Startracedate,Endracedate,Calculationdate,Fisid from A_listdef order by Fisid" &&
    "$nimbradb" "$db" "select * from A_competitor order by Competitorid" &&
    "$nimbradb" "$db" "select $points_columns from A_fispoints order by competitorid,listid"
}

mkdir "$work/clean" "$work/killed"
HOME="$work/clean" "$pistora" --import "$work/AL1919.zip" > "$work/clean.out" 2> "$work/clean.err" ||
  fail "clean import: $(cat "$work/clean.err")"
grep -q "1 list, 4000 competitor and 12000 points rows written; 0 lines skipped" "$work/clean.out" ||
  fail "clean import summary: $(cat "$work/clean.out")"
dump "$work/clean" > "$work/clean.rows" || fail "dump of the clean import"
[ "$(wc -l < "$work/clean.rows")" -eq $((3 + 1 + 4000 + 4000)) ] || fail "clean import rows: $(wc -l < "$work/clean.rows")"

# Killed while it writes competitors, then while it writes points, then
# just as it starts; each time run again after the kill.
for moment in "Updating competitors: [1-9]" "Updating fispoints: [1-9]" "Updating competitors: 0"; do
  HOME="$work/killed" "$pistora" --import "$work/AL1919.zip" > /dev/null 2> "$work/killed.err" &
  pid=$!
  for _ in $(seq 1 3000); do
    grep -q "$moment" "$work/killed.err" 2>/dev/null && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.01
  done
  kill -KILL $pid 2>/dev/null || echo "note: the import ended before the kill at '$moment'"
  wait $pid 2>/dev/null
done
HOME="$work/killed" "$pistora" --import "$work/AL1919.zip" > "$work/again.out" 2> "$work/again.err" ||
  fail "import after the kills: $(cat "$work/again.err")"
dump "$work/killed" > "$work/killed.rows" || fail "dump after the kills"
diff -q "$work/clean.rows" "$work/killed.rows" > /dev/null ||
  fail "rows after the kills differ from one clean import: $(diff "$work/clean.rows" "$work/killed.rows" | head -5)"
"$nimbradb" check "$work/killed/OLMDATA/DATA/AL" > "$work/check.out" 2>&1 || fail "check: $(cat "$work/check.out")"
ls "$work/killed/temp" | grep -q . && echo "note: killed imports left working folders: $(ls "$work/killed/temp")"

# The imported list exported headless: CSV rows and the printed PDF.
HOME="$work/clean" "$pistora" --export-list 1234 --sector AL --gender Men --sort d1_rank --csv "$work/men.csv" \
  > /dev/null 2> "$work/export.err" || fail "CSV export: $(cat "$work/export.err")"
[ "$(wc -l < "$work/men.csv")" -eq 2001 ] || fail "CSV export rows: $(wc -l < "$work/men.csv")"
head -1 "$work/men.csv" | grep -q "^Fiscode,Lastname,Firstname,Nation,G,Birthdate,DH pts,DH rk,P," || fail "CSV heading"
HOME="$work/clean" "$pistora" --export-list 1234 --sector AL --pdf "$work/list.pdf" > /dev/null 2> "$work/export.err" ||
  fail "PDF export: $(cat "$work/export.err")"
if command -v pdftotext > /dev/null; then
  pdftotext "$work/list.pdf" - | grep -q "Number of competitors 4000" || fail "PDF export text"
fi
HOME="$work/clean" "$pistora" --export-list 1234 --sector AL --nation "X';drop" --csv "$work/none.csv" \
  > /dev/null 2>&1 || fail "a nation with an apostrophe"
[ "$(wc -l < "$work/none.csv")" -eq 1 ] || fail "a nation with an apostrophe matched rows"
HOME="$work/clean" "$pistora" --export-list 99 --sector AL --csv "$work/x.csv" 2> "$work/export.err" &&
  fail "an unknown list exported"
grep -q "There is no list 99 in AL." "$work/export.err" || fail "unknown list message: $(cat "$work/export.err")"
echo "ok"
