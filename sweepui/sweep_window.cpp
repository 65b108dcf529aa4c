/*
 * Builds the sweep window and drives sweeps from it. The constructor lays out the controls,
 * calibration buttons, chart, readouts, exports and fit panel, then moves a SweepWorker to its own
 * thread and connects its signals back through queued connections. start packs the controls into a
 * SweepJob and emits runJob; the worker answers with started, recorded, one pointMeasured per
 * point and finished, which update the status, points_ and the chart. points_ feeds the plot,
 * cursor, exports and fit alike, and running_ refuses a second start until onFinished clears it.
 */
#include "sweepui/sweep_window.h"

#include <QAbstractSeries>
#include <QButtonGroup>
#include <QChart>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cmath>

#include "core/shortest_text.h"
#include "plot/impedance_plot.h"
#include "sweep/export.h"
#include "sweep/session.h"
#include "sweepui/readout.h"
#include "sweepui/sweep_chart_view.h"

namespace kalvex::sweepui {

namespace {

// Samples of the fitted model's curve, evenly spaced in log frequency between the first and last
// measured points.
constexpr int kModelCurvePoints = 200;

QString q(const std::string& s) { return QString::fromStdString(s); }

// The points measured, as the fit takes them.
std::vector<fit::CurvePoint> curveOf(const std::vector<sweep::PointResult>& points) {
    std::vector<fit::CurvePoint> curve;
    for (const sweep::PointResult& p : points) {
        // Points with an error are left out; uR and uX go with each point as its uncertainties.
        if (!p.error) curve.push_back({p.frequency, {p.z.re, p.z.im}, p.uR, p.uX});
    }
    return curve;
}

QPushButton* button(const QString& text, const QString& name) {
    auto* b = new QPushButton(text);
    b->setObjectName(name);
    return b;
}

// The range is set before the value, so a value such as 20000 is not clamped to the spin box's
// default range.
QDoubleSpinBox* spinBox(double lowest, double highest, double value, const char* suffix) {
    auto* s = new QDoubleSpinBox;
    s->setRange(lowest, highest);
    s->setDecimals(1);
    s->setSuffix(QString::fromUtf8(suffix));
    s->setValue(value);
    return s;
}

}  // namespace

SweepWindow::SweepWindow(SweepWindowSetup setup, QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)) {
    // Registered so these types can be carried through the queued connections to and from the
    // worker's thread.
    qRegisterMetaType<SweepJob>();
    qRegisterMetaType<SweepOutcome>();
    qRegisterMetaType<sweep::PointResult>();
    setWindowTitle(QStringLiteral("Kalvex Impedance Sweep"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(buildControls());
    layout->addWidget(buildCalibration());
    view_ = new SweepChartView;
    view_->setObjectName(QStringLiteral("plot"));
    view_->setRenderHint(QPainter::Antialiasing);
    // Mouse tracking delivers move events with no button held, so the cursor reading follows the
    // mouse.
    view_->setMouseTracking(true);
    view_->setMinimumSize(640, 360);
    // The view takes ownership of the chart in setChart, hence the release.
    chart_ = plot::MakeImpedanceChart({}).release();
    view_->setChart(chart_);
    layout->addWidget(view_, 1);
    cursor_ = new QLabel(QStringLiteral("Cursor: point at the plot"));
    cursor_->setObjectName(QStringLiteral("cursor"));
    latest_ = new QLabel(QStringLiteral("Latest point: none yet"));
    latest_->setObjectName(QStringLiteral("latest"));
    for (QLabel* l : {cursor_, latest_}) l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(cursor_);
    layout->addWidget(latest_);
    layout->addWidget(buildExports());
    layout->addWidget(buildFitPanel());
    status_ = new QLabel;
    status_->setObjectName(QStringLiteral("status"));
    status_->setWordWrap(true);
    layout->addWidget(status_);

    connect(view_, &SweepChartView::pointed, this, &SweepWindow::setCursor);

    // The worker has no parent, as moveToThread requires.
    worker_ = new SweepWorker;
    worker_->moveToThread(&thread_);
    // The worker is deleted on its own thread once the thread's loop ends in the destructor.
    connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    // Queued, so run executes on the worker's thread and the window's thread stays free.
    connect(this, &SweepWindow::runJob, worker_, &SweepWorker::run, Qt::QueuedConnection);
    connect(worker_, &SweepWorker::started, this, &SweepWindow::onStarted, Qt::QueuedConnection);
    connect(worker_, &SweepWorker::recorded, this, &SweepWindow::onRecorded, Qt::QueuedConnection);
    connect(worker_, &SweepWorker::pointMeasured, this, &SweepWindow::onPoint,
            Qt::QueuedConnection);
    connect(worker_, &SweepWorker::finished, this, &SweepWindow::onFinished, Qt::QueuedConnection);
    connect(worker_, &SweepWorker::cardRate, this, &SweepWindow::onCardRate, Qt::QueuedConnection);
    // Started only after all connections exist, so no signal from the worker is missed.
    thread_.start();

    if (!setup_.network) {
        // The card's own rate becomes the default; asked on the worker's thread, as opening
        // the card can take a while, and before any sweep, which queues behind it.
        QMetaObject::invokeMethod(
            worker_, [w = worker_, device = setup_.device] { w->askCardRate(device); },
            Qt::QueuedConnection);
        setStatus(QStringLiteral("Ready: %1.").arg(cardText()));
    } else {
        setStatus(
            QStringLiteral("Ready: the virtual bench, probes on %1.").arg(q(*setup_.network)));
    }
    // Shows from the start what the first sweep will read.
    showCalibrationState();
}

void SweepWindow::onCardRate(int rate) {
    const int index = rate_->findData(rate);
    // The card's rate is taken only if the list has it, the user has not picked a rate and no
    // sweep is running; e.g. 88200 is not listed and is ignored.
    if (index < 0 || rateChosen_ || running_) return;
    rate_->setCurrentIndex(index);
}

SweepWindow::~SweepWindow() {
    // Stop first so a running sweep ends; quitting then lets the thread finish, and wait blocks
    // until it has.
    worker_->requestStop();
    thread_.quit();
    thread_.wait();
}

QWidget* SweepWindow::buildControls() {
    auto* box = new QGroupBox(QStringLiteral("Sweep"));
    auto* grid = new QGridLayout(box);
    int column = 0;
    // Each call puts a label and its widget side by side on row 0, two columns at a time.
    auto add = [&](const QString& label, QWidget* w, const QString& name) {
        w->setObjectName(name);
        grid->addWidget(new QLabel(label), 0, column++, Qt::AlignRight);
        grid->addWidget(w, 0, column++);
    };
    network_ = new QLineEdit(q(setup_.network.value_or("")));
    // Editable only on the virtual bench; a card sweep measures what is on the real probes.
    network_->setEnabled(setup_.network.has_value());
    network_->setToolTip(
        QStringLiteral("The network on the virtual probes, e.g. R=1k, C=4.7u+ESR=0.3+ESL=20n or "
                       "speaker(re=6.2,le=0.5m,fs=45,qms=4,qes=0.5)"));
    network_->setObjectName(QStringLiteral("network"));
    grid->addWidget(new QLabel(QStringLiteral("Virtual probes on")), 1, 0, Qt::AlignRight);
    grid->addWidget(network_, 1, 1, 1, 9);

    // The highest frequency any rate takes: 0.45 x 96000 Hz.
    constexpr double kTop = sweep::kMaxFrequencyFraction * 96000.0;
    from_ = spinBox(sweep::kMinFrequency, kTop, 20.0, " Hz");
    add(QStringLiteral("From"), from_, QStringLiteral("from"));
    to_ = spinBox(sweep::kMinFrequency, kTop, 20000.0, " Hz");
    add(QStringLiteral("to"), to_, QStringLiteral("to"));
    count_ = new QSpinBox;
    count_->setRange(1, sweep::kMaxPoints);
    count_->setValue(50);
    add(QStringLiteral("Points"), count_, QStringLiteral("points"));
    level_ = spinBox(-60.0, 0.0, -6.0, " dBFS");
    add(QStringLiteral("Level"), level_, QStringLiteral("level"));
    rate_ = new QComboBox;
    // Each item's data is the rate in Hz, read by planOptions and searched by onCardRate.
    for (int r : {44100, 48000, 96000}) rate_->addItem(QStringLiteral("%1 Hz").arg(r), r);
    // Index 1 is 48000 Hz, the default until the card's rate arrives.
    rate_->setCurrentIndex(1);
    add(QStringLiteral("Rate"), rate_, QStringLiteral("rate"));
    startButton_ = button(QStringLiteral("Start"), QStringLiteral("start"));
    stopButton_ = button(QStringLiteral("Stop"), QStringLiteral("stop"));
    stopButton_->setEnabled(false);
    grid->addWidget(startButton_, 0, column++);
    grid->addWidget(stopButton_, 0, column++);
    connect(startButton_, &QPushButton::clicked, this, [this] { start(); });
    connect(stopButton_, &QPushButton::clicked, this, &SweepWindow::stop);
    // The calibration text depends on the plan, so every plan control refreshes it.
    for (QDoubleSpinBox* s : {from_, to_, level_}) {
        connect(s, &QDoubleSpinBox::valueChanged, this, &SweepWindow::showCalibrationState);
    }
    connect(count_, &QSpinBox::valueChanged, this, &SweepWindow::showCalibrationState);
    connect(rate_, &QComboBox::currentIndexChanged, this, &SweepWindow::showCalibrationState);
    // activated comes only from the user, so onCardRate's setCurrentIndex does not set
    // rateChosen_.
    connect(rate_, &QComboBox::activated, this, [this] { rateChosen_ = true; });
    return box;
}

QWidget* SweepWindow::buildCalibration() {
    auto* box = new QGroupBox(QStringLiteral("Calibration (the same plan for all three steps)"));
    auto* grid = new QGridLayout(box);
    // The load standard's value shown is the real part of CE, the same value start puts into the
    // load network.
    const QString standard = QStringLiteral("%1 \u03a9").arg(setup_.constants.CE.re);
    const struct {
        sweep::Standard step;
        const char* text;
        const char* name;
        QString needs;
    } kSteps[] = {
        {sweep::Standard::Short, "Short", "calShort", QStringLiteral("the probes shorted")},
        {sweep::Standard::Open, "Open", "calOpen", QStringLiteral("the probes open")},
        {sweep::Standard::Load, "Load", "calLoad",
         QStringLiteral("the standard resistor on the probes: CE_real = %1 in ./Kalvex.ini")
             .arg(standard)},
    };
    int row = 0;
    for (const auto& s : kSteps) {
        QPushButton* b = button(QString::fromLatin1(s.text), QString::fromLatin1(s.name));
        const sweep::Standard step = s.step;
        // The step is captured by value, so each button starts its own calibration sweep.
        connect(b, &QPushButton::clicked, this, [this, step] { start(step); });
        stepButtons_.push_back(b);
        grid->addWidget(b, row, 0);
        auto* needs =
            new QLabel(QStringLiteral("Needs %1%2")
                           .arg(s.needs, setup_.network ? QStringLiteral(" (the virtual probes "
                                                                         "are put on it)")
                                                        : QString()));
        // E.g. "calShortNeeds".
        needs->setObjectName(QStringLiteral("%1Needs").arg(QString::fromLatin1(s.name)));
        grid->addWidget(needs, row++, 1);
    }
    calibrationState_ = new QLabel;
    calibrationState_->setObjectName(QStringLiteral("calibrationState"));
    calibrationState_->setWordWrap(true);
    grid->addWidget(calibrationState_, row, 0, 1, 2);
    return box;
}

QWidget* SweepWindow::buildExports() {
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(new QLabel(QStringLiteral("Export")));
    const struct {
        const char* suffix;
        const char* filter;
    } kKinds[] = {{"zma", "ZMA (*.zma)"},
                  {"csv", "CSV (*.csv)"},
                  {"png", "PNG picture (*.png)"},
                  {"svg", "SVG picture (*.svg)"}};
    for (const auto& k : kKinds) {
        const QString suffix = QString::fromLatin1(k.suffix);
        // Named e.g. "exportZMA"; the label ends with an ellipsis.
        QPushButton* b = button(suffix.toUpper() + QStringLiteral("\u2026"),
                                QStringLiteral("export") + suffix.toUpper());
        // Disabled until a sweep finishes with at least one point.
        b->setEnabled(false);
        const QString filter = QString::fromLatin1(k.filter);
        connect(b, &QPushButton::clicked, this,
                [this, suffix, filter] { chooseExport(suffix, filter); });
        exportButtons_.push_back(b);
        h->addWidget(b);
    }
    h->addStretch(1);
    return row;
}

QWidget* SweepWindow::buildFitPanel() {
    auto* box = new QGroupBox(QStringLiteral("Model fitted to the curve"));
    auto* v = new QVBoxLayout(box);
    auto* row = new QHBoxLayout;
    model_ = new QComboBox;
    model_->setObjectName(QStringLiteral("fitModel"));
    // Each item carries its ModelKind as an int, cast back in fitCurve.
    model_->addItem(QStringLiteral("Loudspeaker"), static_cast<int>(fit::ModelKind::Speaker));
    model_->addItem(QStringLiteral("Capacitor"), static_cast<int>(fit::ModelKind::Capacitor));
    model_->addItem(QStringLiteral("Inductor"), static_cast<int>(fit::ModelKind::Inductor));
    model_->addItem(QStringLiteral("Resistor"), static_cast<int>(fit::ModelKind::Resistor));
    voiceCoil_ = new QComboBox;
    voiceCoil_->setObjectName(QStringLiteral("voiceCoil"));
    voiceCoil_->addItem(QStringLiteral("voice coil Le"), static_cast<int>(fit::VoiceCoil::Plain));
    voiceCoil_->addItem(QStringLiteral("lossy voice coil Le + L2\u2225R2"),
                        static_cast<int>(fit::VoiceCoil::L2R2));
    auto* reFitted = new QRadioButton(QStringLiteral("Re fitted"));
    reFitted->setObjectName(QStringLiteral("reFitted"));
    reFitted->setChecked(true);
    reGiven_ = new QRadioButton(QStringLiteral("Re given (multimeter)"));
    reGiven_->setObjectName(QStringLiteral("reGiven"));
    auto* group = new QButtonGroup(box);
    group->addButton(reFitted);
    group->addButton(reGiven_);
    re_ = new QDoubleSpinBox;
    re_->setObjectName(QStringLiteral("re"));
    re_->setRange(0.01, 1e6);
    re_->setDecimals(3);
    re_->setSuffix(QStringLiteral(" \u03a9"));
    re_->setValue(6.0);
    fitButton_ = button(QStringLiteral("Fit"), QStringLiteral("fit"));
    fitButton_->setEnabled(false);
    connect(fitButton_, &QPushButton::clicked, this, &SweepWindow::fitCurve);
    // Voice coil and Re choices apply to the loudspeaker model only; connected to index changes,
    // and the first item is the loudspeaker, so all start enabled.
    auto speakerOnly = [this, reFitted] {
        const bool speaker =
            model_->currentData().toInt() == static_cast<int>(fit::ModelKind::Speaker);
        for (QWidget* w : std::initializer_list<QWidget*>{voiceCoil_, reFitted, reGiven_, re_}) {
            w->setEnabled(speaker);
        }
    };
    connect(model_, &QComboBox::currentIndexChanged, this, speakerOnly);
    for (QWidget* w :
         std::initializer_list<QWidget*>{model_, voiceCoil_, reFitted, reGiven_, re_, fitButton_}) {
        row->addWidget(w);
    }
    row->addStretch(1);
    v->addLayout(row);
    fitTable_ = new QTableWidget(0, 4);
    fitTable_->setObjectName(QStringLiteral("fitTable"));
    fitTable_->setHorizontalHeaderLabels({QStringLiteral("Parameter"), QStringLiteral("Value"),
                                          QStringLiteral("Standard uncertainty"),
                                          QStringLiteral("Source")});
    fitTable_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    fitTable_->verticalHeader()->setVisible(false);
    fitTable_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    fitTable_->setMinimumHeight(160);
    v->addWidget(fitTable_);
    fitSummary_ = new QLabel;
    fitSummary_->setObjectName(QStringLiteral("fitSummary"));
    fitWarning_ = new QLabel;
    fitWarning_->setObjectName(QStringLiteral("fitWarning"));
    fitWarning_->setWordWrap(true);
    fitWarning_->setStyleSheet(QStringLiteral("color: #b00000"));
    v->addWidget(fitSummary_);
    v->addWidget(fitWarning_);
    return box;
}

sweep::PlanOptions SweepWindow::planOptions() const {
    sweep::PlanOptions o;
    o.from = from_->value();
    o.to = to_->value();
    o.points = count_->value();
    // The rate comes from the item's data, not its text.
    o.rate = rate_->currentData().toInt();
    o.levelDbfs = level_->value();
    return o;
}

void SweepWindow::showCalibrationState() {
    QString text;
    // Any exception, from MakePlan or from reading the calibration, becomes the label's text
    // instead of leaving the slot.
    try {
        const sweep::CorrectionState s = sweep::PrepareCorrection(
            sweep::MakePlan(planOptions()), std::nullopt, setup_.calibrationFile);
        text = QStringLiteral("Calibration: the next sweep reads %1").arg(q(s.text));
    } catch (const std::exception& e) {
        text = QStringLiteral("Calibration: %1").arg(q(e.what()));
    }
    calibrationState_->setText(text);
}

void SweepWindow::start(std::optional<sweep::Standard> step) {
    // A second start, from any button, is ignored until onFinished.
    if (running_) return;
    SweepJob job;
    job.plan = planOptions();
    job.card = !setup_.network;
    job.device = setup_.device;
    job.bench = setup_.bench;
    job.calibrate = step;
    job.referenceOhms = setup_.constants.CR.re;
    job.load = setup_.constants.CE;
    job.calibrationFile = setup_.calibrationFile;
    job.speed = setup_.speed;
    // An ordinary sweep uses the typed network; the load step puts a resistor of CE's real part on
    // the virtual probes, e.g. "R=8.2", and open and short use the standard's name.
    if (!step) {
        job.network = network_->text().toStdString();
    } else if (*step == sweep::Standard::Load) {
        job.network = "R=" + ShortestText(setup_.constants.CE.re);
    } else {
        job.network = sweep::StandardName(*step);
    }
    // Set before the job is sent, together with the disabled buttons, so nothing can start another
    // sweep meanwhile.
    running_ = true;
    step_ = step;
    // Earlier points and fit are dropped, so the chart is redrawn empty and the new sweep's points
    // start from nothing.
    points_.clear();
    fit_.reset();
    fitTable_->setRowCount(0);
    fitSummary_->clear();
    fitWarning_->clear();
    redraw();
    startButton_->setEnabled(false);
    for (QPushButton* b : stepButtons_) b->setEnabled(false);
    for (QPushButton* b : exportButtons_) b->setEnabled(false);
    fitButton_->setEnabled(false);
    stopButton_->setEnabled(true);
    latest_->setText(QStringLiteral("Latest point: none yet"));
    const QString on = job.card ? QStringLiteral("through %1").arg(cardText())
                                : QStringLiteral("on %1").arg(q(job.network));
    setStatus(step ? QStringLiteral("Calibrating %1 %2\u2026")
                         .arg(QString::fromLatin1(sweep::StandardName(*step)), on)
                   : QStringLiteral("Sweeping %1\u2026").arg(on));
    // Clears an earlier stop request so it does not end this sweep at once.
    worker_->clearStop();
    emit runJob(job);
}

void SweepWindow::stop() {
    // Only asks the worker to stop; the buttons and state come back in onFinished.
    if (running_) worker_->requestStop();
}

void SweepWindow::onStarted(const QString& correction, int points) {
    // Kept for the plot's title and the ZMA export.
    correction_ = correction.toStdString();
    // Kept so each recording progress message can repeat it.
    startedText_ = QStringLiteral("%1 points, %2").arg(points).arg(correction);
    setStatus(startedText_ + QStringLiteral("\u2026"));
}

void SweepWindow::onRecorded(int percent) {
    setStatus(QStringLiteral("%1: recording through %2, %3 %")
                  .arg(startedText_, cardText())
                  .arg(percent));
}

QString SweepWindow::cardText() const {
    return setup_.device.empty() ? QStringLiteral("the sound card")
                                 : QStringLiteral("the sound card \"%1\"").arg(q(setup_.device));
}

void SweepWindow::onPoint(const sweep::PointResult& point) {
    // Each point is appended and the whole chart redrawn, so the curve grows as the sweep runs.
    points_.push_back(point);
    latest_->setText(QStringLiteral("Latest point: %1").arg(q(CursorText(point))));
    redraw();
}

void SweepWindow::onFinished(const SweepOutcome& outcome) {
    running_ = false;
    // Empty values in the outcome keep what onStarted or an earlier sweep set.
    if (!outcome.correction.empty()) correction_ = outcome.correction;
    if (!outcome.token.empty()) token_ = outcome.token;
    startButton_->setEnabled(true);
    for (QPushButton* b : stepButtons_) b->setEnabled(true);
    stopButton_->setEnabled(false);
    const bool any = !points_.empty();
    for (QPushButton* b : exportButtons_) b->setEnabled(any);
    // Fitting is offered only after an ordinary sweep, not a calibration step.
    fitButton_->setEnabled(any && !step_);
    QString text = QStringLiteral("%1 of %2 points, %3")
                       .arg(points_.size())
                       .arg(outcome.plan.points.size())
                       .arg(q(correction_));
    if (outcome.stopped) text += QStringLiteral("; stopped");
    if (!outcome.message.empty()) {
        // An error with no points replaces the count text; otherwise the message follows it.
        text = outcome.error && points_.empty() ? q(outcome.message)
                                                : text + "; " + q(outcome.message);
    }
    setStatus(text, outcome.error);
    // A calibration step may have changed the file, so the next sweep's reading is shown again.
    showCalibrationState();
    emit sweepFinished();
}

plot::PlotData SweepWindow::plotData() const {
    plot::PlotData data;
    data.title = "Impedance, " + correction_;
    for (const sweep::PointResult& p : points_) {
        if (!p.error) data.measured.push_back({p.frequency, {p.z.re, p.z.im}});
    }
    // The model curve needs a fit and at least two measured points to span.
    if (!fit_ || data.measured.size() < 2) return data;
    // From 20 Hz to 20000 Hz, i = 0 gives 20 Hz and i = 199 gives 20000 Hz, with equal ratios
    // between.
    const double lo = std::log(data.measured.front().frequency);
    const double hi = std::log(data.measured.back().frequency);
    for (int i = 0; i < kModelCurvePoints; ++i) {
        const double f = std::exp(lo + (hi - lo) * i / (kModelCurvePoints - 1));
        data.model.push_back({f, fit::FittedImpedance(fitOptions_, *fit_, f)});
    }
    return data;
}

void SweepWindow::redraw() { plot::SetImpedanceData(*chart_, plotData()); }

bool SweepWindow::setCursor(double frequency) {
    const auto i = NearestPoint(points_, frequency);
    // With no measured point the cursor keeps its previous text.
    if (!i) return false;
    cursor_->setText(QStringLiteral("Cursor: %1").arg(q(CursorText(points_[*i]))));
    return true;
}

// Returns an empty string on success, otherwise the error text; the suffix is matched in any case.
QString SweepWindow::exportTo(const QString& file) {
    const QString suffix = QFileInfo(file).suffix().toLower();
    const std::string path = file.toStdString();
    try {
        if (suffix == QLatin1String("zma")) {
            sweep::WriteZma(path, points_, correction_);
        } else if (suffix == QLatin1String("csv")) {
            sweep::WriteCsv(path, points_, token_);
        } else if (suffix == QLatin1String("png") || suffix == QLatin1String("svg")) {
            // Pictures are drawn from plotData, so they include the fitted model's curve when
            // there is one.
            plot::WriteImpedancePlot(plotData(), path);
        } else {
            return QStringLiteral("%1: not .zma, .csv, .png or .svg").arg(file);
        }
    } catch (const std::exception& e) {
        return q(e.what());
    }
    return {};
}

void SweepWindow::chooseExport(const QString& suffix, const QString& filter) {
    QString file = QFileDialog::getSaveFileName(this, QStringLiteral("Export the sweep"),
                                                QStringLiteral("sweep.") + suffix, filter);
    if (file.isEmpty()) return;
    // A name typed without a suffix gets the chosen kind's suffix.
    if (QFileInfo(file).suffix().isEmpty()) file += "." + suffix;
    const QString error = exportTo(file);
    setStatus(error.isEmpty() ? QStringLiteral("Written: %1").arg(file) : error, !error.isEmpty());
}

void SweepWindow::fitCurve() {
    fit::FitOptions options;
    options.model = static_cast<fit::ModelKind>(model_->currentData().toInt());
    const bool speaker = options.model == fit::ModelKind::Speaker;
    if (speaker) {
        options.voiceCoil = static_cast<fit::VoiceCoil>(voiceCoil_->currentData().toInt());
        // Re is held at the spin box's value rather than fitted.
        if (reGiven_->isChecked()) options.fixed.emplace_back("Re", re_->value());
    }
    // Cleared before fitting, so a failed fit leaves an empty table.
    fitTable_->setRowCount(0);
    fitSummary_->clear();
    fitWarning_->clear();
    try {
        fit_ = fit::Fit(curveOf(points_), options);
        // Stored only on success, so fitOptions_ always matches fit_ when plotData evaluates the
        // model.
        fitOptions_ = options;
    } catch (const fit::FitError& e) {
        // Dropping the fit removes its curve at the redraw.
        fit_.reset();
        fitWarning_->setText(QStringLiteral("The fit failed: %1").arg(q(e.what())));
        redraw();
        return;
    }
    auto addRow = [this](const fit::FitValue& v, const QString& source) {
        const int r = fitTable_->rowCount();
        fitTable_->insertRow(r);
        fitTable_->setItem(r, 0, new QTableWidgetItem(q(v.name)));
        fitTable_->setItem(r, 1, new QTableWidgetItem(q(Engineering(v.value, v.unit))));
        fitTable_->setItem(
            r, 2,
            new QTableWidgetItem(
                v.uncertainty
                    ? QStringLiteral("\u00b1 %1").arg(q(Engineering(*v.uncertainty, v.unit, 2)))
                    : QString()));
        fitTable_->setItem(r, 3, new QTableWidgetItem(source));
    };
    for (const fit::FitValue& v : fit_->parameters) {
        // Not fixed reads "fitted"; Re held by the user reads "given"; any other fixed value reads
        // "fixed".
        addRow(v, !v.fixed                                             ? QStringLiteral("fitted")
                  : speaker && v.name == "Re" && reGiven_->isChecked() ? QStringLiteral("given")
                                                                       : QStringLiteral("fixed"));
    }
    for (const fit::FitValue& v : fit_->derived) addRow(v, QStringLiteral("derived"));
    QString summary = QStringLiteral("%1, %2 points, RMS residual %3 %")
                          .arg(q(fit_->model))
                          .arg(fit_->points)
                          .arg(fit_->rmsResidualPercent, 0, 'g', 4);
    if (fit_->weightedByUncertainty) {
        summary += QStringLiteral(" (%1 times the points' uncertainty)")
                       .arg(fit_->residualRatio, 0, 'g', 3);
    }
    if (fit_->alternativeRmsPercent) {
        summary += QStringLiteral("; the other resistor model: %1 %")
                       .arg(*fit_->alternativeRmsPercent, 0, 'g', 4);
    }
    fitSummary_->setText(summary);
    if (fit_->warning) fitWarning_->setText(QStringLiteral("Warning: %1").arg(q(*fit_->warning)));
    redraw();
}

void SweepWindow::setStatus(const QString& text, bool error) {
    status_->setText(text);
    // An empty style sheet returns the label to its normal colour.
    status_->setStyleSheet(error ? QStringLiteral("color: #b00000") : QString());
}

}  // namespace kalvex::sweepui
