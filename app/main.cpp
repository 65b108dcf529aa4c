#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Kalvex 2.16");
    window.setFixedSize(273, 263);
    window.show();
    return app.exec();
}
