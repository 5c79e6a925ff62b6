/*
 * Builds the printed points list as an A4 portrait report with four bands and writes it to PDF
 * from a data set. olmPointsReport lays out a page header with the filters as bracketed
 * placeholders and five discipline group headings, one detail line per row, a summary after the
 * last row holding the competitor count, and a page footer. Its variable callback answers only a
 * fixed set of names, passing them to olmPointsVariable with the filter, list name and count it
 * captured. olmPointsPdf counts the rows before building the report, so the summary's count is
 * fixed in advance.
 */
#include "upointsreport.h"

#include <stdexcept>

namespace olm {

namespace {

using E = TOlmReportElement;

// Column positions in mm from the left margin (A4 portrait, margins 10 and
// 5 mm: 195 mm wide).
constexpr double kGroup = 90, kGroupWidth = 21;

}  // namespace

// `count` is only printed, as [nombre] in the summary; the report holds no rows itself, they come
// from the rows object later given to writepdf.
std::unique_ptr<TOlmReport> olmPointsReport(const TOlmPointsFilter& f, const std::string& listname, int count) {
  auto r = std::make_unique<TOlmReport>();
  r->layout =
      QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(10, 10, 5, 10), QPageLayout::Millimeter);
  // 210 mm of A4 width minus the 10 mm left and 5 mm right margins; every full-width element uses
  // it.
  const double width = 195;
  r->pageheader.height = 45;
  auto& h = r->pageheader.elements;
  h.push_back(E::maketext(0, 0, width, 6, "PISTORA by olm", Qt::AlignHCenter, true, 12));
  h.push_back(E::maketext(0, 7, width, 5, "[listid]", Qt::AlignHCenter, true, 10));
  h.push_back(E::maketext(0, 13, width / 2, 5, "[nation]", Qt::AlignLeft, true));
  h.push_back(E::maketext(width / 2, 13, width / 2, 5, "[gender]", Qt::AlignRight, true));
  // The birth years at the left; the better-than-base note, which can be
  // long, right-aligned on its own line below.
  h.push_back(E::maketext(0, 18, width, 5, "[annee]", Qt::AlignLeft, true));
  h.push_back(E::maketext(0, 23, width, 5, "[base]", Qt::AlignRight, true));
  h.push_back(E::makerule(29));
  // Five group headings of 21 mm starting at 90 mm: k = 4 gives x = 90 + 84 = 174, so the last
  // group ends at 195, the printable width.
  for (int k = 0; k < 5; ++k) {
    const double x = kGroup + k * kGroupWidth;
    h.push_back(E::maketext(x, 31, kGroupWidth, 4, "[dis" + QString::number(k + 1) + "]", Qt::AlignHCenter, false, 7));
    h.push_back(E::maketext(x, 36, kGroupWidth, 4, "points  rank s", Qt::AlignLeft, false, 7));
  }
  h.push_back(E::makerule(42));

  r->detail.height = 4.2;
  auto& d = r->detail.elements;
  d.push_back(E::maketext(0, 0, 13, 4.2, "[Fiscode]", Qt::AlignRight, false, 8));
  d.push_back(E::maketext(14, 0, 42, 4.2, "[Lastname] [Firstname]", Qt::AlignLeft, false, 8));
  d.push_back(E::maketext(56, 0, 10, 4.2, "[Nationcode]", Qt::AlignHCenter, false, 8));
  d.push_back(E::maketext(66, 0, 20, 4.2, "[Birthdate]", Qt::AlignRight, false, 8));
  // Same x as the header groups, so a group's three cells (9.8 + 9.1 + 2.1 = 21 mm) sit exactly
  // under its heading.
  for (int k = 1; k <= 5; ++k) {
    const double x = kGroup + (k - 1) * kGroupWidth;
    // Field prefixes run d1_ to d5_; k starts at 1 here, where the header loop starts at 0 and
    // adds one.
    const QString s = "[d" + QString::number(k) + "_";
    // Points up to "99999.99" and ranks up to five digits fit whole.
    d.push_back(E::maketext(x, 0, 9.8, 4.2, s + "fispointsstr]", Qt::AlignRight, false, 7));
    d.push_back(E::maketext(x + 9.8, 0, 9.1, 4.2, s + "rank]", Qt::AlignRight, false, 7));
    d.push_back(E::maketext(x + 18.9, 0, 2.1, 4.2, s + "penalty]", Qt::AlignHCenter, false, 7));
  }

  r->summary.height = 16;
  auto& s = r->summary.elements;
  s.push_back(E::makerule(1));
  s.push_back(E::maketext(0, 3, width, 5, "Number of competitors [nombre]", Qt::AlignLeft, true));
  s.push_back(E::maketext(0, 9, width / 2, 5, "printed on [date] at [time]"));
  s.push_back(E::maketext(width / 2, 9, width / 2, 5, "page [page] of [totalpages]", Qt::AlignRight));
  s.push_back(E::makerule(15));

  r->pagefooter.height = 9;
  auto& p = r->pagefooter.elements;
  p.push_back(E::makerule(1));
  p.push_back(E::maketext(0, 2.5, width / 2, 5, "printed on [date] at [time]"));
  p.push_back(E::maketext(width / 2, 2.5, width / 2, 5, "page [page] of [totalpages]", Qt::AlignRight));
  p.push_back(E::makerule(8));

  // The lambda captures by value, so it stays valid after the caller's filter and list name are
  // gone.
  r->variable = [f, listname, count](const QString& name) {
    // Names outside this set get an empty QString without reaching olmPointsVariable, so a new
    // header variable needs an entry here as well.
    static const QStringList kNames = {"dis1",   "dis2",   "dis3",  "dis4", "dis5",  "gender",
                                       "nation", "listid", "annee", "base", "nombre"};
    if (!kNames.contains(name)) return QString();
    return QString::fromUtf8(olmPointsVariable(name.toStdString(), f, listname, count).c_str());
  };
  return r;
}

void olmPointsPdf(nmb::components::TDataSet& ds, const TOlmPointsFilter& f, const std::string& listname,
                  const std::string& path) {
  // An inactive data set counts as zero competitors.
  const int count = ds.Active() ? ds.RecordCount() : 0;
  std::unique_ptr<TOlmReport> report = olmPointsReport(f, listname, count);
  TOlmDataSetRows rows(ds);
  QString error;
  // writepdf reports failure through its return value and message; this turns it into the
  // std::runtime_error the header declares.
  if (!report->writepdf(QString::fromStdString(path), rows, &error)) throw std::runtime_error(error.toStdString());
}

}  // namespace olm
