#include <gtest/gtest.h>

#include <QLabel>
#include <QRadioButton>
#include <QThread>
#include <chrono>
#include <cmath>
#include <thread>

#include "app/form_fixture.h"
#include "app/virtual_probes.h"
#include "audio/virtual_service.h"
#include "ui/form_builder.h"

namespace kalvex {
namespace {

// The whole instrument on the virtual bench, running as fast as it can: calibrate as the
// help text says, then measure a capacitor with its ESR. The bench adds no noise, so that
// one block is enough for each step.
class VirtualBenchTest : public ::testing::Test {
protected:
    VirtualBenchTest()
        : service_(ParseBench("noise=-400"), ParseComponent("short"), 0.0),
          form_({.service = service_,
                 .messages = recorder_,
                 .settingsFile = QDir(dir_.path()).filePath("Kalvex.ini").toStdString()}) {}
    ~VirtualBenchTest() override { form_.FormClose(); }

    // Connects `component` and runs passes until two blocks recorded wholly after the
    // change have been shown.
    void measure(const char* component) {
        service_.setComponent(ParseComponent(component));
        for (int shown = 0; shown < 3;) {
            if (form_.Timer1Timer()) {
                ++shown;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    void selectMode(int radio) {
        Control<QRadioButton>(&form_, QString("RadioButton%1").arg(radio))->setChecked(true);
    }

    QTemporaryDir dir_;
    MessageRecorder recorder_;
    VirtualService service_;
    TForm1 form_;
};

TEST_F(VirtualBenchTest, CalibratedCapacitorReadsInLimeWithItsEsr) {
    measure("short");
    form_.Button1Click();
    measure("open");
    form_.Button6Click();
    selectMode(4);
    measure("R=100");
    form_.Button2Click();
    QCoreApplication::sendPostedEvents();
    ASSERT_TRUE(recorder_.messages.empty()) << recorder_.texts().join('|').toStdString();

    selectMode(3);
    measure("C=4.7u,ESR=0.3");
    const auto* panel1 = Control<QLabel>(&form_, "Panel1");
    const auto* panel3 = Control<QLabel>(&form_, "Panel3");
    EXPECT_EQ(panel1->text(), "4.700 uF");
    EXPECT_EQ(panel1->palette().color(QPalette::WindowText), QColor(Qt::green));
    EXPECT_TRUE(panel3->text().endsWith(" om"));
    EXPECT_NEAR(panel3->text().section(' ', 0, 0).toDouble(), 0.3, 0.001);
    EXPECT_EQ(panel3->palette().color(QPalette::WindowText), QColor(Qt::green));
    EXPECT_NEAR(form_.state().NeedlePosition, 4.0 - std::log10(4.7), 0.001);
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(recorder_.messages.empty());
}

TEST(RequeueFailureTest, MessageFromTheNotificationThreadIsShownOnTheWindowThread) {
    const struct {
        FaultPlan plan;
        const char* message;
    } cases[] = {
        {{.failOutputQueueAt = 4}, "Command waveOutWrite is failed"},
        {{.failInputQueueAt = 4}, "Command waveInAddBuffer is failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        QTemporaryDir dir;
        MessageRecorder recorder;
        QThread* shownOn = nullptr;
        recorder.onShow = [&] { shownOn = QThread::currentThread(); };
        VirtualService bench(ParseBench("noise=-400"), ParseComponent("R=1k"), 0.0);
        FaultService service(bench, c.plan);
        TForm1 form({.service = service,
                     .messages = recorder,
                     .settingsFile = QDir(dir.path()).filePath("Kalvex.ini").toStdString()});
        // From the third call on, each side queues again from its completion handler.
        while (recorder.messages.empty()) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(recorder.texts(), QStringList{c.message});
        EXPECT_EQ(shownOn, QThread::currentThread());
        form.FormClose();
        QCoreApplication::processEvents();
        EXPECT_EQ(recorder.messages.size(), 1u);
    }
}

TEST(VirtualProbesTest, BadOrImpossibleComponentIsAnErrorTextNotAnException) {
    VirtualService bench(ParseBench("noise=-400"), ParseComponent("R=1k"), 0.0);
    const auto choose = VirtualProbes(bench, 100.0);
    const struct {
        ProbePlacement placement;
        const char* text;
        const char* error;  // the start of the error text; empty: taken
    } cases[] = {
        {ProbePlacement::Short, "", ""},
        {ProbePlacement::Open, "", ""},
        {ProbePlacement::StandardResistor, "", ""},
        {ProbePlacement::Component, "C=4.7u,ESR=0.3", ""},
        {ProbePlacement::Component, "C=oops", "Component: bad number"},
        {ProbePlacement::Component, "", "Component: empty"},
        {ProbePlacement::Component, "R=1e300", "The bench cannot simulate this component"},
        {ProbePlacement::Component, "L=1e300", "The bench cannot simulate this component"},
        {ProbePlacement::Component, "C=1e-320", "The bench cannot simulate this component"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QString error;
        ASSERT_NO_THROW(error = choose(c.placement, c.text));
        if (*c.error == 0) {
            EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        } else {
            EXPECT_TRUE(error.startsWith(c.error)) << error.toStdString();
        }
    }
}

// The window's probes share the bench's check: a placement whose recording would not be
// finite is refused with the bench's text, and the probes stay where they were.
TEST(VirtualProbesTest, PlacementTheBenchCannotRecordIsAnErrorText) {
    VirtualService bench(ParseBench("gain_r=5e295,rout=0,noise=-400"), ParseComponent("R=1k"), 0.0);
    const auto choose = VirtualProbes(bench, 100.0);
    EXPECT_EQ(choose(ProbePlacement::Component, "R=2k"), QString());
    for (const ProbePlacement placement :
         {ProbePlacement::Short, ProbePlacement::StandardResistor}) {
        const QString error = choose(placement, "");
        EXPECT_TRUE(error.startsWith("Bench: gain_r is too large for this circuit"))
            << error.toStdString();
    }
}

}  // namespace
}  // namespace kalvex
