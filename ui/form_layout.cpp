/*
 * Holds the main window's layout as data: MakeLayout builds one ControlRow per control, FormLayout
 * keeps that list for the life of the process, and StatusPanels and StatusPanelName describe the
 * status bar's panels for the builder and the tests. Row order is creation order, so a parent row
 * precedes its children, a later sibling is stacked above an earlier one, and equal Tab positions
 * keep this order.
 */
#include "ui/form_layout.h"

#include <QStringList>
#include <string_view>

#include "measure/measurement.h"
#include "ui/help_text.h"

namespace kalvex {
namespace {

// Packed colour values read by ColorFromBgr; black and white are the same in either byte order.
constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kWhite = 0xFFFFFF;

// The OEM code page's box-drawing block 0xB0 to 0xDF; the bracket under the L and C
// columns is stored in it.
QString DecodeOem(std::string_view bytes) {
    // clang-format off
    static const char16_t kBoxDrawing[48] = {
        u'░', u'▒', u'▓', u'│', u'┤', u'╡', u'╢', u'╖', u'╕', u'╣', u'║', u'╗', u'╝', u'╜', u'╛', u'┐',
        u'└', u'┴', u'┬', u'├', u'─', u'┼', u'╞', u'╟', u'╚', u'╔', u'╩', u'╦', u'╠', u'═', u'╬', u'╧',
        u'╨', u'╤', u'╥', u'╙', u'╘', u'╒', u'╓', u'╫', u'╪', u'┘', u'┌', u'█', u'▄', u'▌', u'▐', u'▀',
    };
    // clang-format on
    QString text;
    // Each byte becomes one character: bytes 0xB0 to 0xDF index the 48-entry table at b - 0xB0,
    // and any other byte keeps its own code value, so plain ASCII passes through unchanged.
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        text += b >= 0xB0 && b <= 0xDF ? QChar(kBoxDrawing[b - 0xB0]) : QChar(b);
    }
    return text;
}

// Panel4 comes after StatusBar1, so as the later sibling it is drawn over the bar's panel 1.
// Image1 has no picture and so becomes the canvas the meter is drawn on.
std::vector<ControlRow> MakeLayout() {
    using K = ControlKind;
    // Shared by the two readout panels, Panel1 and Panel3.
    const FontStyle readout{FontFace::Sans, 16, true};
    // Stored as code-page bytes and decoded once while the table is built; Label6 shows it in the
    // terminal face.
    const QString esrBracket = DecodeOem("\xC0\xC4\x20\x45\x53\x52\x20\xC4\xD9");
    // One control per entry reads best as a table.
    // clang-format off
    return {
        {.name = "Label1", .kind = K::Label, .geometry = {66, 148, 25, 17}, .text = "R",
         .color = kBlack, .centred = true},
        {.name = "Label2", .kind = K::Label, .geometry = {106, 148, 25, 17}, .text = "L",
         .color = kBlack, .centred = true},
        {.name = "Label3", .kind = K::Label, .geometry = {146, 148, 25, 17}, .text = "C",
         .color = kBlack, .centred = true},
        {.name = "Label4", .kind = K::Label, .geometry = {188, 148, 25, 17}, .text = "Ref.",
         .color = kBlack, .centred = true},
        {.name = "Label7", .kind = K::Label, .geometry = {184, 177, 25, 17}, .text = " ",
         .color = kBlack, .centred = true},
        {.name = "Label5", .kind = K::Label, .geometry = {66, 177, 25, 17}, .text = "LC",
         .color = kBlack, .centred = true},
        {.name = "Label6", .kind = K::Label, .geometry = {107, 179, 65, 12}, .text = esrBracket,
         .font = {FontFace::Terminal, 11, false}, .color = kBlack, .centred = true},
        {.name = "Image5", .kind = K::Image, .geometry = {272, 168, 256, 80}, .visible = false,
         .picture = ":/scales/capacitance.png"},
        {.name = "Image3", .kind = K::Image, .geometry = {272, 0, 256, 80}, .visible = false,
         .picture = ":/scales/resistance.png"},
        {.name = "Image4", .kind = K::Image, .geometry = {272, 84, 256, 80}, .visible = false,
         .picture = ":/scales/inductance.png"},
        {.name = "Panel2", .kind = K::Panel, .geometry = {4, 20, 264, 114}, .bevel = 3, .tab = 1},
        {.name = "Image1", .kind = K::Image, .parent = "Panel2", .geometry = {4, 4, 256, 106}},
        {.name = "Panel5", .kind = K::Panel, .parent = "Panel2", .geometry = {80, 77, 109, 13},
         .text = "<>", .color = kWhite, .background = kBlack, .centred = true, .visible = false,
         .handler = "Panel5MouseDown"},
        {.name = "Memo1", .kind = K::Memo, .geometry = {512, 28, 225, 209},
         .text = QString(13, u'\n'), .tab = 2},
        {.name = "Memo2", .kind = K::Memo, .geometry = {304, 24, 29, 93},
         .text = HelpText().join(u'\n'), .visible = false, .tab = 3},
        {.name = "Button3", .kind = K::Button, .geometry = {248, 212, 17, 17}, .text = "?",
         .tab = 5, .handler = "Button3Click"},
        {.name = "Memo3", .kind = K::Memo, .geometry = {352, 28, 149, 181},
         .text = QString::fromUtf8("1 сек\n\n\n\n"), .tab = 6},
        {.name = "Button4", .kind = K::Button, .geometry = {352, 220, 37, 21}, .text = "Start",
         .tab = 7, .handler = "Button4Click"},
        {.name = "Button5", .kind = K::Button, .geometry = {400, 220, 101, 21},
         .text = "Copy all", .tab = 8, .handler = "Button5Click"},
        {.name = "Panel1", .kind = K::Panel, .geometry = {44, 112, 185, 33}, .text = "P1",
         .font = readout, .color = kLime, .background = kBlack, .bevel = 3, .centred = true,
         .tab = 10},
        {.name = "Button2", .kind = K::Button, .geometry = {120, 76, 37, 21}, .text = "Cal.R",
         .visible = false, .tab = 0, .handler = "Button2Click"},
        {.name = "RadioButton1", .kind = K::RadioButton, .geometry = {76, 162, 45, 16},
         .tab = 11, .handler = "RadioButton1Click", .checked = true},
        {.name = "RadioButton2", .kind = K::RadioButton, .geometry = {112, 162, 49, 16},
         .tab = 12, .handler = "RadioButton1Click"},
        {.name = "RadioButton3", .kind = K::RadioButton, .geometry = {152, 162, 49, 16},
         .tab = 13, .handler = "RadioButton1Click"},
        {.name = "StatusBar1", .kind = K::StatusBar, .geometry = {0, 242, 273, 21}},
        {.name = "Button1", .kind = K::Button, .geometry = {4, 156, 33, 33}, .text = "Cal.0",
         .tab = 4, .handler = "Button1Click"},
        {.name = "RadioButton4", .kind = K::RadioButton, .geometry = {192, 162, 49, 16},
         .tab = 15, .handler = "RadioButton1Click"},
        {.name = "Button6", .kind = K::Button, .geometry = {236, 156, 33, 33}, .text = "Cal.^",
         .color = kBlack, .tab = 9, .handler = "Button6Click"},
        {.name = "Panel3", .kind = K::Panel, .geometry = {44, 196, 185, 33}, .text = "P3",
         .font = readout, .color = kLime, .background = kBlack, .bevel = 3, .centred = true,
         .tab = 16},
        {.name = "Panel4", .kind = K::Panel, .geometry = {100, 244, 161, 19}, .text = " Level",
         .bevel = 1, .tab = 17},
        {.name = "Image2", .kind = K::Image, .parent = "Panel4", .geometry = {33, 4, 125, 13},
         .picture = ":/scales/level.png"},
        {.name = "Shape1", .kind = K::Shape, .parent = "Panel4", .geometry = {35, 9, 107, 2},
         .color = kLime, .background = kLime},
        {.name = "Shape2", .kind = K::Shape, .parent = "Panel4", .geometry = {154, 8, 2, 4},
         .color = kYellow, .background = kRed},
        {.name = "ScrollBar1", .kind = K::ScrollBar, .geometry = {528, 8, 193, 13}, .tab = 18},
        {.name = "Edit1", .kind = K::Edit, .geometry = {352, 4, 149, 21}, .text = "1000",
         .tab = 19},
        {.name = "Timer1", .kind = K::Timer, .handler = "Timer1Timer", .interval = 50},
    };
    // clang-format on
}

}  // namespace

const std::vector<ControlRow>& FormLayout() {
    // Built on the first call and never changed afterwards; BuildForm keeps pointers to its rows,
    // which stay valid until the process ends.
    static const std::vector<ControlRow> layout = MakeLayout();
    return layout;
}

const std::vector<StatusPanelRow>& StatusPanels() {
    // Widths, not positions: each panel starts where the widths of the ones before it add up to.
    static const std::vector<StatusPanelRow> panels = {
        {100, "CPU: 0% load"},
        {161, "Level:"},
        {50, ""},
    };
    return panels;
}

// Index 0 gives "StatusBar1.Panel0"; the prefix keeps these names apart from form panels such as
// Panel1.
QString StatusPanelName(int index) { return QStringLiteral("StatusBar1.Panel%1").arg(index); }

}  // namespace kalvex
