// Synthetic points-list archives for import tests: deterministic lists, their
// three tab-separated members (header, competitors, points) in either layout,
// zip archives holding them, and the one-file comma-separated form.
// Every field is text so tests can inject bad values before writing.
// Link with libzip and zlib.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace olmtest {

struct THeaderRow {
  std::string listid, season, listnumber, listname, calculationdate, startracedate, endracedate, validfrom, validto;
};

struct TCompetitorRow {
  std::string competitorid, sectorcode, fiscode, lastname, firstname, gender, birthdate, nationcode, nationalcode,
      skiclub, association, status, statusnextlist;
};

struct TPointsRow {
  std::string listid, competitorid, discipline, points, rank, penalty;
};

struct TSyntheticList {
  std::string sector;
  THeaderRow header;
  std::vector<TCompetitorRow> competitors;
  std::vector<TPointsRow> points;
};

// Discipline codes of a sector in slot order (AL, GS, MA, SB, FS, CC, SS, TM);
// empty for an unknown sector. "SC" is accepted as a synonym of AC but never
// generated, so it is not listed.
const std::vector<std::string>& Disciplines(const std::string& sector);

// A deterministic list of `competitors` competitors (same seed, same list).
// Each competitor gets one points line per discipline of the sector, or per
// the first min(pointsLinesPerCompetitor, count) disciplines when that is >= 0.
// All generated text is representable in Windows-1252; every 7th competitor
// has a non-ASCII name.
TSyntheticList MakeList(const std::string& sector, int competitors, int listid, uint32_t seed,
                        int pointsLinesPerCompetitor = -1);

// Positional: a heading of made-up names (f1, f2, ...), then the fields in the
// rows' declaration order (points lines get a running number first).
// Named: the federation's headings, other column order and extra columns.
enum class TLayout { Positional, Named };

// bom: UTF-8 byte-order mark before the heading; crlf: CR LF line ends, else LF
// (the last line is terminated too); cp1252: the member re-encoded from UTF-8
// to Windows-1252 (std::runtime_error if a character has no 1252 byte).
struct TMemberStyle {
  TLayout layout = TLayout::Named;
  bool bom = false;
  bool crlf = true;
  bool cp1252 = false;
};

// Member texts, tab-separated, no quoting. The named layouts carry a sector
// code (header) and a list id (competitors) that the rows lack: pass them, or
// the defaults are written.
std::string HeaderMember(const THeaderRow&, const TMemberStyle&, const std::string& sector = "AL");
std::string CompetitorMember(const std::vector<TCompetitorRow>&, const TMemberStyle&, const std::string& listid = "");
std::string PointsMember(const std::vector<TPointsRow>&, const TMemberStyle&);

struct TMember {
  std::string name;
  std::string data;
  bool stored = false;  // no compression
};

// Writes a zip with the members in order and their names byte for byte (also
// hostile names such as "../x.csv", "/abs.csv", duplicates or an empty list).
// Throws std::runtime_error on failure.
void WriteZip(const std::string& path, const std::vector<TMember>& members);

// The list's three members named prefix + "HDR.csv" / "COM.csv" / "PTS.csv":
// lowercase=true gives "ALFP1919F/AL1919hdr.csv" for prefix "ALFP1919F/AL1919",
// false gives "ALFP1919F/AL1919HDR.CSV".
std::vector<TMember> ListMembers(const TSyntheticList&, const std::string& prefix, const TMemberStyle&, bool lowercase);

// The one-file form: one comma-separated row per competitor with its points,
// rank and penalty per discipline of the sector; RFC 4180 quoting.
std::string OneFileCsv(const TSyntheticList&, bool crlf = true);

}  // namespace olmtest
