#pragma once
// The one way the window tells the user something: start-up and device failures, the
// general error display, the help box and the settings notice.

#include <QString>

class QWidget;

namespace kalvex {

enum class MessageKind { Information, Error };

class UserMessageSink {
public:
    virtual ~UserMessageSink() = default;
    // Shows `text` and returns when the user has dismissed it. Window thread.
    virtual void show(MessageKind kind, const QString& text) = 0;
};

// The program's sink: a modal message box with an OK button, titled with the
// application's title.
class ModalMessageBoxes : public UserMessageSink {
public:
    explicit ModalMessageBoxes(QWidget* parent = nullptr) : parent_(parent) {}
    void setParent(QWidget* parent) { parent_ = parent; }
    void show(MessageKind kind, const QString& text) override;

private:
    QWidget* parent_;
};

}  // namespace kalvex
