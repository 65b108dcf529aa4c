#include "app/sweep_run.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <cstdio>
#include <stdexcept>

#include "app/close_signals.h"
#include "sweep/network.h"
#include "sweep/probes.h"
#include "sweep/time_bench.h"
#include "sweepui/sweep_chart_view.h"
#include "sweepui/sweep_window.h"

namespace kalvex {

namespace {

void say(const QString& text) { std::fprintf(stderr, "%s\n", qPrintable(text)); }

// KALVEX_SWEEP_EXPORT=DIR: runs one sweep of KALVEX_SWEEP_POINTS points (default 10) at once,
// points the mouse at its middle point and tells the cursor's reading on standard error, fits
// the model KALVEX_SWEEP_FIT when set (speaker, capacitor, inductor or resistor), writes
// sweep.zma, sweep.csv, sweep.png, sweep.svg and a picture of the window (window.png) into DIR
// and closes the window. For the tests through the binary and the documentation's pictures.
void ScriptedSweep(sweepui::SweepWindow& window) {
    const QString dir = qEnvironmentVariable("KALVEX_SWEEP_EXPORT");
    if (dir.isEmpty()) return;
    const int points = qEnvironmentVariableIntValue("KALVEX_SWEEP_POINTS");
    window.findChild<QSpinBox*>(QStringLiteral("points"))->setValue(points > 0 ? points : 10);
    QObject::connect(&window, &sweepui::SweepWindow::sweepFinished, &window, [&window, dir] {
        const auto& measured = window.points();
        auto* view = window.findChild<sweepui::SweepChartView*>(QStringLiteral("plot"));
        if (!measured.empty()) {
            if (const auto at = view->positionOf(measured[measured.size() / 2].frequency)) {
                QMouseEvent move(QEvent::MouseMove, QPointF(*at),
                                 view->viewport()->mapToGlobal(QPointF(*at)), Qt::NoButton,
                                 Qt::NoButton, Qt::NoModifier);
                QApplication::sendEvent(view->viewport(), &move);
            }
        }
        say(window.findChild<QLabel*>(QStringLiteral("cursor"))->text());
        const QString model = qEnvironmentVariable("KALVEX_SWEEP_FIT");
        if (!model.isEmpty()) {
            auto* models = window.findChild<QComboBox*>(QStringLiteral("fitModel"));
            models->setCurrentIndex(models->findText(model, Qt::MatchStartsWith));
            window.findChild<QPushButton*>(QStringLiteral("fit"))->click();
            say(window.findChild<QLabel*>(QStringLiteral("fitSummary"))->text());
        }
        for (const char* name : {"sweep.zma", "sweep.csv", "sweep.png", "sweep.svg"}) {
            const QString error = window.exportTo(QDir(dir).filePath(QString::fromLatin1(name)));
            if (!error.isEmpty()) say(error);
        }
        // The chart lays its legend out from the event loop.
        QApplication::processEvents();
        window.grab().save(QDir(dir).filePath(QStringLiteral("window.png")));
        say(window.findChild<QLabel*>(QStringLiteral("status"))->text());
        window.close();
    });
    QTimer::singleShot(0, &window, [&window] { window.start(); });
}

}  // namespace

std::string SweepArgumentError(const std::optional<std::string>& network,
                               const std::optional<std::string>& bench) {
    try {
        // "ref" is checked against the constants when the sweep starts.
        if (network) sweep::ParseSweepProbes(*network, [] { return 1.0; });
        sweep::ParseTimeBench(bench.value_or(""));
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

int RunSweepWindow(QApplication& app, const std::optional<std::string>& network,
                   const std::optional<std::string>& bench) {
    sweepui::SweepWindowSetup setup;
    setup.network = network;
    setup.bench = bench.value_or("");
    try {
        LoadCalibration(setup.constants);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kalvex: %s\n", e.what());
        return 2;
    }
    sweepui::SweepWindow window(setup);
    const CloseSignals closeSignals([&window](int) { window.close(); });
    window.show();
    ScriptedSweep(window);
    return app.exec();
}

}  // namespace kalvex
