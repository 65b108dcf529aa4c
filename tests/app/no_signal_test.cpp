// The calibration buttons clicked with the output muted: the real message box says why, and
// the settings file stays as it was.

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/unit1.h"
#include "audio/virtual_service.h"
#include "ui/form_builder.h"
#include "ui/qt_app.h"

namespace kalvex {
namespace {

std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Clicks `button` and returns the text of the message box it opens, closed by a click on its
// OK button; empty when no box opened within ten seconds.
QString ClickAndReadBox(QWidget* button) {
    QString text;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box == nullptr || !box->isVisible()) continue;
            text = box->text();
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        }
    });
    poll.start(10);
    QTest::mouseClick(button, Qt::LeftButton);
    for (int i = 0; i < 1000 && text.isEmpty(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return text;
}

TEST(NoSignalWindowTest, CalibrationButtonsShowWhyAndLeaveTheFile) {
    QtApp();
    QTemporaryDir dir;
    const std::filesystem::path ini = QDir(dir.path()).filePath("Kalvex.ini").toStdString();
    const std::string calibrated =
        "[Startup]\nCK_real=1.02\nCK_imag=0.01\nCCK_real=0.98\nCCK_imag=-0.02\n";
    std::ofstream(ini) << calibrated;

    // The output muted: the inputs record their own noise only.
    VirtualService service(ParseBench("gain_l=0,gain_r=0"), ParseComponent("short"), 0.0);
    ModalMessageBoxes boxes;
    TForm1 form({.service = service, .messages = boxes, .settingsFile = ini});
    boxes.setParent(&form);
    form.show();
    for (int shown = 0; shown < 2;) {
        if (form.Timer1Timer()) {
            ++shown;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Cal.R shows only in mode Ref.
    auto* ref = Control<QRadioButton>(&form, "RadioButton4");
    QTest::mouseClick(ref, Qt::LeftButton, {}, QPoint(8, ref->height() / 2));
    ASSERT_TRUE(ref->isChecked());
    for (const char* name : {"Button1", "Button6", "Button2"}) {
        SCOPED_TRACE(name);
        auto* button = Control<QPushButton>(&form, name);
        ASSERT_TRUE(button->isVisible());
        EXPECT_EQ(ClickAndReadBox(button),
                  "no test signal on the left and right inputs: check the wiring and the "
                  "volumes");
        EXPECT_EQ(ReadFile(ini), calibrated);
    }
    form.FormClose();
}

}  // namespace
}  // namespace kalvex
