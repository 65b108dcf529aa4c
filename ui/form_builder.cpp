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

QFont MakeFont(const FontSpec& spec) {
    QFont font(spec.face == FontFace::Terminal ? QStringLiteral("DejaVu Sans Mono")
                                               : QStringLiteral("DejaVu Sans"));
    font.setStyleHint(spec.face == FontFace::Terminal ? QFont::Monospace : QFont::SansSerif);
    font.setPixelSize(spec.pixelSize);
    font.setBold(spec.bold);
    return font;
}

void ApplyColours(QWidget* widget, const ControlSpec& spec) {
    QPalette palette = widget->palette();
    if (spec.color) {
        palette.setColor(QPalette::WindowText, ColorFromBgr(*spec.color));
        palette.setColor(QPalette::ButtonText, ColorFromBgr(*spec.color));
    }
    if (spec.background) {
        palette.setColor(QPalette::Window, ColorFromBgr(*spec.background));
        widget->setAutoFillBackground(true);
    }
    widget->setPalette(palette);
}

QWidget* MakePanel(const ControlSpec& spec, QWidget* parent) {
    auto* panel = new PanelLabel(spec.text, parent);
    // Panels are opaque: Panel4 hides the status bar's text beneath it.
    panel->setAutoFillBackground(true);
    // The caption starts right inside the bevel, as the panel draws it.
    panel->setIndent(0);
    if (spec.bevel > 0) {
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setLineWidth(spec.bevel);
    }
    panel->setAlignment(spec.centred ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
    return panel;
}

QWidget* MakeImage(const ControlSpec& spec, QWidget* parent) {
    if (spec.picture.isEmpty()) return new ImageCanvas(parent);
    auto* image = new QLabel(parent);
    image->setPixmap(QPixmap(spec.picture));
    image->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return image;
}

QWidget* MakeMemo(const ControlSpec& spec, QWidget* parent) {
    auto* memo = new QPlainTextEdit(parent);
    memo->setLineWrapMode(QPlainTextEdit::NoWrap);
    memo->setPlainText(spec.text);
    // Only the log takes the Tab key as text and has a scroll bar.
    const bool log = spec.name == QLatin1String("Memo3");
    memo->setTabChangesFocus(!log);
    memo->setVerticalScrollBarPolicy(log ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return memo;
}

QWidget* MakeStatusBar(QWidget* parent) {
    auto* bar = new QWidget(parent);
    // The status bar takes no mouse input; it stays drawn as enabled.
    bar->setAttribute(Qt::WA_TransparentForMouseEvents);
    int x = 0;
    for (int i = 0; i < static_cast<int>(StatusPanels().size()); ++i) {
        const StatusPanelSpec& spec = StatusPanels()[i];
        auto* panel = new QLabel(spec.text, bar);
        panel->setObjectName(StatusPanelName(i));
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setLineWidth(1);
        panel->setIndent(2);
        panel->setGeometry(x, 2, spec.width - 2, 19);
        x += spec.width;
    }
    return bar;
}

QWidget* MakeWidget(const ControlSpec& spec, QWidget* parent) {
    switch (spec.kind) {
        case ControlKind::Label: {
            auto* label = new QLabel(spec.text, parent);
            label->setAlignment(spec.centred ? Qt::AlignHCenter | Qt::AlignTop
                                             : Qt::AlignLeft | Qt::AlignTop);
            return label;
        }
        case ControlKind::Image:
            return MakeImage(spec, parent);
        case ControlKind::Panel:
            return MakePanel(spec, parent);
        case ControlKind::Memo:
            return MakeMemo(spec, parent);
        case ControlKind::Button:
            return new QPushButton(spec.text, parent);
        case ControlKind::RadioButton: {
            auto* radio = new QRadioButton(parent);
            radio->setChecked(spec.checked);
            return radio;
        }
        case ControlKind::StatusBar:
            return MakeStatusBar(parent);
        case ControlKind::Shape:
            return new ShapeWidget(ColorFromBgr(spec.color.value_or(0xFFFFFF)),
                                   ColorFromBgr(spec.background.value_or(0)), parent);
        case ControlKind::ScrollBar: {
            auto* scroll = new QScrollBar(Qt::Horizontal, parent);
            scroll->setRange(-100, 100);
            scroll->setValue(0);
            // Qt's scroll bars take no focus of their own; this one holds a place in the tab
            // order.
            scroll->setFocusPolicy(Qt::StrongFocus);
            return scroll;
        }
        case ControlKind::Edit:
            return new QLineEdit(spec.text, parent);
        case ControlKind::Timer:
            return nullptr;
    }
    return nullptr;
}

void Connect(QObject* control, const std::function<void()>& handler) {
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
    form->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                         Qt::WindowCloseButtonHint);
    form->setFixedSize(kClientWidth, kClientHeight);
    form->setFont(MakeFont({}));

    std::vector<std::pair<int, QWidget*>> tabOrder;
    std::vector<std::pair<QObject*, const ControlSpec*>> withHandlers;
    for (const ControlSpec& spec : FormLayout()) {
        QObject* control = nullptr;
        if (spec.kind == ControlKind::Timer) {
            auto* timer = new QTimer(form);
            timer->setInterval(spec.interval);
            timer->start();
            control = timer;
        } else {
            QWidget* parent = spec.parent.isEmpty() ? form : Control<QWidget>(form, spec.parent);
            QWidget* widget = MakeWidget(spec, parent);
            widget->setGeometry(spec.geometry);
            if (spec.font.face != FontFace::Sans || spec.font.pixelSize != 11 || spec.font.bold) {
                widget->setFont(MakeFont(spec.font));
            }
            ApplyColours(widget, spec);
            widget->setVisible(spec.visible);
            // Panels hold a Tab position but never take the focus; Qt would refuse to chain
            // them and leave the next control at its creation place.
            if (spec.tab >= 0 && widget->focusPolicy() != Qt::NoFocus) {
                tabOrder.emplace_back(spec.tab, widget);
            }
            control = widget;
        }
        control->setObjectName(spec.name);
        if (!spec.handler.isEmpty()) withHandlers.emplace_back(control, &spec);
    }

    std::stable_sort(tabOrder.begin(), tabOrder.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 1; i < tabOrder.size(); ++i) {
        QWidget::setTabOrder(tabOrder[i - 1].second, tabOrder[i].second);
    }

    for (const auto& [control, spec] : withHandlers) {
        const auto handler = handlers.find(spec->handler);
        if (handler != handlers.end()) Connect(control, handler->second);
    }
}

void CentreOnScreen(QWidget* window) {
    if (const QScreen* screen = window->screen()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
}

}  // namespace kalvex
