/*
 * Imports a points list into the sector database in two phases. First it reads the whole source
 * into a TLoaded in memory: either a zip archive with header, competitors and points members, or a
 * single comma-separated file. Columns are mapped by heading names or by position, and anything
 * unusable throws EOlmImport before the database is touched. Then it points the state at the
 * list's sector and upserts rows into A_listdef, A_competitor and A_fispoints through one query,
 * ticking the view and stopping when interrompre is set. Skipped lines and lines with values
 * stored as NULL are collected as places and summed up by olmImportMessage.
 */
#include "uloadlogic.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

#include "olmarchive.h"
#include "olmfolders.h"
#include "ucreaficlogic.h"

namespace olm {

using nmb::components::TField;
using nmb::components::TNmbQuery;

namespace {

// Steady time in milliseconds, used only to space out view updates in tick.
long long nowms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool endswithnocase(const std::string& s, std::string_view suffix) {
  // Compares the last suffix.size() characters of s with olmSameName; a string shorter than the
  // suffix never matches.
  return s.size() >= suffix.size() && olmSameName(std::string_view(s).substr(s.size() - suffix.size()), suffix);
}

// A member's columns: for each value the import takes, the names a heading
// may give it and its position when the heading names none.
struct TColumn {
  // Alternative heading names, tried in order; unused entries are null, and mapcolumns passes over
  // them.
  std::array<const char*, 3> names;
  int position;
  bool required;  // a heading read by name must name it
};

enum THeaderCol { hcFisid, hcSeason, hcNumber, hcName, hcCalc, hcStart, hcEnd, hcFrom, hcTo, hcCount };
// Column 0 may be headed either Fisid or Listid.
const TColumn kHeaderCols[hcCount] = {
    {{"Fisid", "Listid"}, 0, true}, {{"Seasoncode"}, 1, true},      {{"Listnumber"}, 2, true},
    {{"Listname"}, 3, false},       {{"Calculationdate"}, 4, true}, {{"Startracedate"}, 5, true},
    {{"Endracedate"}, 6, true},     {{"Validfrom"}, 7, true},       {{"Validto"}, 8, true},
};

enum TCompetitorCol {
  ccId,
  ccSector,
  ccFiscode,
  ccLast,
  ccFirst,
  ccGender,
  ccBirth,
  ccNation,
  ccNational,
  ccClub,
  ccAssoc,
  ccStatus,
  ccNext,
  ccCount
};
const TColumn kCompetitorCols[ccCount] = {
    {{"Competitorid"}, 0, true},
    {{"Sectorcode"}, 1, false},
    {{"Fiscode"}, 2, true},
    {{"Lastname"}, 3, false},
    {{"Firstname"}, 4, false},
    {{"Gender"}, 5, false},
    {{"Birthdate"}, 6, false},
    {{"Nationcode"}, 7, false},
    {{"Nationalcode"}, 8, false},
    {{"Skiclub"}, 9, false},
    {{"Association"}, 10, false},
    {{"status"}, 11, false},
    {{"statusnextlist", "Status_old"}, 12, false},
};

enum TPointsCol { pcList, pcCompetitor, pcDiscipline, pcPoints, pcRank, pcPenalty, pcCount };
// The points positions start at 1, so column 0 of a points member without a named heading is never
// read.
const TColumn kPointsCols[pcCount] = {
    {{"Listid"}, 1, true},
    {{"Competitorid"}, 2, true},
    {{"Disciplinecode", "Discipline"}, 3, true},
    {{"Fispoints", "Points"}, 4, false},
    {{"Position", "Rank"}, 5, false},
    {{"Penalty"}, 6, false},
};

// Where each column's value lies in a member's records: by name when the
// heading names any known column, else by position. -1: not there.
template <size_t N>
std::array<int, N> mapcolumns(const std::vector<std::string>& heading, const TColumn (&cols)[N],
                              const std::string& member, bool listidoptional = false) {
  // For each column, the first heading cell matching any of its names wins. A single match
  // anywhere makes the heading named. Then only required columns are enforced, and listidoptional
  // waives column 0, which is the base list's Listid. Example: a competitors heading naming only
  // Competitorid and Fiscode maps those two and leaves the rest at -1, so those values are absent
  // rather than read by position.
  std::array<int, N> at;
  at.fill(-1);
  bool named = false;
  for (size_t c = 0; c < N; ++c)
    for (const char* n : cols[c].names)
      for (size_t h = 0; n && h < heading.size() && at[c] < 0; ++h)
        if (olmSameName(olmTrim(heading[h]), n)) {
          at[c] = static_cast<int>(h);
          named = true;
        }
  // When the heading names no known column at all, every column falls back to its fixed position.
  if (!named) {
    for (size_t c = 0; c < N; ++c) at[c] = cols[c].position;
    return at;
  }
  for (size_t c = 0; c < N; ++c)
    if (cols[c].required && at[c] < 0 && !(listidoptional && c == 0))
      throw EOlmImport("The heading of " + member + " names no column " + cols[c].names[0] + "; nothing was imported.");
  return at;
}

const std::string& field(const TOlmRecord& r, int at) {
  static const std::string empty;
  // A position of -1 or one past the line's end gives an empty value, so short lines read as
  // blanks instead of failing.
  return at >= 0 && static_cast<size_t>(at) < r.fields.size() ? r.fields[static_cast<size_t>(at)] : empty;
}

std::string where(const std::string& member, int line) { return member + ": line " + std::to_string(line); }

// Adds the places of a member's lines to `to`, in line order.
void addplaces(std::vector<std::string>& to, const std::string& member, std::vector<int> lines) {
  // The lines come from the splitter first and from later checks after, so they are sorted here.
  std::sort(lines.begin(), lines.end());
  for (int line : lines) to.push_back(where(member, line));
}

// One discipline's values of a points row.
struct TSlot {
  // Index into the six discipline slots (d1_ to d6_) of A_fispoints, as given by
  // olmDisciplineSlot.
  int slot = -1;
  std::optional<int32_t> hundredths;  // nothing: NULL text, points and rank
  std::optional<int32_t> rank;        // nothing: NULL rank (and AL points)
  std::string penalty;
};

}  // namespace

struct TOlmImport::TLoaded {
  std::string sector;
  bool hasheader = false;
  int32_t fisid = 0, season = 0, listnumber = 0;
  std::string listname;
  // Date values as olmReadDate returns them, later written unchanged with SetAsDateTime.
  double dates[5] = {};  // calculation, start race, end race, valid from, valid to
  TOlmHeaderCaptions captions;

  struct TCompetitor {
    int32_t id = 0, fiscode = 0;
    std::string texts[ccCount];  // by TCompetitorCol; id, fiscode and birth date unused
    // writecompetitors writes only the present fields, so absent ones keep what the database row
    // already holds.
    bool present[ccCount] = {};  // the source gives the column
    std::optional<double> birth;
  };
  std::vector<TCompetitor> competitors;
  struct TPointsRow {
    int32_t listid = 0, competitorid = 0;
    std::vector<TSlot> slots;
  };
  std::vector<TPointsRow> points;
  // Member line counts, used as the progress totals.
  int competitorlines = 0, pointslines = 0;
};

namespace {

// A competitor line's values, added to `l` unless its identifier or FIS code
// is no clean integer (false: the line is skipped). An unreadable birth date
// is stored as NULL and counted.
bool addcompetitor(TOlmImport::TLoaded& l, const TOlmRecord& rec, const int* at, std::vector<int>& nulled) {
  // Both identifiers must read as clean integers; otherwise the caller records the line as
  // skipped.
  const std::optional<int32_t> id = olmCleanInt(field(rec, at[ccId]));
  const std::optional<int32_t> fiscode = olmCleanInt(field(rec, at[ccFiscode]));
  if (!id || !fiscode) return false;
  TOlmImport::TLoaded::TCompetitor c;
  c.id = *id;
  c.fiscode = *fiscode;
  for (int k = ccSector; k < ccCount; ++k) {
    c.present[k] = at[k] >= 0;
    c.texts[k] = field(rec, at[k]);
  }
  // A blank sector cell takes the list's sector, and the sector is always written.
  if (olmTrim(c.texts[ccSector]).empty()) c.texts[ccSector] = l.sector;
  c.present[ccSector] = true;
  // An empty birth date stays unset and is not counted. A non-empty one that olmReadDate rejects
  // is also unset but is reported as stored NULL. Either way, writecompetitors clears the field
  // when the column exists.
  if (!olmTrim(c.texts[ccBirth]).empty()) {
    c.birth = olmReadDate(c.texts[ccBirth]);
    if (!c.birth) nulled.push_back(rec.line);
  }
  l.competitors.push_back(std::move(c));
  return true;
}

}  // namespace

TOlmImport::TOlmImport(TOlmState& state, std::string alias, std::function<void(const std::string&)> pointsector)
    : state_(state), alias_(std::move(alias)), pointsector_(std::move(pointsector)), q_(std::make_unique<TNmbQuery>()) {
  // Every write goes through this one live query on the alias's database.
  q_->SetDatabaseName(alias_);
  q_->RequestLive = true;
}

TOlmImport::~TOlmImport() = default;

TOlmImportResult TOlmImport::run(const std::string& path, TOlmImportView& view, bool fromdownload) {
  // termine stays false for the whole run; the window relies on it to refuse closing and a second
  // start.
  termine = false;
  estbase = false;
  interrompre = false;
  pardown = fromdownload;
  fichierzip = path;
  TOlmImportResult r;
  try {
    TLoaded l;
    // olmIsBaseName is handed the path and saisonbase; saisonbase is the season a base list's rows
    // are stored under below.
    estbase = olmIsBaseName(path, saisonbase);
    if (endswithnocase(path, ".csv"))
      loadcsv(path, l, r);
    else
      loadarchive(path, l, r);
    r.sector = l.sector;
    // Everything is read and checked: now the database of the list's own
    // sector receives it.
    state_.codesec = l.sector;
    if (pointsector_) pointsector_(l.sector);
    write(l, view, r);
  } catch (...) {
    // On any failure, the query is closed, the view is idled and termine is set before rethrowing,
    // so the window unlocks; rows already posted stay in the database.
    q_->Close();
    view.status("", 0, 0);
    termine = true;
    throw;
  }
  q_->Close();
  termine = true;
  // An interruption replaces the summary; otherwise the message lists skipped and NULL-stored
  // lines.
  r.message = r.interrupted ? "Update process has been interrupted by user" : olmImportMessage(r);
  return r;
}

void TOlmImport::loadarchive(const std::string& path, TLoaded& l, TOlmImportResult& r) {
  // A base archive has no header member, and TOlmArchive is told so through estbase.
  TOlmArchive a(path, olmWorkFolder(basedirect()), estbase);
  l.sector = a.sector();
  if (!estbase) {
    const std::string name = olmBaseName(a.name(omkHeader));
    const TOlmMember m = olmSplitMember(olmDecodeText(a.read(omkHeader)), name);
    const auto at = mapcolumns(m.heading, kHeaderCols, name);
    if (m.records.empty()) throw EOlmImport(name + " holds no list line; nothing was imported.");
    // Only the first header record is read; any further lines are ignored.
    const TOlmRecord& rec = m.records.front();
    auto number = [&](int col, const char* what) {
      const std::optional<int32_t> v = olmCleanInt(field(rec, at[col]));
      if (!v)
        throw EOlmImport("The " + std::string(what) + " \"" + field(rec, at[col]) + "\" in " + name +
                         " is not a whole number; nothing was imported.");
      return *v;
    };
    l.fisid = number(hcFisid, "list identifier");
    l.season = number(hcSeason, "season");
    l.listnumber = number(hcNumber, "list number");
    l.listname = field(rec, at[hcName]);
    static const char* const kDateNames[5] = {"calculation date", "first race date", "last race date",
                                              "valid-from date", "valid-to date"};
    for (int d = 0; d < 5; ++d) {
      const std::string& text = field(rec, at[hcCalc + d]);
      const std::optional<double> v = olmReadDate(text);
      if (!v)
        throw EOlmImport("The " + std::string(kDateNames[d]) + " \"" + text + "\" in " + name +
                         " is no valid date; nothing was imported.");
      l.dates[d] = *v;
    }
    // The captions keep the texts as written in the file, not the parsed numbers and dates.
    l.captions = {field(rec, at[hcSeason]), field(rec, at[hcNumber]), l.listname, field(rec, at[hcFrom]),
                  field(rec, at[hcTo])};
    l.hasheader = true;
  }

  {
    const std::string name = olmBaseName(a.name(omkCompetitors));
    const TOlmMember m = olmSplitMember(olmDecodeText(a.read(omkCompetitors)), name);
    const auto at = mapcolumns(m.heading, kCompetitorCols, name);
    // skipped starts with the lines the splitter already rejected.
    std::vector<int> skipped = m.skipped, nulled;
    l.competitorlines = m.lines;
    l.competitors.reserve(m.records.size());
    for (const TOlmRecord& rec : m.records)
      if (!addcompetitor(l, rec, at.data(), nulled)) skipped.push_back(rec.line);
    addplaces(r.skipped, name, skipped);
    addplaces(r.nulled, name, nulled);
  }

  {
    const std::string name = olmBaseName(a.name(omkPoints));
    const TOlmMember m = olmSplitMember(olmDecodeText(a.read(omkPoints)), name);
    // Passing estbase waives the Listid column for a base list, whose rows take saisonbase
    // instead.
    const auto at = mapcolumns(m.heading, kPointsCols, name, estbase);
    std::vector<int> skipped = m.skipped, nulled;
    l.pointslines = m.lines;
    l.points.reserve(m.records.size());
    for (const TOlmRecord& rec : m.records) {
      const std::optional<int32_t> competitor = olmCleanInt(field(rec, at[pcCompetitor]));
      // A base list's rows are stored under its season, whatever they say.
      const std::optional<int32_t> list =
          estbase ? std::optional<int32_t>(saisonbase) : olmCleanInt(field(rec, at[pcList]));
      if (!competitor || !list) {
        skipped.push_back(rec.line);
        continue;
      }
      TLoaded::TPointsRow p;
      p.listid = *list;
      p.competitorid = *competitor;
      TSlot s;
      s.slot = olmDisciplineSlot(l.sector, std::string(olmTrim(field(rec, at[pcDiscipline]))));
      // A row whose discipline has no slot in the sector is still stored, with its identifiers
      // only.
      if (s.slot >= 0) {
        const std::string& text = field(rec, at[pcPoints]);
        s.hundredths = olmReadPoints(text);
        // Empty points text gives no value silently; non-empty text that olmReadPoints cannot read
        // is reported as stored NULL.
        if (!s.hundredths && !olmTrim(text).empty()) nulled.push_back(rec.line);
        const std::optional<int32_t> rank = olmCleanInt(field(rec, at[pcRank]));
        // A rank below 1 counts as no rank.
        if (rank && *rank >= 1) s.rank = rank;
        s.penalty = field(rec, at[pcPenalty]);
        p.slots.push_back(std::move(s));
      }
      l.points.push_back(std::move(p));
    }
    addplaces(r.skipped, name, skipped);
    addplaces(r.nulled, name, nulled);
  }
}

void TOlmImport::loadcsv(const std::string& path, TLoaded& l, TOlmImportResult& r) {
  const std::string name = olmBaseName(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EOlmImport("Cannot read the file " + name + ".");
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // The size, read by seeking to the end, is checked before the whole file is read into memory;
  // tellg gives -1 when it fails.
  if (size < 0 || size > kOlmMaxMemberSize)
    throw EOlmImport("The file " + name + " is larger than 256 MiB; it is no points list.");
  in.seekg(0);
  std::string bytes(static_cast<size_t>(size), '\0');
  if (!in.read(bytes.data(), size)) throw EOlmImport("Cannot read the file " + name + ".");
  const TOlmMember m = olmSplitCsv(olmDecodeText(bytes), name);

  // The first trimmed heading cell that olmSameName matches wins; a missing required column
  // throws, and a missing optional one gives -1.
  auto column = [&](const char* n, bool required) {
    for (size_t h = 0; h < m.heading.size(); ++h)
      if (olmSameName(olmTrim(m.heading[h]), n)) return static_cast<int>(h);
    if (required) throw EOlmImport("The heading of " + name + " names no column " + n + "; nothing was imported.");
    return -1;
  };
  const int listcol = column("Listid", true), namecol = column("Listname", true), seccol = column("Sectorcode", true);
  const int calccol = column("Calculationdate", true);
  int at[ccCount];
  // Only the competitor identifier and FIS code are required; Status_old stands in when
  // statusnextlist is absent.
  for (int k = 0; k < ccCount; ++k) at[k] = column(kCompetitorCols[k].names[0], k == ccId || k == ccFiscode);
  if (at[ccNext] < 0) at[ccNext] = column("Status_old", false);
  // The disciplines: XXpoints, XXpos and XXSta for each code XX of a slot.
  struct TDiscipline {
    int slot, points, pos, sta;
  };
  std::vector<TDiscipline> disciplines;
  if (m.records.empty()) throw EOlmImport(name + " holds no competitor line; nothing was imported.");
  const TOlmRecord& first = m.records.front();
  // The list's sector comes from the first record, trimmed and upper-cased, and must pass
  // olmIsSector.
  l.sector = olmUpper(std::string(olmTrim(field(first, seccol))));
  if (!olmIsSector(l.sector))
    throw EOlmImport("The sector \"" + field(first, seccol) + "\" in " + name + " is no sector; nothing was imported.");
  for (size_t h = 0; h < m.heading.size(); ++h) {
    const std::string head(olmTrim(m.heading[h]));
    // A discipline column is a heading longer than "points" that ends with it; e.g. "XXpoints"
    // gives code "XX" and the optional columns "XXpos" and "XXSta". Codes with no slot in the
    // sector are ignored.
    if (head.size() <= 6 || !endswithnocase(head, "points")) continue;
    const std::string code = head.substr(0, head.size() - 6);
    const int slot = olmDisciplineSlot(l.sector, code);
    if (slot < 0) continue;
    disciplines.push_back(
        {slot, static_cast<int>(h), column((code + "pos").c_str(), false), column((code + "Sta").c_str(), false)});
  }

  // The list: its identifier, name and calculation date from the first row;
  // season and number read from the name ("22nd FIS points list 2024/25").
  const std::string& listtext = field(first, listcol);
  const std::optional<int32_t> listid = olmCleanInt(listtext);
  if (!listid)
    throw EOlmImport("The list identifier \"" + listtext + "\" in " + name +
                     " is not a whole number; nothing was imported.");
  l.listname = field(first, namecol);
  int season = 0, number = -1;
  // Every seven-character window of the form dddd/dd that is not followed by a digit is tested;
  // when the second part equals the next year's last two digits, the season becomes that next
  // year, and a later match overrides an earlier one. E.g. "2024/25": 2025 % 100 = 25, so the
  // season is 2025; "2024/26" is passed over.
  for (size_t i = 0; i + 7 <= l.listname.size(); ++i) {
    const std::string_view t = std::string_view(l.listname).substr(i, 7);
    bool ok = t[4] == '/';
    for (int k : {0, 1, 2, 3, 5, 6}) ok = ok && t[static_cast<size_t>(k)] >= '0' && t[static_cast<size_t>(k)] <= '9';
    if (ok && (i + 7 == l.listname.size() || l.listname[i + 7] < '0' || l.listname[i + 7] > '9')) {
      const int y = std::stoi(std::string(t.substr(0, 4)));
      if ((y + 1) % 100 == std::stoi(std::string(t.substr(5, 2)))) season = y + 1;
    }
  }
  {
    // The list number is up to four digits after leading spaces; e.g. "22nd FIS points list" gives
    // 22, and no leading digit leaves -1.
    size_t i = 0;
    while (i < l.listname.size() && l.listname[i] == ' ') ++i;
    int n = 0, count = 0;
    for (; i < l.listname.size() && l.listname[i] >= '0' && l.listname[i] <= '9' && count < 4; ++i, ++count)
      n = n * 10 + (l.listname[i] - '0');
    if (count > 0) number = n;
  }
  const std::string& calctext = field(first, calccol);
  const std::optional<double> calc = olmReadDate(calctext);
  if (!calc)
    throw EOlmImport("The calculation date \"" + calctext + "\" in " + name +
                     " is no valid date; nothing was imported.");
  // A base list needs neither a season nor a number, but its identifier and calculation date were
  // still checked above.
  if (!estbase) {
    if (season == 0 || number < 0)
      throw EOlmImport(
          "The list name \"" + l.listname + "\" in " + name +
          " gives no list number and season (as in \"22nd FIS points list 2024/25\"); nothing was imported.");
    l.fisid = *listid;
    l.season = season;
    l.listnumber = number;
    // The file gives one date: the list's other dates are set to it.
    for (double& d : l.dates) d = *calc;
    l.captions = {std::to_string(season), std::to_string(number), l.listname, calctext, calctext};
    l.hasheader = true;
  }

  // Each CSV line carries both a competitor and that competitor's points, so both totals are the
  // file's line count.
  l.competitorlines = l.pointslines = m.lines;
  std::vector<int> skipped = m.skipped, nulled;
  for (const TOlmRecord& rec : m.records) {
    // Lines whose list identifier text differs from the first row's are skipped, like lines with
    // unreadable identifiers.
    if (field(rec, listcol) != listtext || !addcompetitor(l, rec, at, nulled)) {
      skipped.push_back(rec.line);
      continue;
    }
    const int32_t id = l.competitors.back().id;

    TLoaded::TPointsRow p;
    // Each accepted line gives one points row, even when it has no discipline values.
    p.listid = estbase ? saisonbase : *listid;
    p.competitorid = id;
    for (const TDiscipline& d : disciplines) {
      const std::string& text = field(rec, d.points);
      const std::string& pos = field(rec, d.pos);
      if (olmTrim(text).empty() && olmTrim(pos).empty()) continue;  // no result in this discipline
      TSlot s;
      s.slot = d.slot;
      s.hundredths = olmReadPoints(text);
      if (!s.hundredths && !olmTrim(text).empty()) nulled.push_back(rec.line);
      const std::optional<int32_t> rank = olmCleanInt(pos);
      if (rank && *rank >= 1) s.rank = rank;
      s.penalty = field(rec, d.sta);
      p.slots.push_back(std::move(s));
    }
    l.points.push_back(std::move(p));
  }
  addplaces(r.skipped, name, skipped);
  addplaces(r.nulled, name, std::move(nulled));
}

void TOlmImport::tick(TOlmImportView& view, const std::string& activity, int total, int processed, bool force) {
  const long long now = nowms();
  // Unforced calls return early until pumpinterval milliseconds have passed since the last update;
  // forced calls always update. write resets lastpump_ to 0, so the first check after that passes.
  if (!force && now - lastpump_ < pumpinterval) return;
  lastpump_ = now;
  view.status(activity, total, processed);
  view.pump();
}

bool TOlmImport::postrecord(TOlmImportView& view, const std::string& activity, int total, int& processed, int& rows) {
  // The interrupt flag is checked after the post, so the record in hand is kept and counted before
  // stopping.
  q_->Post();
  ++rows;
  ++processed;
  tick(view, activity, total, processed, false);
  return !interrompre;
}

void TOlmImport::upsert(const std::vector<std::string>& sql) {
  // The query is reopened for each key. An empty result starts an insert, and a found row is
  // edited, so importing the same list again overwrites rows that match the key.
  q_->Close();
  q_->SetSQL(sql);
  q_->Open();
  if (q_->IsEmpty())
    q_->Insert();
  else
    q_->Edit();
}

void TOlmImport::write(TLoaded& l, TOlmImportView& view, TOlmImportResult& r) {
  lastpump_ = 0;
  if (estbase) {
    writebase(l);
    ++r.lists;
  } else {
    // The captions are shown and pumped before any row is written.
    view.showheader(l.captions);
    view.pump();
    writeheader(l);
    ++r.lists;
  }
  // If the competitors step is interrupted, the points are not written at all, because || stops
  // there.
  if (!writecompetitors(l, view, r) || !writepoints(l, view, r)) r.interrupted = true;
  view.status("", 0, 0);
}

void TOlmImport::writebase(TLoaded& l) {
  // A base list brings no header, so its definition row is derived from the season s, with fisid =
  // s and list number 0. It is valid from 1 July of s - 1 to 30 June of s, covers races from 1
  // July of s - 2 to 30 June of s - 1, and is calculated on 20 June of s - 1.
  const int s = saisonbase;
  upsert({"select * from A_listdef", "where seasoncode=" + std::to_string(s), "and listnumber=0"});
  auto date = [](int y, int m, int d) {
    nmb::components::TDateParts p;
    p.Year = y;
    p.Month = m;
    p.Day = d;
    return nmb::components::EncodeDateTime(p);
  };
  q_->FieldByName("fisid").SetAsInteger(s);
  q_->FieldByName("seasoncode").SetAsInteger(s);
  q_->FieldByName("sectorcode").SetAsString(l.sector);
  q_->FieldByName("listnumber").SetAsInteger(0);
  q_->FieldByName("listname").SetAsString("Base list for season " + std::to_string(s));
  q_->FieldByName("Validfrom").SetAsDateTime(date(s - 1, 7, 1));
  q_->FieldByName("Validto").SetAsDateTime(date(s, 6, 30));
  q_->FieldByName("Startracedate").SetAsDateTime(date(s - 2, 7, 1));
  q_->FieldByName("Endracedate").SetAsDateTime(date(s - 1, 6, 30));
  q_->FieldByName("Calculationdate").SetAsDateTime(date(s - 1, 6, 20));
  q_->Post();
  q_->Close();
}

void TOlmImport::writeheader(TLoaded& l) {
  // A regular list's definition row is keyed by fisid alone.
  upsert({"select * from A_listdef", "where fisid=" + std::to_string(l.fisid)});
  q_->FieldByName("Fisid").SetAsInteger(l.fisid);
  q_->FieldByName("Seasoncode").SetAsInteger(l.season);
  q_->FieldByName("Listnumber").SetAsInteger(l.listnumber);
  q_->FieldByName("Listname").SetAsString(l.listname);
  q_->FieldByName("Sectorcode").SetAsString(l.sector);
  const char* const names[5] = {"Calculationdate", "Startracedate", "Endracedate", "Validfrom", "Validto"};
  for (int d = 0; d < 5; ++d) q_->FieldByName(names[d]).SetAsDateTime(l.dates[d]);
  q_->Post();
  q_->Close();
}

bool TOlmImport::writecompetitors(TLoaded& l, TOlmImportView& view, TOlmImportResult& r) {
  if (pardown) view.log("Loading competitors");
  const std::string activity = "Updating competitors";
  const int total = l.competitorlines;
  tick(view, activity, total, 0, true);
  static const char* const kNames[ccCount] = {
      "competitorid", "sectorcode",   "fiscode", "lastname",    "firstname", "gender",        "birthdate",
      "nationcode",   "nationalcode", "skiclub", "association", "status",    "statusnextlist"};
  std::array<int, ccCount> at{};
  bool mapped = false;
  int processed = 0;
  for (const TLoaded::TCompetitor& c : l.competitors) {
    upsert({"select * from A_competitor", "where competitorid=" + std::to_string(c.id)});
    if (!mapped) {
      // Field positions are looked up once, from the first opened query, and reused for every row
      // after it.
      for (int k = 0; k < ccCount; ++k) at[k] = q_->FieldByName(kNames[k]).Index();
      mapped = true;
    }
    q_->Fields(at[ccId]).SetAsInteger(c.id);
    q_->Fields(at[ccFiscode]).SetAsInteger(c.fiscode);
    // The loop starts after the identifier. The FIS code and the birth date are written
    // separately, and columns the source lacked are left as stored.
    for (int k = ccSector; k < ccCount; ++k) {
      if (k == ccFiscode || k == ccBirth || !c.present[k]) continue;
      q_->Fields(at[k]).SetAsString(c.texts[k]);
    }
    if (c.present[ccBirth]) {
      if (c.birth)
        q_->Fields(at[ccBirth]).SetAsDateTime(*c.birth);
      else
        q_->Fields(at[ccBirth]).Clear();
    }
    if (!postrecord(view, activity, total, processed, r.competitors)) return false;
  }
  q_->Close();
  view.status("", 0, 0);
  return true;
}

bool TOlmImport::writepoints(TLoaded& l, TOlmImportView& view, TOlmImportResult& r) {
  if (pardown) view.log("Loading fispoints (could take a couple of minutes)");
  const std::string activity = "Updating fispoints";
  const int total = l.pointslines;
  tick(view, activity, total, 0, true);
  // The four columns of each slot: integer points, points text, rank, penalty.
  int at[6][4] = {};
  int listat = 0, competitorat = 0;
  bool mapped = false;
  // The integer points column is written only for the alpine sector; in other sectors it is left
  // untouched.
  const bool alpine = l.sector == "AL";
  int processed = 0;
  for (const TLoaded::TPointsRow& p : l.points) {
    upsert({"select * from A_fispoints", "where competitorid=" + std::to_string(p.competitorid),
            "and listid=" + std::to_string(p.listid)});
    if (!mapped) {
      for (int k = 0; k < 6; ++k) {
        const std::string d = "d" + std::to_string(k + 1) + "_";
        at[k][0] = q_->FieldByName(d + "Fispoints").Index();
        at[k][1] = q_->FieldByName(d + "Fispointsstr").Index();
        at[k][2] = q_->FieldByName(d + "Rank").Index();
        at[k][3] = q_->FieldByName(d + "Penalty").Index();
      }
      listat = q_->FieldByName("listid").Index();
      competitorat = q_->FieldByName("competitorid").Index();
      mapped = true;
    }
    q_->Fields(competitorat).SetAsInteger(p.competitorid);
    q_->Fields(listat).SetAsInteger(p.listid);
    for (const TSlot& s : p.slots) {
      const int* col = at[s.slot];
      // With no readable points, the text and rank are cleared, along with the AL integer points.
      // With points but no rank, the text is set while the rank and the integer points are
      // cleared. Slots missing from the row keep their stored values.
      if (!s.hundredths) {
        q_->Fields(col[1]).Clear();
        q_->Fields(col[2]).Clear();
        if (alpine) q_->Fields(col[0]).Clear();
      } else {
        q_->Fields(col[1]).SetAsString(olmPointsText(*s.hundredths));
        if (s.rank) {
          q_->Fields(col[2]).SetAsInteger(*s.rank);
          if (alpine) q_->Fields(col[0]).SetAsInteger(*s.hundredths);
        } else {
          q_->Fields(col[2]).Clear();
          if (alpine) q_->Fields(col[0]).Clear();
        }
      }
      // The penalty text is written as read, even when empty.
      q_->Fields(col[3]).SetAsString(s.penalty);
    }
    if (!postrecord(view, activity, total, processed, r.points)) return false;
  }
  q_->Close();
  view.status("", 0, 0);
  return true;
}

std::string olmImportMessage(const TOlmImportResult& r) {
  std::string m = "Your database has been updated";
  auto describe = [](const std::vector<std::string>& places, const char* what) {
    // At most five places are listed, then "; ...". Example: seven skipped lines give "7 lines
    // were skipped (p1; p2; p3; p4; p5; ...)".
    std::string s = std::to_string(places.size()) + (places.size() == 1 ? " line was " : " lines were ") + what + " (";
    for (size_t i = 0; i < places.size() && i < 5; ++i) s += (i ? "; " : "") + places[i];
    if (places.size() > 5) s += "; ...";
    return s + ")";
  };
  if (!r.skipped.empty()) m += "\n" + describe(r.skipped, "skipped");
  if (!r.nulled.empty()) m += "\n" + describe(r.nulled, "read with a value stored as NULL");
  return m;
}

}  // namespace olm
