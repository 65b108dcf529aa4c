// kalvex: the instrument window on the default sound card, or with --virtual on the
// virtual bench together with a small window for moving the virtual probes; with --sweep the
// impedance sweep's window instead.

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QRadioButton>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/close_signals.h"
#include "app/sweep_run.h"
#include "app/unit1.h"
#include "app/virtual_probes.h"
#include "audio/portaudio_service.h"
#include "audio/virtual_service.h"
#include "settings/calibration_constants.h"
#include "ui/form_builder.h"
#include "ui/virtual_bench_window.h"

namespace kalvex {
namespace {

constexpr const char* kUsage =
    "usage: kalvex [--virtual COMPONENT [--bench TEXT]] | --sweep [--virtual NETWORK [--bench "
    "TEXT]] | --help | --version\n";

struct Arguments {
    std::optional<std::string> component;  // --virtual
    std::optional<std::string> bench;      // --bench
    bool sweep = false;                    // --sweep: the component is a sweep's network
};

// The arguments, or the one line that says what is wrong with them.
struct Parsed {
    Arguments args;
    std::string error;
};

Parsed Parse(int argc, char** argv) {
    Parsed p;
    Arguments& args = p.args;
    for (int i = 1; i < argc && p.error.empty(); ++i) {
        const std::string arg = argv[i];
        if (arg == "--sweep") {
            if (args.sweep) p.error = "--sweep given twice";
            args.sweep = true;
            continue;
        }
        std::optional<std::string>* value = arg == "--virtual" ? &args.component
                                            : arg == "--bench" ? &args.bench
                                                               : nullptr;
        if (value == nullptr) {
            p.error = (arg.starts_with("-") ? "unknown option " : "unexpected argument ") + arg;
        } else if (*value) {
            p.error = arg + " given twice";
        } else if (i + 1 >= argc) {
            p.error = arg + (value != &args.component ? " needs a TEXT"
                             : args.sweep             ? " needs a NETWORK"
                                                      : " needs a COMPONENT");
        } else {
            *value = argv[++i];
        }
    }
    if (p.error.empty() && args.bench && !args.component) p.error = "--bench needs --virtual";
    return p;
}

bool HaveDisplay() {
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
           !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

long ResidentKilobytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toLong();
    }
    return -1;
}

// KALVEX_SCREENSHOT=FILE: saves the window after its third pass and quits, and tells on
// standard error when the first reading of the component (the pass after the pre-fill
// block) was shown, what Panel1 read and how much memory was resident then. For the
// documentation and the tests that time the start-up.
std::function<void()> ScreenshotHook(TForm1*& form) {
    const QString file = qEnvironmentVariable("KALVEX_SCREENSHOT");
    if (file.isEmpty()) return {};
    return [&form, file, passes = 0]() mutable {
        ++passes;
        if (passes == 2) {
            const QString reading = Control<QLabel>(form, QStringLiteral("Panel1"))->text();
            std::fprintf(stderr, "first reading at %.3f s since the epoch: %s, resident %ld kB\n",
                         QDateTime::currentMSecsSinceEpoch() / 1000.0, qPrintable(reading),
                         ResidentKilobytes());
        }
        if (passes == 3) {
            QTimer::singleShot(0, form, [form, file] {
                form->grab().save(file);
                form->close();
            });
        }
    };
}

// KALVEX_SCREENSHOT_MODE=R, L, C or Ref.: the mode to show in the screenshot.
void SelectScreenshotMode(TForm1& form) {
    const QStringList modes = {"R", "L", "C", "Ref."};
    const int index = modes.indexOf(qEnvironmentVariable("KALVEX_SCREENSHOT_MODE"));
    if (index < 0) return;
    Control<QRadioButton>(&form, QStringLiteral("RadioButton%1").arg(index + 1))->setChecked(true);
}

int Run(QApplication& app, const Arguments& args) {
    std::unique_ptr<WaveService> service;
    VirtualService* virtualService = nullptr;
    if (args.component) {
        try {
            const BenchParams params = args.bench ? ParseBench(*args.bench) : BenchParams{};
            // "ref" is the standard resistor of the constants the window is about to read.
            const Component component = ParseProbes(*args.component, [] {
                CalibrationConstants constants;
                LoadCalibration(constants);
                return constants.CE.re;
            });
            auto bench = std::make_unique<VirtualService>(params, component);
            virtualService = bench.get();
            service = std::move(bench);
        } catch (const std::invalid_argument& e) {
            std::fprintf(stderr, "kalvex: %s\n%s", e.what(), kUsage);
            return 2;
        } catch (const std::exception& e) {
            // Values that parse but are too large or too small for the bench's circuit.
            std::fprintf(stderr, "kalvex: the virtual bench cannot simulate this circuit (%s)\n%s",
                         e.what(), kUsage);
            return 2;
        }
    } else {
        service = std::make_unique<PortAudioService>();
    }

    ModalMessageBoxes boxes;
    TForm1* formPointer = nullptr;
    // Ctrl-C, SIGTERM and SIGHUP close the window the way its close button does. One may
    // arrive while the start-up's message box waits, before there is a window to close.
    bool closeRequested = false;
    const CloseSignals closeSignals([&](int) {
        closeRequested = true;
        CloseFromOutside(formPointer);
    });
    std::unique_ptr<TForm1> form;
    try {
        form = std::make_unique<TForm1>(FormServices{
            .service = *service, .messages = boxes, .afterPass = ScreenshotHook(formPointer)});
    } catch (const std::exception& e) {
        if (!closeRequested) boxes.show(MessageKind::Error, QString::fromStdString(e.what()));
        return 0;
    }
    if (closeRequested) {
        form->close();
        return 0;
    }
    formPointer = form.get();
    SelectScreenshotMode(*form);
    boxes.setParent(form.get());
    CentreOnScreen(form.get());
    form->show();

    std::unique_ptr<VirtualBenchWindow> benchWindow;
    if (virtualService) {
        const double standard = form->state().constants.CE.re;
        benchWindow = std::make_unique<VirtualBenchWindow>(
            QStringLiteral("%1 ohm").arg(standard), QString::fromStdString(*args.component),
            VirtualProbes(*virtualService, standard));
        // The instrument's window alone decides when the program ends; the quit that follows
        // closes this one too (see VirtualBenchWindow::closeEvent).
        benchWindow->setAttribute(Qt::WA_QuitOnClose, false);
        benchWindow->move(form->frameGeometry().topRight() + QPoint(16, 0));
        benchWindow->show();
    }
    const int result = app.exec();
    benchWindow.reset();
    form.reset();
    return result;
}

}  // namespace
}  // namespace kalvex

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("kalvex " KALVEX_VERSION);
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kalvex::kUsage, stdout);
        std::fputs(
            "Measures R, L, C and ESR with the sound card, two probes and a reference resistor.\n"
            "  --virtual COMPONENT  run on the virtual bench instead of the sound card, with the\n"
            "                       probes on COMPONENT: short, open, ref (the standard\n"
            "                       resistor, CE_real), or R=, ESR=, L=, C= in series, e.g.\n"
            "                       R=1k, C=4.7uF,ESR=0.3ohm, L=4.7mH,R=1.2; multipliers\n"
            "                       p n u m k M G (m milli, M or Meg mega), 4k7 for 4.7k;\n"
            "                       unit words F, H, ohm or \xCE\xA9 may follow\n"
            "  --bench TEXT         the virtual bench's circuit, e.g. rref=100,noise=-96\n"
            "  --sweep              the impedance sweep's window instead: impedance against\n"
            "                       frequency, its open/short/load calibration, a plot with a\n"
            "                       cursor, export to ZMA, CSV, PNG and SVG, and models fitted\n"
            "                       to the curve; through the default sound card, as the\n"
            "                       instrument's window, or with --virtual NETWORK on the\n"
            "                       sweep's virtual bench, NETWORK as kalvex-cli sweep --virtual\n"
            "                       takes it: parts R= ESR= L= ESL= C= in series by + and in\n"
            "                       parallel by |, brackets, short, open,\n"
            "                       speaker(re=,le=,fs=,qms=,qes=), or ref alone (the standard\n"
            "                       resistor, CE_real); --bench then takes the sweep bench's\n"
            "                       keys too\n"
            "  --version            print the version and exit\n"
            "Ctrl-C, SIGTERM and SIGHUP close the window like its close button (status 0).\n",
            stdout);
        return 0;
    }
    const auto parsed = kalvex::Parse(argc, argv);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "kalvex: %s\n%s", parsed.error.c_str(), kalvex::kUsage);
        return 2;
    }
    const kalvex::Arguments& args = parsed.args;
    if (args.sweep) {
        const std::string error = kalvex::SweepArgumentError(args.component, args.bench);
        if (!error.empty()) {
            std::fprintf(stderr, "kalvex: %s\n%s", error.c_str(), kalvex::kUsage);
            return 2;
        }
    }
    if (!kalvex::HaveDisplay()) {
        std::fputs(
            "kalvex needs a display: run it from a desktop session, or under a virtual one:\n"
            "  xvfb-run -a kalvex [--virtual COMPONENT]\n",
            stderr);
        return 1;
    }
    QApplication app(argc, argv);
    // Lets the desktop match the window to its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(KALVEX_APP_ID));
    if (args.sweep) {
        QGuiApplication::setDesktopFileName(QStringLiteral(KALVEX_APP_ID ".Sweep"));
        return kalvex::RunSweepWindow(app, args.component, args.bench);
    }
    return kalvex::Run(app, args);
}
