#include "app/close_signals.h"

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QTimer>
#include <csignal>
#include <string>
#include <vector>

#include "app/form_fixture.h"

namespace kalvex {
namespace {

// Tells which shutdown calls reached the device, in order.
class ShutdownLog : public ManualService {
public:
    WaveResult stopInput() override { return log("stopInput", ManualService::stopInput()); }
    WaveResult resetInput() override { return log("resetInput", ManualService::resetInput()); }
    WaveResult closeInput() override { return log("closeInput", ManualService::closeInput()); }
    WaveResult resetOutput() override { return log("resetOutput", ManualService::resetOutput()); }
    WaveResult closeOutput() override { return log("closeOutput", ManualService::closeOutput()); }

    std::vector<std::string> calls;

private:
    WaveResult log(const char* call, WaveResult result) {
        calls.emplace_back(call);
        return result;
    }
};

// Closes any box left open long after the test's signal should have done it, so that a
// failing test does not hang in the box; `rescued` tells that it had to.
void Rescue(QObject* context, bool& rescued) {
    QTimer::singleShot(10000, context, [&rescued] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                rescued = true;
                box->reject();
            }
        }
    });
}

bool BoxOpen() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (qobject_cast<QMessageBox*>(w) && w->isVisible()) return true;
    }
    return false;
}

// Each signal closes a streaming window through its normal close, also while the real help
// box waits for OK: the box goes, then the devices are shut down in order, once.
TEST(CloseSignalsTest, EachSignalClosesTheWindowInShutdownOrder) {
    const std::vector<std::string> order = {"stopInput", "resetInput", "closeInput", "resetOutput",
                                            "closeOutput"};
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        for (const bool boxOpen : {false, true}) {
            SCOPED_TRACE(testing::Message() << "signal " << signal << ", box open " << boxOpen);
            ShutdownLog service;
            ModalMessageBoxes boxes;
            QTemporaryDir dir;
            TForm1 form({.service = service,
                         .messages = boxes,
                         .settingsFile = QDir(dir.path()).filePath("Kalvex.ini").toStdString()});
            boxes.setParent(&form);
            form.show();
            ASSERT_TRUE(form.engine().audioRunning());
            std::vector<int> received;
            const CloseSignals closeSignals([&](int s) {
                received.push_back(s);
                CloseFromOutside(&form);
            });
            bool boxWasOpen = false;
            bool rescued = false;
            if (boxOpen) {
                // The box's own event loop must see the signal; the help button returns only
                // once the box is gone.
                QTimer::singleShot(0, [&] {
                    boxWasOpen = BoxOpen();
                    std::raise(signal);
                });
                Rescue(&form, rescued);
                form.Button3Click();
            } else {
                std::raise(signal);
            }
            for (int i = 0; i < 500 && received.empty(); ++i) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            }
            EXPECT_EQ(boxWasOpen, boxOpen);
            EXPECT_FALSE(rescued) << "the signal left the box open";
            EXPECT_EQ(received, std::vector<int>{signal});
            EXPECT_FALSE(form.isVisible());
            EXPECT_FALSE(form.engine().audioRunning());
            EXPECT_EQ(service.calls, order);
        }
    }
}

// Before there is a window (a signal while the start-up's message box waits), only the
// boxes go; when the object is gone, the signals' earlier handlers are back.
TEST(CloseSignalsTest, WithoutWindowOnlyBoxesGoAndHandlersAreRestored) {
    QtApp();
    struct sigaction before = {};
    sigaction(SIGTERM, nullptr, &before);
    {
        int received = 0;
        const CloseSignals closeSignals([&](int) {
            ++received;
            CloseFromOutside(nullptr);
        });
        QMessageBox box(QMessageBox::NoIcon, "Kalvex 2.16", "Unable to open output audio device",
                        QMessageBox::Ok);
        QTimer::singleShot(0, [] { std::raise(SIGTERM); });
        bool rescued = false;
        Rescue(&box, rescued);
        box.exec();
        EXPECT_EQ(received, 1);
        EXPECT_FALSE(rescued) << "the signal left the box open";
    }
    struct sigaction after = {};
    sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// A signal ignored when the object is made (nohup's SIGHUP) stays ignored and never closes;
// the first signal caught hands the others back to their default action, so that a second
// Ctrl-C ends a close that hangs.
TEST(CloseSignalsTest, AnIgnoredSignalStaysIgnoredAndTheFirstSignalRestoresTheDefaults) {
    QtApp();
    const auto handler = [](int signal) {
        struct sigaction now = {};
        sigaction(signal, nullptr, &now);
        return now.sa_handler;
    };
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before = {};
    sigaction(SIGHUP, &ignore, &before);
    {
        std::vector<int> received;
        const CloseSignals closeSignals([&](int s) { received.push_back(s); });
        EXPECT_EQ(handler(SIGHUP), SIG_IGN);
        EXPECT_NE(handler(SIGINT), SIG_DFL);
        EXPECT_NE(handler(SIGTERM), SIG_DFL);
        std::raise(SIGHUP);
        std::raise(SIGTERM);
        for (int i = 0; i < 500 && received.empty(); ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        EXPECT_EQ(received, std::vector<int>{SIGTERM});
        EXPECT_EQ(handler(SIGINT), SIG_DFL);
        EXPECT_EQ(handler(SIGTERM), SIG_DFL);
        EXPECT_EQ(handler(SIGHUP), SIG_IGN);
    }
    EXPECT_EQ(handler(SIGHUP), SIG_IGN);
    sigaction(SIGHUP, &before, nullptr);
}

}  // namespace
}  // namespace kalvex
