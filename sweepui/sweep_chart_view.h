#pragma once
// The plot of the sweep window: a chart view that says at which frequency the mouse points.
// Window thread.

#include <QChartView>
#include <optional>

namespace kalvex::sweepui {

class SweepChartView : public QChartView {
    Q_OBJECT
public:
    using QChartView::QChartView;
    // The frequency under `pos` (viewport coordinates), read from the chart's first series;
    // nullopt outside the plot area or before there is a series.
    std::optional<double> frequencyAt(const QPoint& pos) const;
    // A point (viewport coordinates) of the plot area at `frequency`, half way up.
    std::optional<QPoint> positionOf(double frequency) const;

signals:
    // The mouse moved over the plot or clicked it, at `frequency`.
    void pointed(double frequency);

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
};

}  // namespace kalvex::sweepui
