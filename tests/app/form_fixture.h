#pragma once
// What the window tests share: a waveform service driven by hand, a message recorder and
// a window built on them with its own settings file.

#include <QDir>
#include <QStringList>
#include <QTemporaryDir>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/unit1.h"
#include "audio/fault_service.h"
#include "ui/qt_app.h"

namespace kalvex {

// Opens and queues succeed; a buffer comes back only when the test says so, on the test's
// thread. Resets hand back everything queued, as a device would.
class ManualService : public WaveService {
public:
    WaveResult openOutput(const AudioFormat&, WaveCallback done) override {
        outputDone_ = std::move(done);
        return kWaveOk;
    }
    WaveResult prepareOutput(WaveHeader*) override { return kWaveOk; }
    WaveResult writeOutput(WaveHeader* h) override {
        output_.push_back(h);
        return kWaveOk;
    }
    WaveResult resetOutput() override { return handBackAll(output_, outputDone_, MM_WOM_DONE); }
    WaveResult closeOutput() override { return kWaveOk; }

    WaveResult openInput(const AudioFormat&, WaveCallback done) override {
        inputDone_ = std::move(done);
        return kWaveOk;
    }
    WaveResult prepareInput(WaveHeader*) override { return kWaveOk; }
    WaveResult addInputBuffer(WaveHeader* h) override {
        input_.push_back(h);
        return kWaveOk;
    }
    WaveResult startInput() override { return kWaveOk; }
    WaveResult stopInput() override { return kWaveOk; }
    WaveResult resetInput() override { return handBackAll(input_, inputDone_, MM_WIM_DATA); }
    WaveResult closeInput() override { return kWaveOk; }
    uint64_t gapFrames() const override { return 0; }

    // The oldest queued capture buffer comes back full (with what it held).
    void completeCapture() {
        WaveHeader* h = input_.front();
        input_.pop_front();
        inputDone_(MM_WIM_DATA, h);
    }

private:
    static WaveResult handBackAll(std::deque<WaveHeader*>& queue, WaveCallback& done,
                                  unsigned message) {
        while (!queue.empty()) {
            WaveHeader* h = queue.front();
            queue.pop_front();
            done(message, h);
        }
        return kWaveOk;
    }

    WaveCallback outputDone_, inputDone_;
    std::deque<WaveHeader*> output_, input_;
};

struct RecordedMessage {
    MessageKind kind;
    QString text;
};

class MessageRecorder : public UserMessageSink {
public:
    void show(MessageKind kind, const QString& text) override {
        messages.push_back({kind, text});
        if (onShow) onShow();
    }
    QStringList texts() const {
        QStringList list;
        for (const auto& m : messages) list << m.text;
        return list;
    }
    std::vector<RecordedMessage> messages;
    std::function<void()> onShow;
};

struct FormOptions {
    std::optional<FaultPlan> faults{};
    std::function<int64_t()> counterFrequency = CounterFrequency;
    std::function<int64_t()> counterNow = CounterNow;
    std::function<void(AudioEngine&)> beforeAudioStart{};
};

// A window on a ManualService (optionally behind a FaultService), with its settings file
// in a fresh folder.
class FormFixture {
public:
    using Options = FormOptions;

    explicit FormFixture(FormOptions options = FormOptions()) {
        WaveService* service = &manual;
        if (options.faults) {
            faults.emplace(manual, *options.faults);
            service = &*faults;
        }
        form = std::make_unique<TForm1>(FormServices{
            .service = *service,
            .messages = recorder,
            .counterFrequency = options.counterFrequency,
            .counterNow = options.counterNow,
            .settingsFile = settingsFile(),
            .beforeAudioStart = options.beforeAudioStart,
        });
    }
    ~FormFixture() {
        if (form) form->FormClose();
    }

    std::filesystem::path settingsFile() const {
        return QDir(dir.path()).filePath("Kalvex.ini").toStdString();
    }

    QTemporaryDir dir;
    ManualService manual;
    std::optional<FaultService> faults;
    MessageRecorder recorder;
    std::unique_ptr<TForm1> form;
};

}  // namespace kalvex
