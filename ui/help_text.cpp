/*
 * Keeps the help text as a fixed list of lines; each entry is one line of the help box, and empty
 * entries are blank lines.
 */
#include "ui/help_text.h"

namespace kalvex {

const QStringList& HelpText() {
    // A function-local static: the list is built on the first call only, and C++ guarantees that
    // first initialisation runs once even if two threads call together; later calls reuse it.
    static const QStringList text = {
        "Kalvex 2.16",
        "A sound-card meter of R, L, C and ESR.",
        "",
        "Kalvex measures the resistance, inductance and",
        "capacitance of unknown components.",
        "",
        "It measures amplitude and phase with sine signals",
        "of 1102.5 and 11025 Hz made by the sound card.",
        "The hardware is just wires, probes and a resistor.",
        "",
        "Calibrate before measuring: the input and output",
        "volumes are unknown, and Kalvex does not set them.",
        "Set them with the system's mixer; the \"Level\" bar",
        "helps to find the best volume, 70...90% of full scale.",
        "",
        "When the volumes are set, short the probes and press",
        "\"Cal.0\". Kalvex is then ready for use.",
        "",
        "For high accuracy press \"Cal.^\" as well, with the",
        "probes open: it removes the input impedance's effect.",
        "",
        "Finally calibrate with a standard resistor whose",
        "value you set in Kalvex.ini (CE_real and CE_imag);",
        "the button \"Cal.R\" is offered in mode \"Ref.\" only.",
        "",
        "Ranges after calibration:",
        "     R = 0.0003 ohm (resolution) ... 3 Mohm",
        "     L = 10 nH ... 100 H",
        "     C = 1 pF ... 10 000  uF",
        "",
        "The colour of a result tells the frequency used:",
        "yellow for 1102.5 Hz, green for 11025 Hz.",
        "",
        "44100 sps, 16 bit, stereo; measurement period 0.5 s.",
    };
    // Every caller gets a reference to this one const list, which lives until the program ends.
    return text;
}

}  // namespace kalvex
