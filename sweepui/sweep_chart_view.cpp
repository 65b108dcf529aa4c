/*
 * Converts between mouse positions and frequencies on the chart. frequencyAt maps a viewport
 * position through the scene into chart coordinates and reads the x value on the first series;
 * positionOf runs the other way at the plot area's vertical centre. Both mouse handlers emit
 * pointed with that frequency when there is one, then pass the event on to QChartView.
 */
#include "sweepui/sweep_chart_view.h"

#include <QAbstractSeries>
#include <QChart>
#include <QMouseEvent>

namespace kalvex::sweepui {

std::optional<double> SweepChartView::frequencyAt(const QPoint& pos) const {
    QChart* c = chart();
    if (c == nullptr || c->series().isEmpty()) return std::nullopt;
    const QPointF inChart = c->mapFromScene(mapToScene(pos));
    if (!c->plotArea().contains(inChart)) return std::nullopt;
    const double f = c->mapToValue(inChart, c->series().front()).x();
    // Zero, negative and NaN readings give no frequency.
    if (!(f > 0.0)) return std::nullopt;
    return f;
}

std::optional<QPoint> SweepChartView::positionOf(double frequency) const {
    QChart* c = chart();
    if (c == nullptr || c->series().isEmpty()) return std::nullopt;
    QAbstractSeries* series = c->series().front();
    const QPointF centre = c->plotArea().center();
    const QPointF at(
        c->mapToPosition(QPointF(frequency, c->mapToValue(centre, series).y()), series).x(),
        centre.y());
    return mapFromScene(c->mapToScene(at));
}

void SweepChartView::mouseMoveEvent(QMouseEvent* event) {
    if (const auto f = frequencyAt(event->position().toPoint())) emit pointed(*f);
    // The base handler still runs, so QChartView's own mouse handling is kept.
    QChartView::mouseMoveEvent(event);
}

void SweepChartView::mousePressEvent(QMouseEvent* event) {
    if (const auto f = frequencyAt(event->position().toPoint())) emit pointed(*f);
    QChartView::mousePressEvent(event);
}

}  // namespace kalvex::sweepui
