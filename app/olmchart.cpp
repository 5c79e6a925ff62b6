/*
 * Draws a line chart of TOlmChartData with QPainter. setData stores the series, and computeRange
 * derives a rounded value range and tick step from them. paintEvent and tipAt both place values
 * through pointOf, so the drawn dots and the tooltip hit test share one mapping. List i sits at
 * the centre of the i-th of n equal slots across the plot rectangle, which leaves fixed margins
 * for labels, axis title and legend. Without lowerIsBetter the axis is flipped so that larger
 * values rise.
 */
#include "olmchart.h"

#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <algorithm>
#include <cmath>

namespace olm {

namespace {

// Room around the plot for the tick labels, the axis title and the legend.
constexpr double kLeft = 64, kRight = 14, kTop = 28, kBottom = 40;
// How near the pointer must be to a value for its tooltip, in pixels.
constexpr double kNear = 8;

// A tick step of 1, 2 or 5 times a power of ten giving about `ticks` ticks.
double nicestep(double span, int ticks) {
  // Example: span 37 with 5 ticks gives raw 7.4 and p 1; 7.4 exceeds 1, 2 and 5, so the step is
  // 10. Span 0.8 gives raw 0.16 and p 0.1, so the step is 0.2.
  if (span <= 0) return 1;
  const double raw = span / ticks;
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (raw <= m * p) return m * p;
  return 10 * p;
}

}  // namespace

QColor olmSeriesColor(int s) {
  static const QColor kColors[] = {QColor(0x1f, 0x77, 0xb4), QColor(0xd6, 0x27, 0x28), QColor(0x2c, 0xa0, 0x2c),
                                   QColor(0xff, 0x7f, 0x0e), QColor(0x94, 0x67, 0xbd), QColor(0x8c, 0x56, 0x4b)};
  // The six colours repeat: series 6 gets series 0's colour.
  return kColors[s % 6];
}

TOlmChart::TOlmChart(QWidget* parent) : QWidget(parent) {
  // Mouse tracking is on, and the palette with auto-fill gives a white background.
  setMouseTracking(true);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::white);
  setPalette(p);
}

void TOlmChart::setData(const TOlmChartData& data, const QString& axisTitle, bool lowerIsBetter, int decimals) {
  data_ = data;
  title_ = axisTitle;
  lower_better_ = lowerIsBetter;
  decimals_ = decimals;
  // The range is computed once per setData, not on every paint.
  computeRange();
  update();
}

void TOlmChart::computeRange() {
  double lo = 0, hi = 0;
  // empty_ stays true until the first present value, which seeds both lo and hi.
  empty_ = true;
  for (const TOlmChartSeries& s : data_.series)
    for (const std::optional<double>& v : s.values) {
      if (!v) continue;
      if (empty_ || *v < lo) lo = *v;
      if (empty_ || *v > hi) hi = *v;
      empty_ = false;
    }
  if (empty_) return;
  // Points and ranks start at 0 or 1: the axis starts at 0 unless the
  // values lie far from it.
  if (lo >= 0 && lo < (hi - lo)) lo = 0;
  if (hi - lo < 1e-9) {
    // A flat series gets one unit of room each side, never below 0. Example: all values 5 give lo
    // 4 and hi 6, step 0.5, so the axis runs from 4 to 6.
    lo = std::max(0.0, lo - 1);
    hi = hi + 1;
  }
  step_ = nicestep(hi - lo, 5);
  // The range is widened outward to whole steps. Example: values 12 to 30 first give lo 0 because
  // 12 < 18, then step 10, so the axis runs from 0 to 30.
  lo_ = std::floor(lo / step_) * step_;
  hi_ = std::ceil(hi / step_) * step_;
}

QRectF TOlmChart::plot() const {
  // The plot never shrinks below 10 pixels either way, so the layout keeps working in a tiny
  // widget.
  return QRectF(kLeft, kTop, std::max(10.0, width() - kLeft - kRight), std::max(10.0, height() - kTop - kBottom));
}

std::optional<QPointF> TOlmChart::pointOf(int s, int i) const {
  if (empty_ || s < 0 || s >= static_cast<int>(data_.series.size())) return std::nullopt;
  const std::vector<std::optional<double>>& v = data_.series[s].values;
  if (i < 0 || i >= static_cast<int>(v.size()) || !v[i]) return std::nullopt;
  const QRectF r = plot();
  const int n = static_cast<int>(data_.labels.size());
  // A single list is centred. Otherwise list i sits at the middle of its slot: with n 4 and width
  // 400, list 0 is at left + 50.
  const double x = n <= 1 ? r.center().x() : r.left() + r.width() * (i + 0.5) / n;
  double f = (*v[i] - lo_) / (hi_ - lo_);
  // Untouched, f 0 at the top puts the lowest value highest, as wanted for points and ranks.
  if (!lower_better_) f = 1 - f;
  return QPointF(x, r.top() + f * r.height());
}

QString TOlmChart::tipAt(const QPointF& at) const {
  // Starting at kNear squared means only points within 8 pixels qualify. With `<=`, a tie goes to
  // the later series.
  double best = kNear * kNear;
  int bs = -1, bi = -1;
  for (int s = 0; s < static_cast<int>(data_.series.size()); ++s)
    for (int i = 0; i < static_cast<int>(data_.series[s].values.size()); ++i)
      if (const std::optional<QPointF> p = pointOf(s, i)) {
        const QPointF d = *p - at;
        const double dd = d.x() * d.x() + d.y() * d.y();
        if (dd <= best) {
          best = dd;
          bs = s;
          bi = i;
        }
      }
  if (bs < 0) return QString();
  return QString("%1: %2\n%3  %4")
      .arg(QString::fromStdString(data_.series[bs].caption))
      .arg(*data_.series[bs].values[bi], 0, 'f', decimals_)
      .arg(QString::fromStdString(data_.labels[bi]))
      .arg(QString::fromStdString(data_.listnames[bi]));
}

bool TOlmChart::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(e);
    const QString tip = tipAt(help->pos());
    if (tip.isEmpty())
      QToolTip::hideText();
    else
      QToolTip::showText(help->globalPos(), tip, this);
    // Handled here, so the default tooltip handling never runs.
    return true;
  }
  return QWidget::event(e);
}

void TOlmChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = plot();
  const QFontMetricsF fm(font());
  const QColor axis(0x55, 0x55, 0x55), grid(0xe4, 0xe4, 0xe4);

  // Axis title, turned along the y axis.
  p.save();
  p.setPen(axis);
  p.translate(fm.height() * 0.8, r.center().y());
  p.rotate(-90);
  p.drawText(QRectF(-r.height() / 2 - 40, -fm.height(), r.height() + 80, fm.height() * 1.5), Qt::AlignCenter, title_);
  p.restore();

  if (empty_) {
    p.setPen(axis);
    p.drawRect(r);
    p.drawText(r, Qt::AlignCenter, data_.labels.empty() ? "No lists" : "No value in these lists");
    return;
  }

  // Y ticks and grid lines.
  for (double v = lo_; v <= hi_ + step_ / 2; v += step_) {
    double f = (v - lo_) / (hi_ - lo_);
    if (!lower_better_) f = 1 - f;
    const double y = r.top() + f * r.height();
    p.setPen(grid);
    p.drawLine(QPointF(r.left(), y), QPointF(r.right(), y));
    p.setPen(axis);
    p.drawLine(QPointF(r.left() - 4, y), QPointF(r.left(), y));
    // Ticks get one decimal only when the step is below 1.
    const QString t = QString::number(v, 'f', step_ < 1 ? 1 : 0);
    p.drawText(QRectF(r.left() - 6 - 50, y - fm.height() / 2, 50, fm.height()), Qt::AlignRight | Qt::AlignVCenter, t);
  }

  // X ticks; labels only as many as fit.
  const int n = static_cast<int>(data_.labels.size());
  double widest = 0;
  for (const std::string& l : data_.labels) widest = std::max(widest, fm.horizontalAdvance(QString::fromStdString(l)));
  const double slot = n > 0 ? r.width() / n : r.width();
  // Example: widest label 52 and slot 30 give ceil(60 / 30) = 2, so every second label is drawn,
  // counted back from the newest.
  const int every = std::max(1, static_cast<int>(std::ceil((widest + 8) / slot)));
  p.setPen(axis);
  for (int i = 0; i < n; ++i) {
    const double x = n <= 1 ? r.center().x() : r.left() + r.width() * (i + 0.5) / n;
    p.drawLine(QPointF(x, r.bottom()), QPointF(x, r.bottom() + 4));
    // The newest list is always labelled.
    if ((n - 1 - i) % every != 0) continue;
    // Each label may use the width of `every` slots, centred on its tick.
    p.drawText(QRectF(x - slot * every / 2, r.bottom() + 6, slot * every, fm.height()), Qt::AlignHCenter,
               QString::fromStdString(data_.labels[i]));
  }
  p.drawText(QRectF(r.left(), r.bottom() + 6 + fm.height(), r.width(), fm.height()), Qt::AlignHCenter,
             "oldest list at the left, newest at the right");
  p.drawLine(r.bottomLeft(), r.bottomRight());
  p.drawLine(r.topLeft(), r.bottomLeft());

  // The series: a line through consecutive values, broken at a gap, and a
  // dot at every value so that a lone value shows.
  for (int s = 0; s < static_cast<int>(data_.series.size()); ++s) {
    const QColor c = olmSeriesColor(s);
    p.setPen(QPen(c, 2));
    // last is reset by each gap, so no line crosses a missing value.
    std::optional<QPointF> last;
    for (int i = 0; i < n; ++i) {
      const std::optional<QPointF> pt = pointOf(s, i);
      if (pt && last) p.drawLine(*last, *pt);
      last = pt;
    }
    p.setBrush(c);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < n; ++i)
      if (const std::optional<QPointF> pt = pointOf(s, i)) p.drawEllipse(*pt, 3, 3);
    p.setBrush(Qt::NoBrush);
  }

  // Legend along the top, from the right.
  double x = r.right();
  // Entries are built right to left from the last series, so they read left to right in series
  // order. Each entry is the caption, a 6-pixel space, a 14-pixel line sample, and a 14-pixel gap
  // before the next.
  for (int s = static_cast<int>(data_.series.size()) - 1; s >= 0; --s) {
    const QString t = QString::fromStdString(data_.series[s].caption);
    const double w = fm.horizontalAdvance(t);
    x -= w;
    p.setPen(axis);
    p.drawText(QRectF(x, 4, w + 2, fm.height()), Qt::AlignLeft | Qt::AlignVCenter, t);
    x -= 20;
    p.setPen(QPen(olmSeriesColor(s), 2));
    p.drawLine(QPointF(x, 4 + fm.height() / 2), QPointF(x + 14, 4 + fm.height() / 2));
    x -= 14;
  }
}

}  // namespace olm
