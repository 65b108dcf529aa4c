#pragma once
// Builds the main window's controls from FormLayout(). Each control gets its layout name
// as object name, so the window finds it with Control<T>(form, "Panel1").

#include <QString>
#include <QWidget>
#include <functional>
#include <map>

namespace kalvex {

// Event handler by name ("Button1Click", "Timer1Timer", ...). A handler missing from the
// map leaves its control without one.
using FormHandlers = std::map<QString, std::function<void()>>;

// Creates every control of the layout inside `form`, sets the window's caption, fixed
// client size, title-bar buttons, font and icon, chains the tab order and connects the
// handlers. Radio buttons call their handler when they become selected; the initial
// selection is made before the handlers are connected. Window thread.
void BuildForm(QWidget* form, const FormHandlers& handlers);

// The control named `name`; it must exist.
template <class T>
T* Control(const QObject* form, const QString& name) {
    T* control = form->findChild<T*>(name);
    Q_ASSERT_X(control, "Control", qPrintable(name));
    return control;
}

// Centres a top-level window on its screen.
void CentreOnScreen(QWidget* window);

}  // namespace kalvex
