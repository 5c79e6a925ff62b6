// The band report writer of the printed lists: a page header, one master
// band per row of a row source, a summary after the last row and a page
// footer, painted onto the pages of a printer or a PDF file.
//
// Sizes and positions are in millimetres. An element's x is measured from
// the left margin, its y from the top of its band. Texts mix literal text
// with references in brackets: "page [page] of [totalpages]". A reference
// is, in this order, a built-in variable (page, totalpages, date, time), in
// the master band a field of the current row, or a variable of the
// report's callback; a name none of them knows is printed as written.
//
// The report is laid out twice: the first pass counts the pages so that
// [totalpages] is known when the second pass paints. Band heights are
// fixed, so both passes break the pages at the same rows.
#pragma once

#include <QDateTime>
#include <QFont>
#include <QPageLayout>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

class QPagedPaintDevice;
class QWidget;

namespace nmb::components {
class TDataSet;
}

namespace olm {

// One thing printed in a band: a single line of text, or a horizontal rule.
struct TOlmReportElement {
  enum Kind { Text, Rule };
  Kind kind = Text;
  // Text: the rectangle the text is drawn in, 0.5 mm in from its sides,
  // and cut to; a width of 0 reaches the right margin. Rule: y is the
  // line's position, h its thickness (0: 0.25 mm); the line spans the
  // printable width.
  double x = 0, y = 0, w = 0, h = 0;
  QString text;
  Qt::Alignment align = Qt::AlignLeft;  // vertically centred unless told otherwise
  bool bold = false;
  double pt = 9;  // font size in points

  static TOlmReportElement maketext(double x, double y, double w, double h, const QString& text,
                                    Qt::Alignment align = Qt::AlignLeft, bool bold = false, double pt = 9);
  static TOlmReportElement makerule(double y, double thickness = 0);
};

// A band: its height and what it prints. A band of height 0 with no
// elements is left out.
struct TOlmReportBand {
  double height = 0;
  std::vector<TOlmReportElement> elements;
};

// The rows a report prints, one master band each.
class TOlmReportRows {
 public:
  virtual ~TOlmReportRows() = default;
  // Moves to the first row; false when there is none.
  virtual bool first() = 0;
  // Moves to the next row; false when the last row has been passed.
  virtual bool next() = 0;
  // The text of a field of the current row; nullopt when the rows have no
  // field of that name.
  virtual std::optional<QString> field(const QString& name) = 0;
};

// The rows of a data set. Views of the data set are not updated while the
// report walks it; the record that was current is made current again when
// the adapter is destroyed.
class TOlmDataSetRows : public TOlmReportRows {
 public:
  explicit TOlmDataSetRows(nmb::components::TDataSet& data);
  ~TOlmDataSetRows() override;
  TOlmDataSetRows(const TOlmDataSetRows&) = delete;
  TOlmDataSetRows& operator=(const TOlmDataSetRows&) = delete;

  bool first() override;
  bool next() override;
  std::optional<QString> field(const QString& name) override;

 private:
  nmb::components::TDataSet& data_;
  int bookmark_ = 0;
};

class TOlmReport {
 public:
  TOlmReport();

  TOlmReportBand pageheader, detail, summary, pagefooter;
  // A4 portrait with 10 mm margins unless changed.
  QPageLayout layout;
  // The font of every text; each element sets its size and weight.
  QFont font;
  // The report's own variables; a null string for a name it does not know.
  std::function<QString(const QString& name)> variable;
  // Asks for the file "Save as PDF" in the preview writes; an empty string
  // cancels. By default a file dialog.
  std::function<QString(QWidget* parent)> askpdfpath;

  // Fixes the [date] and [time] of the following runs; by default each run
  // takes the current time once.
  void setdatetime(const QDateTime& when) { when_ = when; }

  // Paints the report onto the device's pages within its page layout.
  // Returns the number of pages, 0 when the device cannot be painted on.
  // Errors of the row source propagate.
  int render(QPagedPaintDevice& device, TOlmReportRows& rows) const;
  // Writes the report to a PDF file with `layout`. On failure returns false,
  // sets `error` and leaves no partial file behind.
  bool writepdf(const QString& path, TOlmReportRows& rows, QString* error = nullptr) const;
  // Shows the print preview, with a "Save as PDF" action in its tool bar.
  void preview(QWidget* parent, TOlmReportRows& rows) const;

 private:
  std::optional<QDateTime> when_;
};

}  // namespace olm
