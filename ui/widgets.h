#pragma once
// The few control kinds the toolkit lacks: an image with an off-screen drawing surface,
// a rectangle shape with a settable width, and a panel that reports mouse presses.

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QWidget>
#include <cstdint>

namespace kalvex {

// A 0x00BBGGRR colour value as a QColor.
QColor ColorFromBgr(uint32_t bgr);

// An image control whose picture is a drawing surface of the control's size. The surface
// exists from the first drawing on; before that the control shows its parent's face.
// Window thread.
class ImageCanvas : public QWidget {
public:
    explicit ImageCanvas(QWidget* parent = nullptr);

    void setPenWidth(int width) { penWidth_ = width; }
    int penWidth() const { return penWidth_; }

    void fill(const QColor& color);
    // Draws `picture` unscaled with its top-left corner at `at`.
    void drawPicture(QPoint at, const QImage& picture);
    // A line from `from` to `to` in `color` with the pen width, aliased, clipped to the
    // surface.
    void drawLine(QPoint from, QPoint to, const QColor& color);
    QColor pixel(QPoint at);

    const QImage& surface() { return ensureSurface(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage& ensureSurface();

    QImage surface_;
    int penWidth_ = 1;
};

// A rectangle with fill and outline colours; its width is what the program changes.
class ShapeWidget : public QWidget {
public:
    ShapeWidget(const QColor& fill, const QColor& outline, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_;
    QColor outline_;
};

// A panel (a label with a bevel) that reports every mouse press, whatever the button.
class PanelLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

signals:
    void mousePressed();

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

}  // namespace kalvex
