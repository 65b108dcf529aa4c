/*
 * Turns the layout table into the main window's widgets. BuildForm walks FormLayout() once, in
 * order, making each control through MakeWidget (or as a QTimer), placing it under its named
 * parent and then setting geometry, font, colours and visibility, while it records tab positions
 * and handler names. Only once every row exists does it chain the Tab order and connect handlers,
 * so settings made at creation, such as a radio button's initial check, run no handler. A row's
 * parent is looked up by name, so the parent row must come earlier in the table.
 */
#include "ui/form_builder.h"

#include <QFont>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>

#include "ui/form_layout.h"
#include "ui/widgets.h"

namespace kalvex {
namespace {

QFont MakeFont(const FontStyle& row) {
    // Terminal maps to a monospace face and every other face to a sans one; the style hint lets Qt
    // pick a substitute of the same kind when the named face is missing.
    QFont font(row.face == FontFace::Terminal ? QStringLiteral("DejaVu Sans Mono")
                                              : QStringLiteral("DejaVu Sans"));
    font.setStyleHint(row.face == FontFace::Terminal ? QFont::Monospace : QFont::SansSerif);
    font.setPixelSize(row.pixelSize);
    font.setBold(row.bold);
    return font;
}

void ApplyColours(QWidget* widget, const ControlRow& row) {
    QPalette palette = widget->palette();
    // Table colours are BGR-packed and go through ColorFromBgr. The text colour is set for both
    // roles so that labels and buttons alike take it; a background is painted only with autofill
    // on, which is why it is switched on here.
    if (row.color) {
        palette.setColor(QPalette::WindowText, ColorFromBgr(*row.color));
        palette.setColor(QPalette::ButtonText, ColorFromBgr(*row.color));
    }
    if (row.background) {
        palette.setColor(QPalette::Window, ColorFromBgr(*row.background));
        widget->setAutoFillBackground(true);
    }
    widget->setPalette(palette);
}

QWidget* MakePanel(const ControlRow& row, QWidget* parent) {
    auto* panel = new PanelLabel(row.text, parent);
    // Panels are opaque: Panel4 hides the status bar's text beneath it.
    panel->setAutoFillBackground(true);
    // The caption starts right inside the bevel, as the panel draws it.
    panel->setIndent(0);
    // A bevel of 0 leaves the panel frameless (Panel5); otherwise the bevel is the frame's line
    // width: 3 for the readouts, 1 for Panel4.
    if (row.bevel > 0) {
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setLineWidth(row.bevel);
    }
    panel->setAlignment(row.centred ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
    return panel;
}

QWidget* MakeImage(const ControlRow& row, QWidget* parent) {
    // Without a picture the image is a canvas to draw on (Image1, the meter); with one it is a
    // fixed pixmap shown from its top left.
    if (row.picture.isEmpty()) return new ImageCanvas(parent);
    auto* image = new QLabel(parent);
    image->setPixmap(QPixmap(row.picture));
    image->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return image;
}

QWidget* MakeMemo(const ControlRow& row, QWidget* parent) {
    auto* memo = new QPlainTextEdit(parent);
    // NoWrap keeps each stored line on one visual line, so long lines are never broken across
    // rows.
    memo->setLineWrapMode(QPlainTextEdit::NoWrap);
    memo->setPlainText(row.text);
    // Only the log takes the Tab key as text and has a scroll bar.
    const bool log = row.name == QLatin1String("Memo3");
    memo->setTabChangesFocus(!log);
    memo->setVerticalScrollBarPolicy(log ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return memo;
}

QWidget* MakeStatusBar(QWidget* parent) {
    auto* bar = new QWidget(parent);
    // The status bar takes no mouse input; it stays drawn as enabled.
    bar->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Each panel starts where the previous one's full width ends but is drawn 2 px narrower,
    // leaving a gap: widths 100, 161 and 50 give panels at x 0, 100 and 261 with widths 98, 159
    // and 48.
    int x = 0;
    for (int i = 0; i < static_cast<int>(StatusPanels().size()); ++i) {
        const StatusPanelRow& row = StatusPanels()[i];
        auto* panel = new QLabel(row.text, bar);
        panel->setObjectName(StatusPanelName(i));
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setLineWidth(1);
        panel->setIndent(2);
        panel->setGeometry(x, 2, row.width - 2, 19);
        x += row.width;
    }
    return bar;
}

QWidget* MakeWidget(const ControlRow& row, QWidget* parent) {
    switch (row.kind) {
        case ControlKind::Label: {
            auto* label = new QLabel(row.text, parent);
            // Labels keep their text at the top of their box; centred ones are centred only
            // horizontally.
            label->setAlignment(row.centred ? Qt::AlignHCenter | Qt::AlignTop
                                            : Qt::AlignLeft | Qt::AlignTop);
            return label;
        }
        case ControlKind::Image:
            return MakeImage(row, parent);
        case ControlKind::Panel:
            return MakePanel(row, parent);
        case ControlKind::Memo:
            return MakeMemo(row, parent);
        case ControlKind::Button:
            return new QPushButton(row.text, parent);
        case ControlKind::RadioButton: {
            auto* radio = new QRadioButton(parent);
            radio->setChecked(row.checked);
            return radio;
        }
        case ControlKind::StatusBar:
            return MakeStatusBar(parent);
        case ControlKind::Shape:
            // A shape whose row gives no colours gets white as its colour and black as its
            // background.
            return new ShapeWidget(ColorFromBgr(row.color.value_or(0xFFFFFF)),
                                   ColorFromBgr(row.background.value_or(0)), parent);
        case ControlKind::ScrollBar: {
            auto* scroll = new QScrollBar(Qt::Horizontal, parent);
            // The range is -100 to 100, with the thumb starting in the middle at 0.
            scroll->setRange(-100, 100);
            scroll->setValue(0);
            // Qt's scroll bars take no focus of their own; this one holds a place in the tab
            // order.
            scroll->setFocusPolicy(Qt::StrongFocus);
            return scroll;
        }
        case ControlKind::Edit:
            return new QLineEdit(row.text, parent);
        case ControlKind::Timer:
            return nullptr;
    }
    return nullptr;
}

void Connect(QObject* control, const std::function<void()>& handler) {
    // Hooks the handler to the control's own signal, by type. toggled fires on both check and
    // uncheck, so only the checking side calls it: choosing RadioButton2 calls the shared handler
    // once, not a second time for RadioButton1 losing its check. Controls of any other type get
    // nothing.
    if (auto* radio = qobject_cast<QRadioButton*>(control)) {
        QObject::connect(radio, &QRadioButton::toggled, radio, [handler](bool checked) {
            if (checked) handler();
        });
    } else if (auto* button = qobject_cast<QPushButton*>(control)) {
        QObject::connect(button, &QPushButton::clicked, button, [handler] { handler(); });
    } else if (auto* panel = qobject_cast<PanelLabel*>(control)) {
        QObject::connect(panel, &PanelLabel::mousePressed, panel, handler);
    } else if (auto* timer = qobject_cast<QTimer*>(control)) {
        QObject::connect(timer, &QTimer::timeout, timer, handler);
    }
}

}  // namespace

void BuildForm(QWidget* form, const FormHandlers& handlers) {
    form->setWindowTitle(QString::fromUtf8(kFormCaption));
    form->setWindowIcon(QIcon(QStringLiteral(":/icons/kalvex.png")));
    // With CustomizeWindowHint Qt shows only the listed title-bar buttons, so leaving out the
    // maximise hint removes that button.
    form->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                         Qt::WindowCloseButtonHint);
    // Minimum and maximum sizes both become the client size, so the user cannot resize the window.
    form->setFixedSize(kClientWidth, kClientHeight);
    // The form's font is the default style; each control inherits it unless its row differs.
    form->setFont(MakeFont({}));

    std::vector<std::pair<int, QWidget*>> tabOrder;
    std::vector<std::pair<QObject*, const ControlRow*>> withHandlers;
    for (const ControlRow& row : FormLayout()) {
        QObject* control = nullptr;
        if (row.kind == ControlKind::Timer) {
            auto* timer = new QTimer(form);
            timer->setInterval(row.interval);
            timer->start();
            control = timer;
        } else {
            // Parents are found by object name, so a parent row must already have been built;
            // Control asserts that it exists.
            QWidget* parent = row.parent.isEmpty() ? form : Control<QWidget>(form, row.parent);
            QWidget* widget = MakeWidget(row, parent);
            widget->setGeometry(row.geometry);
            // Only rows that differ from the default style (sans, 11 px, not bold) get a font of
            // their own; the rest inherit the form's.
            if (row.font.face != FontFace::Sans || row.font.pixelSize != 11 || row.font.bold) {
                widget->setFont(MakeFont(row.font));
            }
            ApplyColours(widget, row);
            // Set while the form is still unshown: false marks the control hidden, so showing the
            // form leaves it out, and true lets it appear along with the form.
            widget->setVisible(row.visible);
            // Panels hold a Tab position but never take the focus; Qt would refuse to chain
            // them and leave the next control at its creation place.
            if (row.tab >= 0 && widget->focusPolicy() != Qt::NoFocus) {
                tabOrder.emplace_back(row.tab, widget);
            }
            control = widget;
        }
        control->setObjectName(row.name);
        // Keeps a pointer into the table; FormLayout's vector is static and never changes, so the
        // pointer stays valid after this function returns.
        if (!row.handler.isEmpty()) withHandlers.emplace_back(control, &row);
    }

    // stable_sort keeps layout order for equal tab values. Chaining each neighbouring pair makes
    // one sequence: tabs 2, 4, 5 put Memo1, then Button1, then Button3.
    std::stable_sort(tabOrder.begin(), tabOrder.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 1; i < tabOrder.size(); ++i) {
        QWidget::setTabOrder(tabOrder[i - 1].second, tabOrder[i].second);
    }

    for (const auto& [control, row] : withHandlers) {
        // A name absent from the map leaves its control unconnected, as with the empty map the
        // tests pass.
        const auto handler = handlers.find(row->handler);
        if (handler != handlers.end()) Connect(control, handler->second);
    }
}

void CentreOnScreen(QWidget* window) {
    if (const QScreen* screen = window->screen()) {
        // frameGeometry includes the title bar and border, so the whole framed window, not just
        // its client area, is centred on the screen's available area; a window without a screen is
        // left where it is.
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
}

}  // namespace kalvex
