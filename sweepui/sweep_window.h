#pragma once
// The sweep window: impedance against frequency, with its calibration steps, a plot that grows
// as points arrive, a cursor, exports and a model fitted to the curve. The measurement runs on
// a SweepWorker's thread; this window only shows what it hands over. Window thread throughout.

#include <QThread>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fit/fit.h"
#include "plot/impedance_plot.h"
#include "settings/calibration_constants.h"
#include "sweep/correction.h"
#include "sweep/run.h"
#include "sweepui/sweep_worker.h"

class QChart;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTableWidget;

namespace kalvex::sweepui {

class SweepChartView;

struct SweepWindowSetup {
    // The network on the virtual bench's probes; nullopt: the sweeps run through the sound
    // card `device`, chosen as the instrument's window chooses it (empty: the default devices).
    std::optional<std::string> network;
    std::string device;
    std::string bench;
    CalibrationConstants constants;  // CR is the reference, CE the load standard
    std::string calibrationFile = sweep::kCalibrationFile.string();
    double speed = 1.0;  // the virtual bench's pace (SweepJob::speed)
};

class SweepWindow : public QWidget {
    Q_OBJECT
public:
    explicit SweepWindow(SweepWindowSetup setup, QWidget* parent = nullptr);
    ~SweepWindow() override;

    // A sweep of the controls' plan, or a calibration step on its standard. Ignored while one
    // runs.
    void start(std::optional<sweep::Standard> step = std::nullopt);
    // The running sweep stops before its next point; the points measured stay.
    void stop();
    bool running() const { return running_; }
    const std::vector<sweep::PointResult>& points() const { return points_; }

    // The cursor on the measured point nearest `frequency`; false when there is none.
    bool setCursor(double frequency);
    // Writes the points, by the file's extension: .zma, .csv, .png or .svg. Returns the error,
    // empty when written.
    QString exportTo(const QString& file);
    // Fits the fit panel's model to the points and shows the result and its curve.
    void fitCurve();
    // The last fit, until the next sweep.
    const std::optional<fit::FitResult>& fitResult() const { return fit_; }

signals:
    // A sweep or calibration step ended (complete, stopped or failed).
    void sweepFinished();
    // Internal: hands a job to the worker's thread.
    void runJob(const kalvex::sweepui::SweepJob& job);

private:
    QWidget* buildControls();
    QWidget* buildCalibration();
    QWidget* buildExports();
    QWidget* buildFitPanel();
    void onStarted(const QString& correction, int points);
    void onRecorded(int percent);
    // The card's own rate, the default until the user picks one (0: the card did not say).
    void onCardRate(int rate);
    // "the sound card", with the device's name when one was given.
    QString cardText() const;
    void onPoint(const sweep::PointResult& point);
    void onFinished(const SweepOutcome& outcome);
    void showCalibrationState();
    // The points and, once fitted, the model's curve over their range.
    plot::PlotData plotData() const;
    void redraw();
    void setStatus(const QString& text, bool error = false);
    void chooseExport(const QString& suffix, const QString& filter);
    sweep::PlanOptions planOptions() const;

    SweepWindowSetup setup_;
    QThread thread_;
    SweepWorker* worker_ = nullptr;  // lives on thread_, deleted when it finishes
    bool running_ = false;
    bool rateChosen_ = false;  // the user picked a rate: the card's own no longer replaces it
    std::optional<sweep::Standard> step_;  // the calibration step that runs
    std::vector<sweep::PointResult> points_;
    std::string correction_ = "raw (uncalibrated)";
    QString startedText_;  // the running sweep's points and correction
    std::string token_ = "raw";
    std::optional<fit::FitResult> fit_;
    fit::FitOptions fitOptions_;  // of fit_

    QLineEdit* network_ = nullptr;
    QDoubleSpinBox* from_ = nullptr;
    QDoubleSpinBox* to_ = nullptr;
    QSpinBox* count_ = nullptr;
    QDoubleSpinBox* level_ = nullptr;
    QComboBox* rate_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    std::vector<QPushButton*> stepButtons_;
    QLabel* calibrationState_ = nullptr;
    SweepChartView* view_ = nullptr;
    QChart* chart_ = nullptr;  // owned by view_
    QLabel* cursor_ = nullptr;
    QLabel* latest_ = nullptr;
    std::vector<QPushButton*> exportButtons_;
    QComboBox* model_ = nullptr;
    QComboBox* voiceCoil_ = nullptr;
    QRadioButton* reGiven_ = nullptr;
    QDoubleSpinBox* re_ = nullptr;
    QPushButton* fitButton_ = nullptr;
    QTableWidget* fitTable_ = nullptr;
    QLabel* fitSummary_ = nullptr;
    QLabel* fitWarning_ = nullptr;
    QLabel* status_ = nullptr;
};

}  // namespace kalvex::sweepui
