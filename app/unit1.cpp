/*
 * Builds the instrument window, binds its handler names to member functions and looks up its
 * controls by name. Start-up then checks the counter, loads calibration, shows the scale and
 * starts the audio engine. Each timer tick takes the newest block from the engine and runs
 * ProcessBlock on state_. It applies the result to the controls in a fixed order and times the
 * pass with the counter. Pass and handler errors go through showError, which keeps at most one
 * error box waiting or open. Other messages go through message(), which may be called from the
 * engine's thread.
 */
#include "app/unit1.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <exception>
#include <string>

#include "ui/form_builder.h"
#include "ui/form_layout.h"
#include "ui/log_panel.h"
#include "ui/meter.h"
#include "ui/widgets.h"

namespace kalvex {
namespace {

// Shown when the counter frequency is zero; start-up stops there.
constexpr const char* kNoCounter = "CPU is 4x86 or lower";
constexpr const char* kSettingsNotice = "This value is set in file *.ini";
// Memo1's lines that the pass rewrites, in the order of PassResult::diagnostics.
constexpr int kDiagnosticLines[4] = {1, 2, 4, 5};

QString Text(const std::string& s) { return QString::fromStdString(s); }

// Copies the label's palette and changes only WindowText, so the label's other colours stay as
// they were.
void ShowReadout(QLabel& panel, const Readout& readout) {
    panel.setText(Text(readout.text));
    QPalette palette = panel.palette();
    palette.setColor(QPalette::WindowText, ColorFromBgr(readout.color));
    panel.setPalette(palette);
}

}  // namespace

// engine_ is declared after services_, so services_.service already exists when the engine is
// handed it.
TForm1::TForm1(FormServices services, QWidget* parent)
    : QWidget(parent),
      services_(std::move(services)),
      // Device failures on the notification thread reach the window thread first; during
      // start-up (window thread) they are shown at once.
      engine_(services_.service, [this](const std::string& text) { message(text); }) {
    // Each name is a handler name in the form description; BuildForm connects it to the matching
    // lambda.
    BuildForm(this, {
                        {"Timer1Timer", [this] { Timer1Timer(); }},
                        {"RadioButton1Click", [this] { RadioButton1Click(); }},
                        {"Button1Click", [this] { Button1Click(); }},
                        {"Button6Click", [this] { Button6Click(); }},
                        {"Button2Click", [this] { Button2Click(); }},
                        {"Button3Click", [this] { Button3Click(); }},
                        {"Button4Click", [this] { Button4Click(); }},
                        {"Button5Click", [this] { Button5Click(); }},
                        {"Panel5MouseDown", [this] { Panel5MouseDown(); }},
                    });
    image1_ = Control<ImageCanvas>(this, "Image1");
    panel1_ = Control<QLabel>(this, "Panel1");
    panel3_ = Control<QLabel>(this, "Panel3");
    panel5_ = Control<QLabel>(this, "Panel5");
    status0_ = Control<QLabel>(this, StatusPanelName(0));
    shape1_ = Control<QWidget>(this, "Shape1");
    shape2_ = Control<QWidget>(this, "Shape2");
    memo1_ = Control<QPlainTextEdit>(this, "Memo1");
    memo2_ = Control<QPlainTextEdit>(this, "Memo2");
    memo3_ = Control<QPlainTextEdit>(this, "Memo3");
    button2_ = Control<QPushButton>(this, "Button2");
    button4_ = Control<QPushButton>(this, "Button4");
    for (int i = 0; i < 4; ++i) {
        radio_[i] = Control<QRadioButton>(this, QStringLiteral("RadioButton%1").arg(i + 1));
    }

    // Reads the title after BuildForm has run.
    QGuiApplication::setApplicationDisplayName(windowTitle());

    counterFrequency_ = services_.counterFrequency();
    // Returns before calibration and engine start, so the window stays open without measurement.
    if (counterFrequency_ == 0) {
        message(kNoCounter);
        return;
    }
    // May throw SettingsOverflowError, which leaves the constructor.
    LoadCalibration(state_.constants, services_.settingsFile);
    image1_->setPenWidth(2);
    // Must follow LoadCalibration, because the reference text it shows is read from
    // state_.constants.
    RadioButton1Click();
    if (services_.beforeAudioStart) services_.beforeAudioStart(engine_);
    engine_.start();
}

TForm1::~TForm1() = default;

void TForm1::message(const std::string& text) {
    // Direct on the window thread, posted from any other; a message posted during the
    // window's destruction is dropped with it.
    QMetaObject::invokeMethod(
        this,
        [this, text = Text(text)] { services_.messages.show(MessageKind::Information, text); },
        Qt::AutoConnection);
}

std::string TForm1::decimalSeparator() const { return QLocale().decimalPoint().toStdString(); }

// Checked from L to Ref; with RadioButton1 or no button checked, the mode is R.
MeasurementMode TForm1::mode() const {
    if (radio_[1]->isChecked()) return MeasurementMode::L;
    if (radio_[2]->isChecked()) return MeasurementMode::C;
    if (radio_[3]->isChecked()) return MeasurementMode::Ref;
    return MeasurementMode::R;
}

// start is taken after takeBlock, so only the pass itself is timed. The status line shows
// processingTicks_ from the previous pass, since it is updated after setText. A pass that fails
// leaves both the status and processingTicks_ as they were.
bool TForm1::Timer1Timer() {
    PhasorSums sums;
    if (!engine_.takeBlock(sums)) return false;
    const int64_t start = services_.counterNow();
    if (!RunPass(sums)) return true;
    status0_->setText(Text(LoadText(engine_.detectionTicks(), processingTicks_, counterFrequency_,
                                    decimalSeparator())));
    processingTicks_ = services_.counterNow() - start;
    return true;
}

bool TForm1::RunPass(const PhasorSums& sums) {
    const PassResult result = ProcessBlock(state_, sums, mode(), decimalSeparator());
    applyPass(result);
    // Runs before the error check, so a hook also sees a pass that failed.
    if (services_.afterPass) services_.afterPass();
    if (result.error) {
        showError(Text(*result.error));
        return false;
    }
    return true;
}

// The old needle is erased before the new one is drawn. The log line uses the panel texts just
// updated by this pass, and is written only while LoggingTag is non-zero.
void TForm1::applyPass(const PassResult& result) {
    if (result.diagnostics) {
        for (int i = 0; i < 4; ++i) {
            SetMemoLine(*memo1_, kDiagnosticLines[i], Text((*result.diagnostics)[i]));
        }
    }
    if (result.panel1) ShowReadout(*panel1_, *result.panel1);
    if (result.panel3) ShowReadout(*panel3_, *result.panel3);
    if (result.erasedNeedle) EraseNeedle(*image1_, *result.erasedNeedle);
    if (result.drawnNeedle) DrawNeedle(*image1_, *result.drawnNeedle);
    if (result.level) ApplyLevel(*shape1_, *shape2_, *result.level);
    if (result.logLineDue && LoggingTag(*button4_) != 0) {
        AppendLogLine(*memo3_, panel1_->text() + u' ' + panel3_->text());
    }
}

void TForm1::showError(const QString& text) {
    // The box opens from the event loop, not inside the handler that failed: a timer does
    // not fire again while its own handler runs, and the measurement must go on while the
    // box is open. A pass that fails again meanwhile must not stack a second modal box.
    if (errorBoxPending_) return;
    errorBoxPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this, text] {
            // Clears the flag however show ends, even when it throws, so a later error can open a
            // box again.
            const auto done = qScopeGuard([this] { errorBoxPending_ = false; });
            services_.messages.show(MessageKind::Error, text);
        },
        Qt::QueuedConnection);
}

// A SettingsWriteError gets the note that the constants stay in use; any other std::exception
// shows its own text. Anything else is not caught here.
void TForm1::guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (const SettingsWriteError& e) {
        // The calibration measures on; only the file missed it.
        showError(QString::fromStdString(std::string(e.what()) +
                                         "; the new constants are in use until the program ends"));
    } catch (const std::exception& e) {
        showError(QString::fromStdString(e.what()));
    }
}

void TForm1::FormClose() { engine_.FormClose(); }

// Stops the audio before accepting, so the window never closes with the engine running.
void TForm1::closeEvent(QCloseEvent* event) {
    FormClose();
    event->accept();
}

// Image3 is the scale for R and Ref, Image4 for L and Image5 for C. Button2 shows only in Ref
// mode. isHidden is used rather than isVisible, so Panel5 follows Button2 even before the window
// is shown.
void TForm1::RadioButton1Click() {
    const char* scale = "Image3";
    if (radio_[1]->isChecked()) scale = "Image4";
    if (radio_[2]->isChecked()) scale = "Image5";
    ShowScale(*image1_, Control<QLabel>(this, scale)->pixmap().toImage());
    panel5_->setText(Text(ReferenceText(state_.constants, decimalSeparator())));
    button2_->setVisible(radio_[3]->isChecked());
    panel5_->setVisible(!button2_->isHidden());
}

// The qualified kalvex:: name calls the free function, not this member.
void TForm1::Button1Click() {
    guarded([this] { kalvex::Button1Click(state_, services_.settingsFile); });
}

void TForm1::Button6Click() {
    guarded([this] { kalvex::Button6Click(state_, services_.settingsFile); });
}

void TForm1::Button2Click() {
    guarded([this] { kalvex::Button2Click(state_, services_.settingsFile); });
}

// The help text is Memo2's content.
void TForm1::Button3Click() {
    services_.messages.show(MessageKind::Information, memo2_->toPlainText());
}

void TForm1::Button4Click() { ToggleLogging(*button4_); }

void TForm1::Button5Click() { CopyAll(*memo3_); }

void TForm1::Panel5MouseDown() {
    services_.messages.show(MessageKind::Information, QString::fromLatin1(kSettingsNotice));
}

}  // namespace kalvex
