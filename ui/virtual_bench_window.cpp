#include "ui/virtual_bench_window.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>

namespace kalvex {

VirtualBenchWindow::VirtualBenchWindow(const QString& standardLabel, const QString& initial,
                                       Chooser chooser, QWidget* parent)
    : QWidget(parent, Qt::Window),
      chooser_(std::move(chooser)),
      connected_(new QLabel(this)),
      component_(new QLineEdit(initial, this)),
      error_(new QLabel(this)),
      standardLabel_(standardLabel) {
    setWindowTitle(QStringLiteral("Virtual bench"));
    setObjectName(QStringLiteral("VirtualBench"));
    auto* grid = new QGridLayout(this);
    auto* shortButton = new QPushButton(QStringLiteral("Short"), this);
    auto* openButton = new QPushButton(QStringLiteral("Open"), this);
    auto* standardButton =
        new QPushButton(QStringLiteral("Standard resistor, %1").arg(standardLabel), this);
    auto* connectButton = new QPushButton(QStringLiteral("Connect"), this);
    component_->setPlaceholderText(QStringLiteral("for example C=4.7u,ESR=0.3"));
    error_->setStyleSheet(QStringLiteral("color: red"));
    // A long error wraps inside the window instead of widening it under the user's pointer.
    error_->setWordWrap(true);
    grid->addWidget(new QLabel(QStringLiteral("Probes on:"), this), 0, 0);
    grid->addWidget(connected_, 0, 1);
    grid->addWidget(shortButton, 1, 0);
    grid->addWidget(openButton, 1, 1);
    grid->addWidget(standardButton, 2, 0, 1, 2);
    grid->addWidget(component_, 3, 0);
    grid->addWidget(connectButton, 3, 1);
    grid->addWidget(error_, 4, 0, 1, 2);
    connected_->setText(initial);

    connect(shortButton, &QPushButton::clicked, this, [this] { choose(ProbePlacement::Short); });
    connect(openButton, &QPushButton::clicked, this, [this] { choose(ProbePlacement::Open); });
    connect(standardButton, &QPushButton::clicked, this,
            [this] { choose(ProbePlacement::StandardResistor); });
    const auto typed = [this] { choose(ProbePlacement::Component, component_->text()); };
    connect(connectButton, &QPushButton::clicked, this, typed);
    connect(component_, &QLineEdit::returnPressed, this, typed);
    setFixedWidth(sizeHint().width());
}

void VirtualBenchWindow::closeEvent(QCloseEvent* event) {
    // The probes belong to the instrument: nothing could bring this window back, so the
    // user's close (the window manager's, a spontaneous event) only moves it out of the way.
    // The program's own close, when the instrument's window has ended the program, must go
    // through: an ignored close there would cancel the quit and keep the process alive.
    if (event->spontaneous()) {
        event->ignore();
        showMinimized();
        return;
    }
    event->accept();
}

QString VirtualBenchWindow::choose(ProbePlacement placement, const QString& text) {
    QString error = chooser_(placement, text);
    error_->setText(error);
    // A top-level window does not follow its layout's height for its width by itself: the
    // wrapped text would be cut after the lines the window had room for.
    layout()->activate();
    resize(width(), layout()->totalHeightForWidth(width()));
    if (error.isEmpty()) {
        switch (placement) {
            case ProbePlacement::Short:
                connected_->setText(QStringLiteral("short"));
                break;
            case ProbePlacement::Open:
                connected_->setText(QStringLiteral("open"));
                break;
            case ProbePlacement::StandardResistor:
                connected_->setText(standardLabel_);
                break;
            case ProbePlacement::Component:
                connected_->setText(text);
                break;
        }
    }
    return error;
}

QString VirtualBenchWindow::connectedText() const { return connected_->text(); }

}  // namespace kalvex
