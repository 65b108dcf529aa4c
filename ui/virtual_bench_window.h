#pragma once
// "Virtual bench": the small window where the user moves the virtual probes when the
// instrument runs without a sound card. It only says what the user chose; the program
// connects that to the virtual service.

#include <QString>
#include <QWidget>
#include <functional>

class QCloseEvent;
class QLabel;
class QLineEdit;

namespace kalvex {

enum class ProbePlacement { Short, Open, StandardResistor, Component };

class VirtualBenchWindow : public QWidget {
public:
    // Called with the user's choice and, for Component, the typed text. Returns an error
    // text to show beside the field, or an empty string when the choice was taken.
    using Chooser = std::function<QString(ProbePlacement placement, const QString& text)>;

    // `standardLabel` names the standard resistor, for example "100 ohm"; `initial` is
    // the component the bench starts with. Window thread.
    VirtualBenchWindow(const QString& standardLabel, const QString& initial, Chooser chooser,
                       QWidget* parent = nullptr);

    // Applies a choice as if the user had made it; returns the error text, if any.
    QString choose(ProbePlacement placement, const QString& text = {});

    QString connectedText() const;

protected:
    // A close from the window manager minimises the window; a close from the program
    // (the application quitting) closes it.
    void closeEvent(QCloseEvent* event) override;

private:
    Chooser chooser_;
    QLabel* connected_;
    QLineEdit* component_;
    QLabel* error_;
    QString standardLabel_;
};

}  // namespace kalvex
