// The module kalvex-cli loads for --plot: Qt started without a display, and the plot written.

#include "cli/plot_module.h"

#include <QApplication>
#include <cstdio>
#include <stdexcept>

#include "plot/impedance_plot.h"

namespace {

// Qt's own warnings (no runtime folder, no session bus) are of no use to a command-line user
// and would break the promise of one line per error; its critical messages still show.
void quietQtMessages(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtCriticalMsg || type == QtFatalMsg) {
        std::fprintf(stderr, "kalvex-cli: %s\n", text.toLocal8Bit().constData());
    }
}

// The application Qt Charts needs, made once: the offscreen platform unless the user chose
// one.
void startQt() {
    if (QCoreApplication::instance()) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(quietQtMessages);
    static int argc = 1;
    static char name[] = "kalvex-cli";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives to the end of the process
}

}  // namespace

extern "C" void kalvex_cli_write_plot(const kalvex::plot::PlotData& data, const std::string& path,
                                      std::string& error) {
    // Checked against the loader's type: a change of either is a compile error here.
    [[maybe_unused]] constexpr kalvex::cli::PlotWriter kChecked = &kalvex_cli_write_plot;
    error.clear();
    try {
        startQt();
        kalvex::plot::WriteImpedancePlot(data, path);
    } catch (const std::exception& e) {
        error = e.what();
    }
}
