/*
 * Lays out the printed statistics and answers its variables. olmStatReport builds a page header
 * with the title, list, kind and gender, one heading per shown slot, a detail line per
 * display-query row with each shown slot's count, a summary with the row count and each shown
 * slot's total, and a page footer. The shown slots are the sector's while p.columns is set, each
 * at 45 mm plus 25 mm per position. The variable callback holds a copy of the print info and
 * answers a fixed set of names through olmStatVariable; olmStatPdf writes a data set's rows
 * through it to a PDF.
 */
#include "ustatreport.h"

#include <stdexcept>

#include "upointslogic.h"

namespace olm {

namespace {

using E = TOlmReportElement;

// A4 portrait with margins of 10 and 5 mm: 195 mm wide. The nation takes
// the first 45 mm, then up to six count columns of 25 mm.
constexpr double kWidth = 195, kFirst = 45, kColumn = 25;

}  // namespace

std::string olmStatVariable(const std::string& name, const TOlmStatPrint& p) {
  // Returns the digit 1 to 6 ending a name made of the prefix plus one character, else 0: "dis3"
  // gives 3, "dis7" and "dis12" give 0.
  const auto slotof = [&](const char* prefix) -> int {
    const std::string pre(prefix);
    if (name.size() != pre.size() + 1 || name.compare(0, pre.size(), pre) != 0) return 0;
    const char d = name.back();
    return d >= '1' && d <= '6' ? d - '0' : 0;
  };
  // A dis heading is empty while no kind is chosen, or when the slot is not one of the sector's.
  if (const int k = slotof("dis")) {
    if (!p.columns) return "";
    for (const TOlmSlotCaption& s : olmSectorSlots(p.params.sector))
      if (s.slot == k) return olmStatHeading(s.caption);
    return "";
  }
  // totals[k-1] is read only when the vector has at least k entries; with the query closed it is
  // empty and every tot is blank.
  if (const int k = slotof("tot")) return k <= static_cast<int>(p.totals.size()) ? std::to_string(p.totals[k - 1]) : "";
  // All genders print nothing.
  if (name == "gender") return p.params.gender == ogLadies ? "LADIES" : p.params.gender == ogMen ? "MEN" : "";
  if (name == "quoi") return olmStatKindText(p.params.kind, p.params.x, p.params.y);
  if (name == "listid") return "based on :  " + p.listname;
  if (name == "nombre") return std::to_string(p.count);
  return "";
}

std::unique_ptr<TOlmReport> olmStatReport(const TOlmStatPrint& p) {
  auto r = std::make_unique<TOlmReport>();
  r->layout =
      QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(10, 10, 5, 10), QPageLayout::Millimeter);
  // The columns follow the grid: the sector's slots, while a kind is chosen.
  std::vector<int> shown;
  // The same rule as the window's columnsshown, so the print and the grid show the same slots.
  if (p.columns)
    for (const TOlmSlotCaption& s : olmSectorSlots(p.params.sector)) shown.push_back(s.slot);

  r->pageheader.height = 38;
  auto& h = r->pageheader.elements;
  h.push_back(E::maketext(0, 0, kWidth, 6, "PISTORA by olm", Qt::AlignHCenter, true, 12));
  h.push_back(E::maketext(0, 7, kWidth, 5, "Competitors count by nation", Qt::AlignHCenter, true, 10));
  h.push_back(E::maketext(0, 13, kWidth, 5, "[listid]", Qt::AlignHCenter, true, 10));
  h.push_back(E::maketext(0, 19, kWidth * 0.75, 5, "[quoi]", Qt::AlignLeft, true));
  h.push_back(E::maketext(kWidth * 0.75, 19, kWidth * 0.25, 5, "[gender]", Qt::AlignRight, true));
  h.push_back(E::makerule(26));
  // The position j, not the slot number, sets x: for sector MA (slots 2, 3, 4) slot 2 prints at 45
  // mm and slot 4 at 95 mm.
  for (size_t j = 0; j < shown.size(); ++j)
    h.push_back(E::maketext(kFirst + j * kColumn, 29, kColumn, 5, "[dis" + QString::number(shown[j]) + "]",
                            Qt::AlignHCenter, false, 8));
  h.push_back(E::makerule(36));

  r->detail.height = 5;
  auto& d = r->detail.elements;
  d.push_back(E::maketext(0, 0, kFirst, 5, "[Nationcode]  ([gender])", Qt::AlignLeft, false, 9));
  // Count cells are 4 mm narrower than their column, leaving a gap before the next one.
  for (size_t j = 0; j < shown.size(); ++j)
    d.push_back(E::maketext(kFirst + j * kColumn, 0, kColumn - 4, 5, "[d" + QString::number(shown[j]) + "_count]",
                            Qt::AlignRight, false, 9));

  r->summary.height = 22;
  auto& s = r->summary.elements;
  s.push_back(E::makerule(1));
  // The row count and the totals share the same y, so each total lines up under its slot's counts.
  s.push_back(E::maketext(0, 3, kFirst, 5, "Number of nation [nombre]", Qt::AlignLeft, true));
  for (size_t j = 0; j < shown.size(); ++j)
    s.push_back(E::maketext(kFirst + j * kColumn, 3, kColumn - 4, 5, "[tot" + QString::number(shown[j]) + "]",
                            Qt::AlignRight, true));
  s.push_back(E::maketext(0, 10, kWidth / 2, 5, "printed on [date] at [time]"));
  s.push_back(E::maketext(kWidth / 2, 10, kWidth / 2, 5, "page [page] of [totalpages]", Qt::AlignRight));
  s.push_back(E::makerule(17));

  r->pagefooter.height = 9;
  auto& f = r->pagefooter.elements;
  f.push_back(E::makerule(1));
  f.push_back(E::maketext(0, 2.5, kWidth / 2, 5, "printed on [date] at [time]"));
  f.push_back(E::maketext(kWidth / 2, 2.5, kWidth / 2, 5, "page [page] of [totalpages]", Qt::AlignRight));
  f.push_back(E::makerule(8));

  // p is copied into the callback, so the report can outlive the caller's print info.
  r->variable = [p](const QString& name) {
    static const QStringList kNames = {"dis1", "dis2", "dis3", "dis4", "dis5",   "dis6", "tot1",   "tot2",
                                       "tot3", "tot4", "tot5", "tot6", "gender", "quoi", "listid", "nombre"};
    // Names missing from the set get an empty QString without reaching olmStatVariable.
    if (!kNames.contains(name)) return QString();
    return QString::fromUtf8(olmStatVariable(name.toStdString(), p).c_str());
  };
  return r;
}

void olmStatPdf(nmb::components::TDataSet& ds, const TOlmStatPrint& p, const std::string& path) {
  std::unique_ptr<TOlmReport> report = olmStatReport(p);
  TOlmDataSetRows rows(ds);
  QString error;
  // writepdf's failure and message become the std::runtime_error the header declares.
  if (!report->writepdf(QString::fromStdString(path), rows, &error)) throw std::runtime_error(error.toStdString());
}

}  // namespace olm
