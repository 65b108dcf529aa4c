/*
 * Implements the custom controls: each canvas drawing call reaches the off-screen QImage through
 * ensureSurface and then schedules a repaint that copies it on screen.
 */
#include "ui/widgets.h"

#include <QMouseEvent>
#include <QPainter>

namespace kalvex {

QColor ColorFromBgr(uint32_t bgr) {
    // The low byte is red, the next green, the next blue; 0x0000FF00 gives QColor(0, 255, 0).
    return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

ImageCanvas::ImageCanvas(QWidget* parent) : QWidget(parent) {}

QImage& ImageCanvas::ensureSurface() {
    // Recreates the surface on any size change and copies the old contents to the top-left, so
    // earlier drawing survives a resize; any newly added area comes out white.
    if (surface_.size() != size()) {
        // A fresh surface is white, as a new bitmap of the image control would be.
        QImage fresh(size(), QImage::Format_RGB32);
        fresh.fill(Qt::white);
        if (!surface_.isNull()) {
            QPainter(&fresh).drawImage(0, 0, surface_);
        }
        surface_ = std::move(fresh);
    }
    return surface_;
}

void ImageCanvas::fill(const QColor& color) {
    ensureSurface().fill(color);
    update();
}

void ImageCanvas::drawPicture(QPoint at, const QImage& picture) {
    QPainter painter(&ensureSurface());
    painter.drawImage(at, picture);
    update();
}

void ImageCanvas::drawLine(QPoint from, QPoint to, const QColor& color) {
    QPainter painter(&ensureSurface());
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(color, penWidth_, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawLine(from, to);
    update();
}

QColor ImageCanvas::pixel(QPoint at) { return ensureSurface().pixelColor(at); }

void ImageCanvas::paintEvent(QPaintEvent*) {
    if (surface_.isNull()) return;
    QPainter(this).drawImage(0, 0, surface_);
}

ShapeWidget::ShapeWidget(const QColor& fill, const QColor& outline, QWidget* parent)
    : QWidget(parent), fill_(fill), outline_(outline) {}

void ShapeWidget::paintEvent(QPaintEvent*) {
    if (width() <= 0 || height() <= 0) return;
    QPainter painter(this);
    painter.fillRect(rect(), fill_);
    painter.setPen(outline_);
    // The outline is drawn one pixel in from the right and bottom, so its last row and column stay
    // inside the widget.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void PanelLabel::mousePressEvent(QMouseEvent* event) {
    event->accept();
    emit mousePressed();
}

}  // namespace kalvex
