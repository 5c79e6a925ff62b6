/*
 * Lays out and paints band reports. A pass walks the rows and places the page header at each page
 * top, one detail band per row, the summary after the last row and the footer at each page bottom.
 * render runs a pass without a painter to count the pages, then a painting pass that knows that
 * total. writepdf sends render's output into a save file that is committed only on success, and
 * preview paints into a print preview that offers the same PDF output. TOlmDataSetRows walks a
 * data set with its views frozen and returns to the starting record afterwards.
 */
#include "olmreport.h"

#include <QAction>
#include <QFileDialog>
#include <QFontMetricsF>
#include <QPainter>
#include <QPdfWriter>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QSaveFile>
#include <QToolBar>
#include <algorithm>
#include <exception>

#include "DbDataSet.h"
#include "olmerror.h"

namespace olm {

namespace {

// Tolerance in mm, so that a band ending exactly on the footer line still fits despite
// floating-point rounding.
constexpr double kEpsilon = 1e-6;
constexpr double kDefaultRule = 0.25;  // mm
// Texts keep this far from the sides of their rectangle, so that adjacent
// columns never touch.
constexpr double kPadding = 0.5;  // mm

bool hasband(const TOlmReportBand& b) { return b.height > 0 || !b.elements.empty(); }

// The longest start of `text` whose width is at most `width`: the rest
// would be painted over the next column.
QString fitted(QString text, const QFontMetricsF& fm, double width) {
  // Cuts one UTF-16 unit at a time; when that leaves a high surrogate at the end it goes too, so a
  // split pair is never measured or painted.
  while (!text.isEmpty() && fm.horizontalAdvance(text) > width) {
    text.chop(1);
    if (!text.isEmpty() && text.back().isHighSurrogate()) text.chop(1);
  }
  return text;
}

// One pass over the report. Without a painter it only lays the pages out.
class TPass {
 public:
  TPass(const TOlmReport& report, QPagedPaintDevice& device, QPainter* painter, TOlmReportRows& rows,
        const QDateTime& when, int totalpages)
      : report_(report), device_(device), painter_(painter), rows_(rows), totalpages_(totalpages) {
    // Formatted once per pass from the same moment, so every page shows the same date and time.
    date_ = when.toString(QStringLiteral("dd.MM.yyyy"));
    time_ = when.toString(QStringLiteral("hh:mm:ss"));
    const QRectF area = device.pageLayout().paintRect(QPageLayout::Millimeter);
    width_ = area.width();
    height_ = area.height();
    // Logical dots per inch divided by 25.4 gives device pixels per mm; at 600 dpi that is about
    // 23.6.
    xscale_ = device.logicalDpiX() / 25.4;
    yscale_ = device.logicalDpiY() / 25.4;
  }

  // Returns the number of pages.
  int run() {
    // With A4 and 10 mm margins the body is 277 mm high; a 10 mm footer puts bodybottom at 267.
    const double bodybottom = height_ - report_.pagefooter.height;
    startpage();
    // Each pass restarts the rows with first(), so both passes see the same sequence.
    for (bool more = rows_.first(); more; more = rows_.next()) {
      if (!fits(report_.detail.height, bodybottom)) startpage();
      paint(report_.detail, true);
    }
    if (hasband(report_.summary)) {
      if (!fits(report_.summary.height, bodybottom)) startpage();
      paint(report_.summary, false);
    }
    endpage();
    return page_;
  }

 private:
  // Whether a band fits above the footer; a band taller than the whole page
  // body is placed at its top all the same.
  bool fits(double height, double bodybottom) const {
    // Example: bodybottom 267, a 5 mm detail at y 263 ends at 268 and moves to a new page. The
    // second test accepts any band starting right under the header, so a band taller than the body
    // goes on the current page rather than first opening another one.
    return y_ + height <= bodybottom + kEpsilon || y_ <= report_.pageheader.height + kEpsilon;
  }

  void startpage() {
    if (page_ > 0) {
      endpage();
      // Only the painting pass adds device pages; the layout pass just counts them in page_.
      if (painter_) device_.newPage();
    }
    ++page_;
    y_ = 0;
    if (hasband(report_.pageheader)) paint(report_.pageheader, false);
  }

  void endpage() {
    if (!hasband(report_.pagefooter)) return;
    // The footer is pinned to the page bottom, wherever the body ended.
    y_ = height_ - report_.pagefooter.height;
    paint(report_.pagefooter, false);
  }

  // Paints a band at the current position and moves below it.
  void paint(const TOlmReportBand& band, bool withrow) {
    // The layout pass still advances y_, which keeps its page breaks identical to the painting
    // pass.
    if (painter_)
      for (const TOlmReportElement& e : band.elements) paintelement(e, withrow);
    y_ += band.height;
  }

  void paintelement(const TOlmReportElement& e, bool withrow) {
    if (e.kind == TOlmReportElement::Rule) {
      const double thickness = e.h > 0 ? e.h : kDefaultRule;
      // A flat cap makes the line end exactly at 0 and at the printable width instead of
      // overhanging by half its thickness.
      painter_->setPen(QPen(Qt::black, thickness * yscale_, Qt::SolidLine, Qt::FlatCap));
      const double y = (y_ + e.y) * yscale_;
      painter_->drawLine(QPointF(0, y), QPointF(width_ * xscale_, y));
      return;
    }
    QFont font = report_.font;
    font.setPointSizeF(e.pt);
    font.setBold(e.bold);
    painter_->setFont(font);
    painter_->setPen(Qt::black);
    // A width of 0 reaches the right margin: x 20 on a 190 mm area gives 170 mm.
    const double w = e.w > 0 ? e.w : width_ - e.x;
    // Example: x 20 and w 30 give a rectangle from 20.5 to 49.5 mm; the max keeps widths under 1
    // mm from going negative.
    const QRectF rect((e.x + kPadding) * xscale_, (y_ + e.y) * yscale_, std::max(0.0, w - 2 * kPadding) * xscale_,
                      e.h * yscale_);
    Qt::Alignment align = e.align;
    if (!(align & Qt::AlignVertical_Mask)) align |= Qt::AlignVCenter;
    // Measured with the device's font metrics, so the cut matches what is painted.
    const QString text = fitted(expand(e.text, withrow), QFontMetricsF(font, &device_), rect.width());
    // save and restore keep this element's clip from applying to the next one.
    painter_->save();
    painter_->setClipRect(rect);
    painter_->drawText(rect, static_cast<int>(align | Qt::TextSingleLine), text);
    painter_->restore();
  }

  // The text with its bracketed references replaced.
  QString expand(const QString& text, bool withrow) const {
    QString out;
    qsizetype at = 0;
    // Example: "page [page] of [totalpages]" on page 2 of 3 becomes "page 2 of 3". An unknown name
    // keeps its brackets, and a '[' with no ']' after it ends the scan so the rest is copied
    // unchanged.
    while (at < text.size()) {
      const qsizetype open = text.indexOf(QLatin1Char('['), at);
      const qsizetype close = open < 0 ? -1 : text.indexOf(QLatin1Char(']'), open + 1);
      if (close < 0) break;
      out += text.mid(at, open - at);
      const QString name = text.mid(open + 1, close - open - 1);
      const std::optional<QString> value = lookup(name, withrow);
      out += value ? *value : text.mid(open, close - open + 1);
      at = close + 1;
    }
    return out + text.mid(at);
  }

  std::optional<QString> lookup(const QString& name, bool withrow) const {
    // Built-in names ignore case and surrounding spaces; fields and callback variables get the
    // trimmed name in its own case.
    const QString key = name.trimmed().toLower();
    if (key == QLatin1String("page")) return QString::number(page_);
    if (key == QLatin1String("totalpages")) return QString::number(totalpages_);
    if (key == QLatin1String("date")) return date_;
    if (key == QLatin1String("time")) return time_;
    // Row fields are looked up only for the detail band, whose withrow is true.
    if (withrow)
      if (std::optional<QString> v = rows_.field(name.trimmed())) return v;
    if (report_.variable) {
      QString v = report_.variable(name.trimmed());
      // A null string means the callback does not know the name; an empty but non-null string is a
      // value and replaces the reference.
      if (!v.isNull()) return v;
    }
    return std::nullopt;
  }

  const TOlmReport& report_;
  QPagedPaintDevice& device_;
  QPainter* painter_;
  TOlmReportRows& rows_;
  int totalpages_;
  QString date_, time_;
  double width_ = 0, height_ = 0;   // printable area, mm
  double xscale_ = 1, yscale_ = 1;  // device pixels per mm
  int page_ = 0;
  double y_ = 0;  // mm from the top of the printable area
};

}  // namespace

TOlmReportElement TOlmReportElement::maketext(double x, double y, double w, double h, const QString& text,
                                              Qt::Alignment align, bool bold, double pt) {
  TOlmReportElement e;
  e.kind = Text;
  e.x = x;
  e.y = y;
  e.w = w;
  e.h = h;
  e.text = text;
  e.align = align;
  e.bold = bold;
  e.pt = pt;
  return e;
}

TOlmReportElement TOlmReportElement::makerule(double y, double thickness) {
  TOlmReportElement e;
  e.kind = Rule;
  e.y = y;
  e.h = thickness;
  return e;
}

// ---- The rows of a data set. ----

TOlmDataSetRows::TOlmDataSetRows(nmb::components::TDataSet& data) : data_(data) {
  // Bookmark 0 marks that there is no record to return to.
  bookmark_ = data_.Active() && !data_.IsEmpty() ? data_.GetBookmark() : 0;
  data_.DisableControls();
}

TOlmDataSetRows::~TOlmDataSetRows() {
  try {
    // The bookmark is checked first, since the report may leave the data set where that record no
    // longer exists.
    if (bookmark_ != 0 && data_.BookmarkValid(bookmark_)) data_.GotoBookmark(bookmark_);
  } catch (const std::exception&) {
    // The record is gone: the data set stays where the report left it.
  }
  // Runs even when restoring fails, pairing the constructor's DisableControls.
  data_.EnableControls();
}

bool TOlmDataSetRows::first() {
  // A closed data set prints as one without rows.
  if (!data_.Active()) return false;
  data_.First();
  return !data_.Eof();
}

bool TOlmDataSetRows::next() {
  data_.Next();
  return !data_.Eof();
}

std::optional<QString> TOlmDataSetRows::field(const QString& name) {
  nmb::components::TField* f = data_.FindField(name.toStdString());
  if (!f) return std::nullopt;
  return QString::fromStdString(f->AsString());
}

// ---- The report. ----

TOlmReport::TOlmReport()
    : layout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(10, 10, 10, 10), QPageLayout::Millimeter) {}

int TOlmReport::render(QPagedPaintDevice& device, TOlmReportRows& rows) const {
  // One moment for both passes, so their date and time agree.
  const QDateTime when = when_ ? *when_ : QDateTime::currentDateTime();
  // This pass paints nothing, so the totalpages of 0 is never printed.
  const int total = TPass(*this, device, nullptr, rows, when, 0).run();
  QPainter painter;
  // A device that cannot be painted gives 0 pages, which writepdf treats as a failure.
  if (!painter.begin(&device)) return 0;
  painter.setRenderHint(QPainter::TextAntialiasing);
  return TPass(*this, device, &painter, rows, when, total).run();
}

bool TOlmReport::writepdf(const QString& path, TOlmReportRows& rows, QString* error) const {
  auto fail = [&](const QString& why) {
    if (error) *error = QObject::tr("Cannot write %1: %2").arg(path, why);
    return false;
  };
  // QSaveFile writes to a temporary file; any return before commit discards it, so the target is
  // either replaced whole or left untouched.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
  try {
    // The writer lives only inside the try block, so it is gone before the file is committed.
    QPdfWriter writer(&file);
    writer.setCreator(QStringLiteral("pistora"));
    if (!writer.setPageLayout(layout)) return fail(QObject::tr("the page layout does not fit the page"));
    if (render(writer, rows) == 0) return fail(QObject::tr("the PDF cannot be painted"));
  } catch (const std::exception& e) {
    return fail(QString::fromUtf8(e.what()));
  }
  if (!file.commit()) return fail(file.errorString());
  return true;
}

void TOlmReport::preview(QWidget* parent, TOlmReportRows& rows) const {
  QPrinter printer(QPrinter::HighResolution);
  printer.setPageLayout(layout);
  QPrintPreviewDialog dialog(&printer, parent);
  // The preview emits paintRequested whenever it repaints, and each render walks the rows again.
  QObject::connect(&dialog, &QPrintPreviewDialog::paintRequested, &dialog, [this, &rows](QPrinter* p) {
    // Qt's signal machinery must not see an exception.
    try {
      render(*p, rows);
    } catch (const std::exception& e) {
      olmShowError(QString::fromUtf8(e.what()));
    }
  });
  // Without a tool bar the dialog simply has no save action.
  if (auto* bar = dialog.findChild<QToolBar*>()) {
    QAction* save = bar->addAction(QObject::tr("Save as PDF"));
    QObject::connect(save, &QAction::triggered, &dialog, [this, &rows, &dialog] {
      QString path = askpdfpath ? askpdfpath(&dialog)
                                : QFileDialog::getSaveFileName(&dialog, QObject::tr("Save as PDF"), QString(),
                                                               QObject::tr("PDF (*.pdf)"));
      if (path.isEmpty()) return;
      // Example: "list" becomes "list.pdf", while "List.PDF" is kept as it is.
      if (!path.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive)) path += QLatin1String(".pdf");
      QString error;
      if (!writepdf(path, rows, &error)) olmShowError(error);
    });
  }
  // exec blocks until the dialog closes, which keeps this report and `rows`, captured by reference
  // above, alive while the lambdas can run.
  dialog.exec();
}

}  // namespace olm
