#pragma once
// Unit1: the main window TForm1 with its start-up, measurement loop, shutdown and event
// handlers. The window only shows what the measurement path computed: each pass hands back
// its results step by step and the window applies them to its controls in that order.

#include <QString>
#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "audio/engine.h"
#include "measure/measurement.h"
#include "settings/calibration_constants.h"
#include "ui/message_sink.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

namespace kalvex {

class ImageCanvas;

// What the window is built on. The program passes the sound card (or the virtual bench)
// and message boxes; tests pass their own service, a recorder and counters.
struct FormServices {
    WaveService& service;
    UserMessageSink& messages;
    std::function<int64_t()> counterFrequency = CounterFrequency;
    std::function<int64_t()> counterNow = CounterNow;
    std::filesystem::path settingsFile = kSettingsFile;
    // Runs just before the audio engine starts (tests: make allocation or lock fail).
    std::function<void(AudioEngine&)> beforeAudioStart = {};
    // Runs after each pass has been applied to the window, also after one that stopped
    // at an error (screenshots, start-up timing).
    std::function<void()> afterPass = {};
};

class TForm1 : public QWidget {
public:
    // Builds the window and runs the start-up sequence. A start-up failure shows its
    // message and leaves the window open without measurement. Throws SettingsOverflowError
    // when the settings file holds a constant beyond single precision. Window thread.
    explicit TForm1(FormServices services, QWidget* parent = nullptr);
    ~TForm1() override;

    // One tick of the measurement loop: takes the newest block, if any, and runs the pass
    // on it; false when there was no new block. Window thread (Timer1, every 50 ms).
    bool Timer1Timer();

    // Runs the processing pass on `sums` and applies its results; an arithmetic error is
    // shown by the general error display. Returns false when the pass stopped at an error.
    bool RunPass(const PhasorSums& sums);

    // Shutdown: stops the audio and releases what is held. Window thread.
    void FormClose();

    // Event handlers, window thread.
    void RadioButton1Click();  // all four mode buttons
    void Button1Click();       // Cal.0
    void Button6Click();       // Cal.^
    void Button2Click();       // Cal.R
    void Button3Click();       // help
    void Button4Click();       // log Start/Stop
    void Button5Click();       // log Copy all
    void Panel5MouseDown();

    MeasurementMode mode() const;
    MeasurementState& state() { return state_; }
    AudioEngine& engine() { return engine_; }
    ImageCanvas& canvas() { return *image1_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void applyPass(const PassResult& result);
    // The general error display: a box naming the error, opened from the event loop,
    // never a second one while one is waiting or open.
    void showError(const QString& text);
    // Runs a handler body; an exception it throws goes to the general error display.
    void guarded(const std::function<void()>& body);
    void message(const std::string& text);
    std::string decimalSeparator() const;

    FormServices services_;
    MeasurementState state_;
    AudioEngine engine_;
    int64_t counterFrequency_ = 0;
    int64_t processingTicks_ = 0;
    bool errorBoxPending_ = false;  // an error box is posted or open

    ImageCanvas* image1_ = nullptr;
    QLabel* panel1_ = nullptr;
    QLabel* panel3_ = nullptr;
    QLabel* panel5_ = nullptr;
    QLabel* status0_ = nullptr;
    QWidget* shape1_ = nullptr;
    QWidget* shape2_ = nullptr;
    QPlainTextEdit* memo1_ = nullptr;
    QPlainTextEdit* memo2_ = nullptr;
    QPlainTextEdit* memo3_ = nullptr;
    QPushButton* button2_ = nullptr;
    QPushButton* button4_ = nullptr;
    QRadioButton* radio_[4] = {};
};

}  // namespace kalvex
