// A small line chart drawn with QPainter: the lists along the x axis from
// the oldest at the left, one line per discipline, a gap where a list has
// no value. The y axis can run downwards (lower values higher up), for
// points and ranks where lower is better; its title says so.
#pragma once

#include <QPointF>
#include <QString>
#include <QWidget>
#include <optional>

#include "udetcompetlogic.h"

namespace olm {

class TOlmChart : public QWidget {
 public:
  explicit TOlmChart(QWidget* parent = nullptr);

  // The data, the y axis's title, whether lower values are drawn higher up,
  // and the number of decimals of the values in the tooltip.
  void setData(const TOlmChartData& data, const QString& axisTitle, bool lowerIsBetter, int decimals);
  const TOlmChartData& data() const { return data_; }

  // The place of series `s`'s value at list `i` in widget coordinates
  // (nothing for a gap), and the tooltip at a point: the nearest value
  // within a few pixels, empty when none is near.
  std::optional<QPointF> pointOf(int s, int i) const;
  QString tipAt(const QPointF& at) const;

  QSize sizeHint() const override { return {640, 260}; }
  QSize minimumSizeHint() const override { return {240, 140}; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  bool event(QEvent* e) override;

 private:
  // The plot area, and the value range with its tick step.
  QRectF plot() const;
  void computeRange();

  TOlmChartData data_;
  QString title_;
  bool lower_better_ = true;
  int decimals_ = 2;
  bool empty_ = true;
  double lo_ = 0, hi_ = 1, step_ = 1;
};

// The colour of series `s`.
QColor olmSeriesColor(int s);

}  // namespace olm
