#pragma once
// The main window as data: every control with its kind, parent, geometry, texts, fonts,
// colours, visibility, tab order and handler. The builder turns this into widgets; code
// elsewhere changes only texts, colours, visibility, two shape widths and the meter's
// drawing surface.

#include <QRect>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace kalvex {

inline constexpr const char* kFormCaption = "Kalvex 2.16";
inline constexpr int kClientWidth = 273;
inline constexpr int kClientHeight = 263;

enum class ControlKind {
    Label,
    Image,
    Panel,
    Memo,
    Button,
    RadioButton,
    StatusBar,
    Shape,
    ScrollBar,
    Edit,
    Timer,
};

// The window's font stands for a sans at 11 px; "Terminal" for a monospace with the
// box-drawing characters.
enum class FontFace { Sans, Terminal };

struct FontStyle {
    FontFace face = FontFace::Sans;
    int pixelSize = 11;
    bool bold = false;
};

struct ControlRow {
    QString name{};
    ControlKind kind = ControlKind::Label;
    QString parent{};  // empty: the window
    QRect geometry{};
    QString text{};  // memos: lines joined by '\n'
    FontStyle font{};
    std::optional<uint32_t> color{};       // font colour, or a shape's fill (0x00BBGGRR)
    std::optional<uint32_t> background{};  // or a shape's outline
    int bevel = 0;                         // width of the lowered outer bevel; 0: none
    bool centred = false;
    bool visible = true;
    int tab = -1;       // position in the window's tab order; -1: none
    QString handler{};  // event handler name; empty: none
    QString picture{};  // resource path of an image's picture
    bool checked = false;
    int interval = 0;  // timers, in ms
};

struct StatusPanelRow {
    int width;
    QString text;
};

// The controls in creation order (later ones lie on top of earlier siblings).
const std::vector<ControlRow>& FormLayout();

// StatusBar1's panels, left to right.
const std::vector<StatusPanelRow>& StatusPanels();

// Object name of StatusBar1's panel `index`.
QString StatusPanelName(int index);

}  // namespace kalvex
