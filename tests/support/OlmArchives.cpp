// Synthetic points-list archives; see OlmArchives.h.
#include "OlmArchives.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

namespace olmtest {

namespace {

// Draws from the generator without std:: distributions, whose results differ
// between standard libraries; the small modulo bias does not matter here.
uint32_t Pick(std::mt19937& rng, uint32_t n) { return n ? rng() % n : 0; }

// Returns a uniformly drawn element by way of Pick, so every draw from a word list advances the
// generator once, just as Pick does.
template <class T>
const T& PickOf(std::mt19937& rng, const std::vector<T>& v) {
  return v[Pick(rng, uint32_t(v.size()))];
}

const std::vector<std::string> kNations = {"AUT", "SUI", "NOR", "SWE", "ITA", "FRA", "GER", "USA", "CAN", "SLO"};
// Plain ASCII last names; MakeList draws from this list for every competitor except each seventh
// one.
const std::vector<std::string> kLastNames = {"Anderson", "Berger",  "Carlsen", "Dubois",  "Eriksen", "Fischer",
                                             "Gruber",   "Hansen",  "Innauer", "Jensen",  "Keller",  "Lindqvist",
                                             "Moser",    "Nilsson", "O'Brien", "Pichler", "Rossi",   "Schmid"};
// The given-name lists are split by gender, because MakeList picks the list from the competitor's
// position (even positions are male).
const std::vector<std::string> kMaleNames = {"Lukas", "Marco", "Henrik", "Thomas", "Paul", "Erik", "Luca", "Jonas"};
const std::vector<std::string> kFemaleNames = {"Anna", "Laura", "Sofia", "Emma", "Julia", "Ingrid", "Marta", "Nina"};
// Non-ASCII names; all in Windows-1252 (Š, š, Ž, ž lie in its 0x80-0x9F range).
const std::vector<std::string> kLastNamesUtf8 = {"Müller",  "Ødegård",  "Štuhec",     "Žerjav",
                                                 "Sánchez", "Nøstvold", "Hämäläinen", "Françon"};
const std::vector<std::string> kMaleNamesUtf8 = {"Jörg", "Björn", "Håvard", "José"};
const std::vector<std::string> kFemaleNamesUtf8 = {"Åse", "Mélanie", "Žana", "Chloé"};
// Cycled by position so a list of 5 or more competitors has a club with a comma
// and one with a double quote (quoting in the one-file form).
const std::vector<std::string> kClubs = {"SC Arlberg, St. Anton", "Ski Club \"Edelweiss\" Davos",
                                         "Lillehammer SK",        "US Bormio",
                                         "Skiklub Bled, Alpin",   "SV Schwarzenberg",
                                         "Aspen Valley SC"};
// Two of the six entries are empty, so about a third of the competitors get a blank association.
const std::vector<std::string> kAssociations = {"", "TSV", "SAS", "Vorarlberg", "NSF Alpint", ""};
// Five of eight entries are empty, so roughly five in eight status values come out blank and the
// rest are one of three letters.
const std::vector<std::string> kStatus = {"", "", "", "", "", "I", "O", "P"};

// Zero-pads to two digits, e.g. 7 gives "07", for the month, day and hundredths fields.
std::string Digits2(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// Takes the year from a date that starts with four digits, e.g. "1990-05-12" gives "1990"; a
// shorter or non-numeric start gives an empty year.
std::string BirthYear(const std::string& date) {
  if (date.size() < 4 || !std::all_of(date.begin(), date.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }))
    return "";
  return date.substr(0, 4);
}

// Appends a code point as Windows-1252, throwing if it has no byte there.
void Append1252(std::string& out, uint32_t cp) {
  static const std::map<uint32_t, unsigned char> kHigh = {
      {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86}, {0x2021, 0x87},
      {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91},
      {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98},
      {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F}};
  // Code points below 0x80 and from 0xA0 to 0xFF have the same byte value in Windows-1252, so they
  // are copied as they are; the C1 range 0x80-0x9F and everything higher must be found in the
  // table.
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
    out += char(cp);
    return;
  }
  // Any code point not in the table, including a bare C1 control, throws with its U+ form rather
  // than writing a substitute byte.
  auto it = kHigh.find(cp);
  if (it == kHigh.end()) {
    char b[16];
    std::snprintf(b, sizeof b, "U+%04X", unsigned(cp));
    throw std::runtime_error(std::string("character ") + b + " has no Windows-1252 byte");
  }
  out += char(it->second);
}

std::string Utf8To1252(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // The lead byte gives the sequence length from its high bits, e.g. 0xC3 has c >> 5 == 6 and so
    // starts a two-byte sequence; a stray continuation byte gives length 0 and throws.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!len || i + len > s.size()) throw std::runtime_error("invalid UTF-8 in member text");
    // Masks off the length marker: for two bytes the mask is 0x7F >> 2 = 0x1F, so 0xC3 leaves
    // 0x03, and the continuation 0xBC then gives (0x03 << 6) | 0x3C = 0xFC.
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) throw std::runtime_error("invalid UTF-8 in member text");
      cp = (cp << 6) | (d & 0x3F);
    }
    Append1252(out, cp);
    i += len;
  }
  return out;
}

// Joins lines of tab-separated fields and applies the style.
std::string Member(const std::vector<std::vector<std::string>>& lines, const TMemberStyle& style) {
  // Every field is joined first and the whole text is converted afterwards, so headings and line
  // ends go through the same Windows-1252 step as the values.
  std::string text;
  for (const auto& fields : lines) {
    for (size_t i = 0; i < fields.size(); ++i) text += (i ? "\t" : "") + fields[i];
    text += style.crlf ? "\r\n" : "\n";
  }
  if (style.cp1252) text = Utf8To1252(text);
  // The byte-order mark is prepended after any conversion, so it is never run through Utf8To1252.
  return style.bom ? "\xEF\xBB\xBF" + text : text;
}

// Builds placeholder column names for the positional layout, e.g. 3 gives f1, f2, f3.
std::vector<std::string> MadeUpHeading(int n) {
  std::vector<std::string> h;
  for (int i = 1; i <= n; ++i) h.push_back("f" + std::to_string(i));
  return h;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  // Starts with one empty piece, so an empty input yields one empty field and two adjacent
  // separators yield an empty field between them.
  std::vector<std::string> pieces(1);
  for (char c : s)
    if (c == sep)
      pieces.emplace_back();
    else
      pieces.back().push_back(c);
  return pieces;
}

// Little-endian field writers for the zip records.
void Put16(std::string& b, uint32_t v) {
  b += char(v & 0xFF);
  b += char((v >> 8) & 0xFF);
}
// Writes the low half first, so the signature 0x04034b50 comes out as the bytes 50 4B 03 04.
void Put32(std::string& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// Raw deflate (no zlib header), as zip's method 8 stores it.
std::string Deflate(const std::string& data) {
  z_stream z{};
  // A negative window size of 15 makes zlib omit its header and checksum, leaving the bare stream
  // that zip method 8 expects.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // deflateBound sizes the output for the worst case, so a single deflate call with Z_FINISH can
  // consume all the input.
  std::string out(deflateBound(&z, uLong(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  int rc = deflate(&z, Z_FINISH);
  // Shrinks to the bytes actually produced; deflateEnd runs before the result check so the stream
  // state is freed even when this throws.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// 2024-11-20 00:00 in MS-DOS date/time form, so archives are reproducible.
constexpr uint16_t kDosTime = 0;
// Packs the year counted from 1980 into bits 9-15, the month into bits 5-8 and the day into bits
// 0-4; the time stays 0.
constexpr uint16_t kDosDate = ((2024 - 1980) << 9) | (11 << 5) | 20;

// A plain zip writer for what libzip refuses or rewrites: local headers,
// central directory and end record, names exactly as given.
std::string ZipBytes(const std::vector<TMember>& members) {
  std::string out, central;
  for (const auto& m : members) {
    // Only names with a byte at or above 0x80 get the UTF-8 flag; plain ASCII names leave the
    // flags field at zero.
    const bool ascii = std::all_of(m.name.begin(), m.name.end(), [](char c) { return (unsigned char)c < 0x80; });
    const uint16_t flags = ascii ? 0 : 0x0800;  // bit 11: name is UTF-8
    const uint16_t method = m.stored ? 0 : 8;
    const std::string body = m.stored ? m.data : Deflate(m.data);
    // The CRC and the uncompressed size are taken over the original data, while the compressed
    // size field uses the stored or deflated body.
    const uint32_t crc =
        crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(m.data.data()), uInt(m.data.size()));
    // The local header's offset is recorded before the header is written, because the central
    // entry must point back to it.
    const uint32_t offset = uint32_t(out.size());
    // Writes the fields that the local header and the central entry share, in the same order, so
    // both records always agree.
    auto common = [&](std::string& b) {
      Put16(b, 20);  // version needed: 2.0
      Put16(b, flags);
      Put16(b, method);
      Put16(b, kDosTime);
      Put16(b, kDosDate);
      Put32(b, crc);
      Put32(b, uint32_t(body.size()));
      Put32(b, uint32_t(m.data.size()));
      Put16(b, uint16_t(m.name.size()));
      Put16(b, 0);  // extra field length
    };
    Put32(out, 0x04034b50);
    common(out);
    out += m.name + body;
    Put32(central, 0x02014b50);
    Put16(central, 0x0314);  // made by: Unix, 2.0
    common(central);
    Put16(central, 0);               // comment length
    Put16(central, 0);               // disk number
    Put16(central, 0);               // internal attributes
    // The Unix mode sits in the upper 16 bits of the external attributes, matching the Unix "made
    // by" value above.
    Put32(central, 0100644u << 16);  // external attributes: rw-r--r-- file
    Put32(central, offset);
    central += m.name;
  }
  // All central entries were collected separately and go after the last local record; the end
  // record gives their size and this offset. Counts are 16-bit and offsets 32-bit, with no zip64
  // records.
  const uint32_t cdOffset = uint32_t(out.size());
  out += central;
  Put32(out, 0x06054b50);
  // Both disk numbers are zero, and the entry count is written twice, once for this disk and once
  // for the whole archive.
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, uint16_t(members.size()));
  Put16(out, uint16_t(members.size()));
  Put32(out, uint32_t(central.size()));
  Put32(out, cdOffset);
  Put16(out, 0);  // comment length
  return out;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

// Writes the archive with libzip; false if libzip refuses a member.
bool WriteWithLibzip(const std::string& path, const std::vector<TMember>& members) {
  int err = 0;
  // ZIP_TRUNCATE starts from an empty archive even if a file already exists at this path.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed for " + path);
  for (const auto& m : members) {
    // With the last argument 0 libzip does not take ownership of the member's data, so the data
    // has to stay alive until zip_close writes it.
    zip_source_t* src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
    zip_int64_t idx = src ? zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_GUESS) : -1;
    if (idx < 0 || zip_set_file_compression(za, zip_uint64_t(idx), m.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) < 0 ||
        zip_file_set_dostime(za, zip_uint64_t(idx), kDosTime, kDosDate, 0) < 0) {
      // A source that zip_file_add refused still belongs to the caller and is freed here; once it
      // has been added, the archive owns it and zip_discard drops it.
      if (idx < 0 && src) zip_source_free(src);
      zip_discard(za);
      return false;
    }
  }
  if (zip_close(za) < 0) {
    // The message is copied before zip_discard, because discarding frees the archive the message
    // belongs to.
    std::string msg = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("zip_close failed for " + path + ": " + msg);
  }
  return true;
}

// True if the archive at path lists exactly the given names in order.
bool NamesMatch(const std::string& path, const std::vector<TMember>& members) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) return false;
  bool ok = zip_get_num_entries(za, 0) == zip_int64_t(members.size());
  for (size_t i = 0; ok && i < members.size(); ++i) {
    // Reads the raw stored names so that any rewrite made by libzip's encoding guess shows up as a
    // mismatch.
    const char* n = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    ok = n && members[i].name == n;
  }
  zip_close(za);
  return ok;
}

}  // namespace

const std::vector<std::string>& Disciplines(const std::string& sector) {
  static const std::vector<std::string> kAlpine = {"DH", "SL", "GS", "SG", "AC"};
  // AL, GS and MA share the alpine codes; a sector not listed gets an empty list, so its lists
  // have no points lines and no per-discipline columns.
  static const std::map<std::string, std::vector<std::string>> kBySector = {
      {"AL", kAlpine},
      {"GS", kAlpine},
      {"MA", kAlpine},
      {"SB", {"PAR", "HP", "SBX", "BA", "SS"}},
      {"FS", {"MO", "HP", "SX", "AE", "SS", "BA"}},
      {"CC", {"DI", "SP"}},
      {"SS", {"0", "1", "2"}},
      {"TM", {"CL", "SP"}}};
  static const std::vector<std::string> kNone;
  auto it = kBySector.find(sector);
  return it == kBySector.end() ? kNone : it->second;
}

TSyntheticList MakeList(const std::string& sector, int competitors, int listid, uint32_t seed,
                        int pointsLinesPerCompetitor) {
  // All values come from this one seeded generator in a fixed order, so a seed always yields the
  // same list; changing the order of the draws changes every later value.
  std::mt19937 rng(seed);
  TSyntheticList list;
  list.sector = sector;
  list.header = {
      std::to_string(listid), "2025",       "7",         "7th FIS points list 2024/25", "2024-11-20", "2023-11-15",
      "2024-11-15",           "2024-11-21", "2024-12-10"};

  for (int i = 0; i < competitors; ++i) {
    TCompetitorRow c;
    const bool male = i % 2 == 0;
    // Positions 6, 13, 20 and so on get non-ASCII names, so a list needs at least 7 competitors to
    // contain one.
    const bool utf8 = i % 7 == 6;  // the 7th, 14th, ... competitor
    c.competitorid = std::to_string(100000 + i);
    c.sectorcode = sector;
    c.fiscode = std::to_string(500000 + i);
    c.lastname = PickOf(rng, utf8 ? kLastNamesUtf8 : kLastNames);
    c.firstname =
        utf8 ? PickOf(rng, male ? kMaleNamesUtf8 : kFemaleNamesUtf8) : PickOf(rng, male ? kMaleNames : kFemaleNames);
    c.gender = male ? "M" : "W";
    // The birth year is 1985 to 2008 and the day stops at 28, so every month gives a real date.
    c.birthdate =
        std::to_string(1985 + Pick(rng, 24)) + "-" + Digits2(1 + Pick(rng, 12)) + "-" + Digits2(1 + Pick(rng, 28));
    c.nationcode = PickOf(rng, kNations);
    c.nationalcode = std::to_string(10000 + Pick(rng, 90000));
    c.skiclub = kClubs[i % kClubs.size()];
    c.association = PickOf(rng, kAssociations);
    c.status = PickOf(rng, kStatus);
    c.statusnextlist = PickOf(rng, kStatus);
    list.competitors.push_back(c);
  }

  const auto& disciplines = Disciplines(sector);
  size_t lines = disciplines.size();
  // A negative count keeps every discipline; otherwise the first few are used, e.g. 2 for AL gives
  // DH and SL only.
  if (pointsLinesPerCompetitor >= 0) lines = std::min(lines, size_t(pointsLinesPerCompetitor));
  std::vector<int> hundredths;  // points of each line, for ranking
  for (const auto& c : list.competitors)
    for (size_t d = 0; d < lines; ++d) {
      // Hundredths are kept as an integer so the text is exact, e.g. 12345 becomes "123.45".
      const int p = int(Pick(rng, 100000));  // 0.00 .. 999.99
      // One draw in twenty gives "*", one gives "+" and the rest leave the penalty empty.
      const uint32_t pen = Pick(rng, 20);
      hundredths.push_back(p);
      list.points.push_back({list.header.listid, c.competitorid, disciplines[d],
                             std::to_string(p / 100) + "." + Digits2(p % 100), "",
                             pen == 0   ? "*"
                             : pen == 1 ? "+"
                                        : ""});
    }

  // Rank per discipline by points, lowest first (ties share a rank); about
  // one line in ten is left without a rank.
  for (size_t d = 0; d < lines; ++d) {
    std::vector<size_t> idx;
    // Lines are stored competitor by competitor, so discipline d's lines are at d, d + lines, d +
    // 2*lines, e.g. 1, 6, 11 with five disciplines.
    for (size_t k = d; k < list.points.size(); k += lines) idx.push_back(k);
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return hundredths[a] < hundredths[b]; });
    for (size_t r = 0; r < idx.size(); ++r) {
      // The stable sort keeps list order among equal points, and a tie copies the previous rank,
      // so points 10, 10, 20 rank 1, 1, 3.
      const bool tie = r > 0 && hundredths[idx[r]] == hundredths[idx[r - 1]];
      list.points[idx[r]].rank = tie ? list.points[idx[r - 1]].rank : std::to_string(r + 1);
    }
  }
  // Ranks are cleared only after ranking, so the ranks that remain keep their gaps.
  for (auto& p : list.points)
    if (Pick(rng, 10) == 0) p.rank.clear();
  return list;
}

std::string HeaderMember(const THeaderRow& h, const TMemberStyle& style, const std::string& sector) {
  // The positional header carries the nine values under f1 to f9; the named layout below has
  // twelve columns.
  if (style.layout == TLayout::Positional)
    return Member({MadeUpHeading(9),
                   {h.listid, h.season, h.listnumber, h.listname, h.calculationdate, h.startracedate, h.endracedate,
                    h.validfrom, h.validto}},
                  style);
  return Member({Split("Listalid Listid Seasoncode Listnumber Listname Published Sectorcode Calculationdate "
                       "Startracedate Endracedate Validfrom Validto",
                       ' '),
                 {"9" + h.listid, h.listid, h.season, h.listnumber, h.listname, "1", sector, h.calculationdate,
                  h.startracedate, h.endracedate, h.validfrom, h.validto}},
                style);
}

std::string CompetitorMember(const std::vector<TCompetitorRow>& rows, const TMemberStyle& style,
                             const std::string& listid) {
  std::vector<std::vector<std::string>> lines;
  if (style.layout == TLayout::Positional) {
    lines.push_back(MadeUpHeading(13));
    for (const auto& c : rows)
      lines.push_back({c.competitorid, c.sectorcode, c.fiscode, c.lastname, c.firstname, c.gender, c.birthdate,
                       c.nationcode, c.nationalcode, c.skiclub, c.association, c.status, c.statusnextlist});
  } else {
    lines.push_back(
        Split("Listid Competitorid Fiscode Lastname Firstname Nationcode Gender Birthdate Skiclub "
              "Nationalcode Competitorname Birthyear Association Status Status_old Sectorcode",
              ' '));
    for (const auto& c : rows)
      lines.push_back({listid, c.competitorid, c.fiscode, c.lastname, c.firstname, c.nationcode, c.gender, c.birthdate,
                       c.skiclub, c.nationalcode, c.lastname + " " + c.firstname, BirthYear(c.birthdate), c.association,
                       c.status, c.statusnextlist, c.sectorcode});
  }
  return Member(lines, style);
}

std::string PointsMember(const std::vector<TPointsRow>& rows, const TMemberStyle& style) {
  std::vector<std::vector<std::string>> lines;
  const bool positional = style.layout == TLayout::Positional;
  lines.push_back(positional ? MadeUpHeading(7)
                             : Split("Listid Competitorid Disciplinecode Fispoints Position Penalty Active", ' '));
  int n = 0;
  for (const auto& p : rows)
    if (positional)
      lines.push_back({std::to_string(++n), p.listid, p.competitorid, p.discipline, p.points, p.rank, p.penalty});
    else
      lines.push_back({p.listid, p.competitorid, p.discipline, p.points, p.rank, p.penalty, "1"});
  return Member(lines, style);
}

void WriteZip(const std::string& path, const std::vector<TMember>& members) {
  // libzip writes no file for an empty archive, so that case and any name it
  // refuses or rewrites go through the plain writer.
  if (!members.empty() && WriteWithLibzip(path, members) && NamesMatch(path, members)) return;
  // The plain writer replaces whatever libzip may have left at the path.
  WriteFile(path, ZipBytes(members));
}

std::vector<TMember> ListMembers(const TSyntheticList& list, const std::string& prefix, const TMemberStyle& style,
                                 bool lowercase) {
  // Every member name is the prefix plus a kind and an extension in the same case, e.g. "HDR.CSV"
  // or "hdr.csv".
  auto name = [&](const std::string& kind) { return prefix + (lowercase ? kind + ".csv" : kind + ".CSV"); };
  return {{name(lowercase ? "hdr" : "HDR"), HeaderMember(list.header, style, list.sector)},
          {name(lowercase ? "com" : "COM"), CompetitorMember(list.competitors, style, list.header.listid)},
          {name(lowercase ? "pts" : "PTS"), PointsMember(list.points, style)}};
}

std::string OneFileCsv(const TSyntheticList& list, bool crlf) {
  const std::string eol = crlf ? "\r\n" : "\n";
  auto field = [](const std::string& v) {
    // Quotes a field only if it holds a comma, a double quote, CR or LF, doubling inner quotes, so
    // Ski Club "Edelweiss" Davos becomes "Ski Club ""Edelweiss"" Davos".
    if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
    std::string q = "\"";
    for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  };
  auto row = [&](const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + field(fields[i]);
    return line + eol;
  };

  const auto& disciplines = Disciplines(list.sector);
  std::vector<std::string> heading = Split(
      "Listid,Listname,listPublished,Published,Sectorcode,Status,Competitorid,Fiscode,Lastname,Firstname,"
      "Nationcode,Gender,Birthdate,Skiclub,Nationalcode,Competitorname,Birthyear,Calculationdate",
      ',');
  // Eighteen fixed columns are followed by three per discipline, e.g. DHpoints, DHpos and DHSta,
  // the last carrying the penalty.
  for (const auto& d : disciplines) heading.insert(heading.end(), {d + "points", d + "pos", d + "Sta"});
  std::string out = row(heading);

  std::map<std::pair<std::string, std::string>, const TPointsRow*> byKey;  // first line per competitor and discipline
  // emplace leaves an existing key alone, so if a competitor had two lines for one discipline, the
  // first would win.
  for (const auto& p : list.points) byKey.emplace(std::make_pair(p.competitorid, p.discipline), &p);
  for (const auto& c : list.competitors) {
    std::vector<std::string> f = {list.header.listid,
                                  list.header.listname,
                                  "1",
                                  "1",
                                  c.sectorcode,
                                  c.status,
                                  c.competitorid,
                                  c.fiscode,
                                  c.lastname,
                                  c.firstname,
                                  c.nationcode,
                                  c.gender,
                                  c.birthdate,
                                  c.skiclub,
                                  c.nationalcode,
                                  c.lastname + " " + c.firstname,
                                  BirthYear(c.birthdate),
                                  list.header.calculationdate};
    for (const auto& d : disciplines) {
      auto it = byKey.find({c.competitorid, d});
      // A discipline with no points line for this competitor, as when fewer lines per competitor
      // were made, gets three empty fields.
      if (it == byKey.end())
        f.insert(f.end(), {"", "", ""});
      else
        f.insert(f.end(), {it->second->points, it->second->rank, it->second->penalty});
    }
    out += row(f);
  }
  return out;
}

}  // namespace olmtest
