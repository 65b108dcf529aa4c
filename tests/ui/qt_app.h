#pragma once
// The one QApplication of a widget test executable, created on first use and kept to the
// end of the process (widgets of static fixtures may outlive main's locals).

#include <QApplication>

namespace kalvex {

inline QApplication& QtApp() {
    static int argc = 1;
    static char name[] = "kalvex_test";
    static char* argv[] = {name, nullptr};
    // Listing the tests (ctest's discovery) runs without the tests' environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace kalvex

namespace kalvex {
// Made before main, so fixtures may hold widgets as members.
inline QApplication& kQtApp = QtApp();
}  // namespace kalvex
