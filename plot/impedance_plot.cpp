#include "plot/impedance_plot.h"

#include <QBuffer>
#include <QFile>
#include <QGraphicsScene>
#include <QImage>
#include <QLineSeries>
#include <QLogValueAxis>
#include <QPainter>
#include <QSvgGenerator>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace kalvex::plot {

namespace {

// The series and axes are found again by these names when the data is replaced.
constexpr const char* kMeasuredMagnitude = "measured |Z|";
constexpr const char* kMeasuredPhase = "measured phase";
constexpr const char* kModelMagnitude = "model |Z|";
constexpr const char* kModelPhase = "model phase";
constexpr const char* kFrequencyAxis = "frequency";
constexpr const char* kMagnitudeAxis = "magnitude";
constexpr const char* kPhaseAxis = "phase";

// Blue for |Z|, vermilion for the phase: apart for readers with a red-green deficiency too,
// and dark enough on white. The model lines take the darker shade of their quantity.
const QColor kMagnitudeColor(0x1f, 0x6f, 0xb4);
const QColor kMagnitudeModelColor(0x0b, 0x2e, 0x59);
const QColor kPhaseColor(0xd5, 0x5e, 0x00);
const QColor kPhaseModelColor(0x8a, 0x2d, 0x00);
const QColor kMajorGrid(0xb0, 0xb0, 0xb0);
const QColor kMinorGrid(0xe4, 0xe4, 0xe4);

constexpr double kPhaseStep = 30.0;  // degrees between the phase axis' ticks

struct Curves {
    QList<QPointF> magnitude;
    QList<QPointF> phase;
};

Curves curvesOf(const std::vector<PlotPoint>& points) {
    Curves c;
    for (const PlotPoint& p : points) {
        if (!(p.frequency > 0.0) || !std::isfinite(p.frequency) || !std::isfinite(p.z.real()) ||
            !std::isfinite(p.z.imag())) {
            continue;
        }
        const double magnitude = std::abs(p.z);
        if (magnitude > 0.0 && std::isfinite(magnitude)) {
            c.magnitude.append({p.frequency, magnitude});
        }
        c.phase.append({p.frequency, std::arg(p.z) * 180.0 / std::numbers::pi});
    }
    return c;
}

// Whole decades around [lo, hi] (positive), at least one decade; `fallback` when empty.
std::pair<double, double> decadesAround(double lo, double hi, std::pair<double, double> fallback) {
    if (!(lo <= hi)) return fallback;
    // A value a rounding error off a decade counts as on it.
    constexpr double kOnDecade = 1e-9;
    const double a = std::floor(std::log10(lo) + kOnDecade);
    double b = std::ceil(std::log10(hi) - kOnDecade);
    if (b <= a) b = a + 1.0;
    // A hair beyond the decades, or rounding in the axis drops the label of the end ones.
    constexpr double kSlack = 1.0 + 1e-9;
    return {std::pow(10.0, a) / kSlack, std::pow(10.0, b) * kSlack};
}

template <typename T>
T* findNamed(const QList<T*>& items, const char* name) {
    for (T* item : items) {
        if (item->objectName() == QLatin1String(name)) return item;
    }
    return nullptr;
}

QLineSeries* series(QChart& chart, const char* name) {
    auto* s = qobject_cast<QLineSeries*>(findNamed(chart.series(), name));
    Q_ASSERT(s);
    return s;
}

QLineSeries* addSeries(QChart& chart, const char* name, const QString& legend, const QColor& color,
                       bool measured, QAbstractAxis* x, QAbstractAxis* y) {
    auto* s = new QLineSeries(&chart);
    s->setObjectName(QLatin1String(name));
    s->setName(legend);
    QPen pen(color);
    pen.setWidthF(measured ? 1.0 : 2.2);
    if (!measured && y->objectName() == QLatin1String(kPhaseAxis)) pen.setStyle(Qt::DashLine);
    s->setPen(pen);
    if (measured) {
        s->setPointsVisible(true);
        s->setMarkerSize(4.5);
    }
    chart.addSeries(s);
    s->attachAxis(x);
    s->attachAxis(y);
    return s;
}

QLogValueAxis* logAxis(QChart& chart, const char* name, const QString& title,
                       Qt::Alignment alignment) {
    auto* axis = new QLogValueAxis(&chart);
    axis->setObjectName(QLatin1String(name));
    axis->setBase(10.0);
    axis->setTitleText(title);
    axis->setLabelFormat("%g");
    axis->setMinorTickCount(8);  // 2..9 in every decade
    axis->setGridLinePen(QPen(kMajorGrid, 1.0));
    axis->setMinorGridLinePen(QPen(kMinorGrid, 1.0));
    chart.addAxis(axis, alignment);
    return axis;
}

}  // namespace

bool IsPlotPath(const std::string& path) {
    const QString p = QString::fromStdString(path);
    return p.endsWith(".svg", Qt::CaseInsensitive) || p.endsWith(".png", Qt::CaseInsensitive);
}

std::unique_ptr<QChart> MakeImpedanceChart(const PlotData& data) {
    auto chart = std::make_unique<QChart>();
    chart->setTheme(QChart::ChartThemeLight);
    chart->setBackgroundBrush(Qt::white);
    chart->setBackgroundRoundness(0);
    chart->setDropShadowEnabled(false);
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->legend()->setAlignment(Qt::AlignBottom);

    auto* frequency = logAxis(*chart, kFrequencyAxis, "Frequency (Hz)", Qt::AlignBottom);
    auto* magnitude =
        logAxis(*chart, kMagnitudeAxis, QString::fromUtf8("|Z| (\u03a9)"), Qt::AlignLeft);
    magnitude->setTitleBrush(kMagnitudeModelColor);
    magnitude->setLabelsColor(kMagnitudeModelColor);
    auto* phase = new QValueAxis(chart.get());
    phase->setObjectName(QLatin1String(kPhaseAxis));
    phase->setTitleText(QString::fromUtf8("Phase \u03b8 (\u00b0)"));
    phase->setLabelFormat("%.0f");
    phase->setTitleBrush(kPhaseModelColor);
    phase->setLabelsColor(kPhaseModelColor);
    // The phase shares the decade grid; its own lines would cross it.
    phase->setGridLineVisible(false);
    chart->addAxis(phase, Qt::AlignRight);

    addSeries(*chart, kMeasuredMagnitude, "|Z| measured", kMagnitudeColor, true, frequency,
              magnitude);
    addSeries(*chart, kMeasuredPhase, QString::fromUtf8("\u03b8 measured"), kPhaseColor, true,
              frequency, phase);
    addSeries(*chart, kModelMagnitude, "|Z| model", kMagnitudeModelColor, false, frequency,
              magnitude);
    addSeries(*chart, kModelPhase, QString::fromUtf8("\u03b8 model"), kPhaseModelColor, false,
              frequency, phase);
    SetImpedanceData(*chart, data);
    return chart;
}

void SetImpedanceData(QChart& chart, const PlotData& data) {
    chart.setTitle(QString::fromStdString(data.title).toHtmlEscaped());
    const Curves measured = curvesOf(data.measured);
    const Curves model = curvesOf(data.model);
    series(chart, kMeasuredMagnitude)->replace(measured.magnitude);
    series(chart, kMeasuredPhase)->replace(measured.phase);
    series(chart, kModelMagnitude)->replace(model.magnitude);
    series(chart, kModelPhase)->replace(model.phase);
    // A model that is not there has no place in the legend.
    for (const char* name : {kModelMagnitude, kModelPhase}) {
        series(chart, name)->setVisible(!data.model.empty());
    }

    constexpr double kInf = std::numeric_limits<double>::infinity();
    double fLo = kInf, fHi = -kInf, zLo = kInf, zHi = -kInf, pLo = kInf, pHi = -kInf;
    for (const Curves* c : {&measured, &model}) {
        for (const QPointF& p : c->magnitude) {
            zLo = std::min(zLo, p.y());
            zHi = std::max(zHi, p.y());
        }
        for (const QPointF& p : c->phase) {
            fLo = std::min(fLo, p.x());
            fHi = std::max(fHi, p.x());
            pLo = std::min(pLo, p.y());
            pHi = std::max(pHi, p.y());
        }
    }
    const auto [f0, f1] = decadesAround(fLo, fHi, {10.0, 100000.0});
    const auto [z0, z1] = decadesAround(zLo, zHi, {1.0, 1000.0});
    // Phases sit in -90..90 for a passive part; noise near +-90 or an uncorrected sweep may
    // step outside, and then the axis grows by whole steps.
    const double p0 =
        pLo < -90.0 ? std::max(-180.0, std::floor(pLo / kPhaseStep) * kPhaseStep) : -90.0;
    const double p1 = pHi > 90.0 ? std::min(180.0, std::ceil(pHi / kPhaseStep) * kPhaseStep) : 90.0;

    const auto axes = chart.axes();
    findNamed(axes, kFrequencyAxis)->setRange(f0, f1);
    findNamed(axes, kMagnitudeAxis)->setRange(z0, z1);
    auto* phase = qobject_cast<QValueAxis*>(findNamed(axes, kPhaseAxis));
    phase->setRange(p0, p1);
    phase->setTickCount(static_cast<int>(std::lround((p1 - p0) / kPhaseStep)) + 1);
}

void WriteImpedancePlot(const PlotData& data, const std::string& path, QSize size) {
    const QString file = QString::fromStdString(path);
    const bool svg = file.endsWith(".svg", Qt::CaseInsensitive);
    if (!svg && !file.endsWith(".png", Qt::CaseInsensitive)) {
        throw std::runtime_error(path + ": a plot is written as .svg or .png");
    }
    if (size.width() < 1 || size.height() < 1) {
        throw std::runtime_error(path + ": the plot needs a size of at least 1 x 1 pixels");
    }

    // The scene owns nothing here: the chart is taken out again before either is destroyed.
    std::unique_ptr<QChart> chart = MakeImpedanceChart(data);
    QGraphicsScene scene;
    scene.addItem(chart.get());
    const QRectF rect(QPointF(0, 0), QSizeF(size));
    chart->setGeometry(rect);
    scene.setSceneRect(rect);

    // Drawn into memory first, so that a file that cannot be written is one error, ours.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (svg) {
        QSvgGenerator generator;
        generator.setOutputDevice(&buffer);
        generator.setSize(size);
        generator.setViewBox(rect);
        // The generator writes the title into the XML as it is given.
        generator.setTitle(QString::fromStdString(data.title).toHtmlEscaped());
        generator.setDescription("Impedance against frequency");
        QPainter painter(&generator);
        painter.setRenderHint(QPainter::Antialiasing);
        scene.render(&painter, rect, rect);
    } else {
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::white);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            scene.render(&painter, rect, rect);
        }
        image.save(&buffer, "PNG");
    }
    scene.removeItem(chart.get());

    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size() ||
        !out.flush()) {
        throw std::runtime_error(path + ": cannot be written (" + out.errorString().toStdString() +
                                 ")");
    }
}

}  // namespace kalvex::plot
