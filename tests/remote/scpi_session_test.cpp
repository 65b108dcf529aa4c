// The command table and the error queue through Session::feed, on a fake instrument that
// records what it was asked.

#include "remote/scpi_session.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kalvex::remote {
namespace {

class FakeInstrument : public Instrument {
public:
    InstrumentSettings current;
    std::vector<std::string> calls;
    Outcome next;  // what the next outcome-returning call gives
    Reading reading;
    uint64_t nextId = 7;

    InstrumentSettings settings() const override { return current; }
    void setFunction(LcrFunction f) override {
        current.function = f;
        calls.push_back("function " + std::string(LcrFunctionName(f)));
    }
    void setTone(Tone t) override {
        current.tone = t;
        calls.push_back(t == Tone::Low ? "tone low" : "tone high");
    }
    void setAperture(Aperture a, int blocks) override {
        current.aperture = a;
        current.blocks = blocks;
        calls.push_back("aperture " + std::to_string(static_cast<int>(a)) + " " +
                        std::to_string(blocks));
    }
    void setTriggerSource(TriggerSource s) override {
        current.source = s;
        calls.push_back("source " + std::to_string(static_cast<int>(s)));
    }
    void reset() override { calls.push_back("reset"); }
    void initiate() override { calls.push_back("initiate"); }
    Outcome trigger(bool bus, uint64_t& id) override {
        calls.push_back(bus ? "trigger bus" : "trigger");
        if (next.ok()) id = nextId;
        return next;
    }
    Outcome waitMeasurement(uint64_t id) override {
        calls.push_back("wait " + std::to_string(id));
        return next;
    }
    Reading fetch() override {
        calls.push_back("fetch");
        return reading;
    }
    Outcome correct(CorrectionStep step) override {
        calls.push_back("correct " + std::to_string(static_cast<int>(step)));
        return next;
    }
    Outcome moveProbes(std::string_view text) override {
        calls.push_back("probes " + std::string(text));
        return next;
    }
};

// All of the queue, oldest first, as the codes alone.
std::vector<int> drain(Session& s) {
    std::vector<int> codes;
    while (true) {
        const std::string e = s.feed(":SYST:ERR?\n");
        const int code = std::stoi(e);
        if (code == 0) return codes;
        codes.push_back(code);
    }
}

struct Case {
    std::string input;               // one or more lines
    std::string answer;              // everything sent back
    std::vector<std::string> calls;  // what the instrument was asked, in order
    std::vector<int> errors;         // the queue afterwards
};

class Commands : public ::testing::TestWithParam<Case> {};

TEST_P(Commands, AnswerCallsAndErrors) {
    const Case& c = GetParam();
    FakeInstrument instrument;
    instrument.reading.value = {4.70012e-6, 0.299871};
    Session session(instrument, "Kalvex,kalvex-cli,0,9.9");
    EXPECT_EQ(session.feed(c.input), c.answer);
    EXPECT_EQ(instrument.calls, c.calls);
    EXPECT_EQ(drain(session), c.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Commands,
    ::testing::Values(
        Case{"*IDN?\n", "Kalvex,kalvex-cli,0,9.9\n", {}, {}},
        Case{"*idn?;*OPC?\n", "Kalvex,kalvex-cli,0,9.9;1\n", {"wait 0"}, {}},
        Case{":FETC?\n", "+4.70012E-06,+2.99871E-01,+0\n", {"fetch"}, {}},
        Case{"fetch:imp:form?\n", "+4.70012E-06,+2.99871E-01,+0\n", {"fetch"}, {}},
        Case{"FUNC:IMP csrs;FUNC:IMP?\n", "CSRS\n", {"function CSRS"}, {}},
        Case{":FUNC:IMP XYZ\n", "", {}, {-224}}, Case{":FUNC:IMP \"CSRS\"\n", "", {}, {-104}},
        Case{"FREQ 11025;FREQ?\n", "+1.10250E+04\n", {"tone high"}, {}},
        Case{"FREQ:CW 1.1025KHZ\n", "", {"tone low"}, {}}, Case{"FREQ 1000\n", "", {}, {-222}},
        Case{"FREQ abc\n", "", {}, {-104}}, Case{"FREQ 1.2.3\n", "", {}, {-121}},
        Case{"FREQ\n", "", {}, {-109}}, Case{"APER LONG\n", "", {"aperture 2 16"}, {}},
        Case{"APER short,8;APER?\n", "SHOR,8\n", {"aperture 0 8"}, {}},
        Case{"APER MED,256\n", "", {"aperture 1 256"}, {}}, Case{"APER MED,257\n", "", {}, {-222}},
        Case{"APER MED,0\n", "", {}, {-222}}, Case{"APER MED,2.5\n", "", {}, {-224}},
        Case{"APER FOO\n", "", {}, {-224}}, Case{"APER? 1\n", "", {}, {-108}},
        Case{"TRIG:SOUR bus;TRIG:SOUR?\n", "BUS\n", {"source 1"}, {}},
        Case{"TRIG:SOUR EXTERNAL;:TRIG:SOUR HOLD\n", "", {"source 3", "source 2"}, {}},
        Case{"TRIG:SOUR NOW\n", "", {}, {-224}},
        Case{"FORM ASC;FORM:DATA ascii;FORM?\n", "ASC\n", {}, {}},
        Case{"FORM REAL\n", "", {}, {-224}},
        Case{"INIT;INIT:IMM\n", "", {"initiate", "initiate"}, {}},
        Case{"*TRG;*WAI\n", "", {"trigger bus", "wait 7"}, {}},
        Case{"TRIG;*OPC?\n", "1\n", {"trigger", "wait 7"}, {}},
        Case{"*RST;*CLS\n", "", {"reset"}, {}},
        // Headers after ';' are looked up below the previous header first, then from the root.
        Case{":CORR:SHOR;OPEN;LOAD:EXEC\n", "", {"correct 0", "correct 1", "correct 2"}, {}},
        Case{"FUNC:IMP RX;FREQ 11025\n", "", {"function RX", "tone high"}, {}},
        Case{":KALV:PROB \"C=4.7u,ESR=0.3\";:KALV:PROB short\n",
             "",
             {"probes C=4.7u,ESR=0.3", "probes short"},
             {}},
        // A command error ends its line; answers before it are sent, the next line runs.
        Case{"*IDN?;NOSUCH;*IDN?\n*OPC?\n", "Kalvex,kalvex-cli,0,9.9\n1\n", {"wait 0"}, {-113}},
        Case{"FREQ 1000;FREQ?\n", "+1.10250E+03\n", {}, {-222}},
        Case{"\x01\x02\xff\n:FUNC:IMP LSRS\n", "", {"function LSRS"}, {-101}},
        Case{std::string(70000, 'F') + "\n*IDN?\n", "Kalvex,kalvex-cli,0,9.9\n", {}, {-363}},
        Case{"\n\r\n;;\n", "", {}, {}}));

TEST(Session, InstrumentOutcomesLandInTheQueueWithTheirDetail) {
    FakeInstrument instrument;
    Session session(instrument);
    instrument.next = {ScpiError::SettingsConflict, "moved by hand"};
    session.feed(":KALV:PROB \"open\"\n");
    instrument.next = {ScpiError::Execution, "Floating point division by zero"};
    session.feed(":CORR:SHOR\n");
    instrument.next = {ScpiError::TriggerIgnored, "busy"};
    session.feed("*TRG\n");
    EXPECT_EQ(session.feed("SYST:ERR?;:SYST:ERR?\n"),
              "-221,\"Settings conflict;moved by hand\";"
              "-200,\"Execution error;Floating point division by zero\"\n");
    EXPECT_EQ(session.feed("*CLS;SYST:ERR?\n"), "0,\"No error\"\n");
}

TEST(Session, FetchStatusAndAFailedFetchAnswersNothing) {
    FakeInstrument instrument;
    Session session(instrument);
    struct Row {
        int status;
        std::string answer;
    } rows[] = {{kStatusGood, "+1.00000E+03,-2.50000E-01,+0\n"},
                {kStatusOverload, "+1.00000E+03,-2.50000E-01,+1\n"},
                {kStatusArithmetic, "+9.90000E+37,+9.90000E+37,+2\n"}};
    instrument.reading.value = {1000, -0.25};
    for (const Row& r : rows) {
        instrument.reading.status = r.status;
        EXPECT_EQ(session.feed("FETC?\n"), r.answer);
    }
    instrument.reading.outcome = {ScpiError::DataStale, "no measurement was triggered"};
    EXPECT_EQ(session.feed("FETC?\n"), "");
    EXPECT_EQ(session.feed("SYST:ERR?\n"),
              "-230,\"Data corrupt or stale;no measurement was triggered\"\n");
}

TEST(Session, NumbersAnswerInNr3) {
    const struct {
        double value;
        const char* text;
    } cases[] = {{4.70012e-6, "+4.70012E-06"}, {-0.299871, "-2.99871E-01"},
                 {1102.5, "+1.10250E+03"},     {0.0, "+0.00000E+00"},
                 {-0.0, "+0.00000E+00"},       {-1.5e300, "-1.50000E+300"}};
    for (const auto& c : cases) EXPECT_EQ(FormatNr3(c.value), c.text) << c.value;
}

TEST(Session, IdentityCarriesTheProjectVersion) {
    EXPECT_EQ(Identity().rfind("Kalvex,kalvex-cli,0,", 0), 0u);
    EXPECT_GT(Identity().size(), std::string("Kalvex,kalvex-cli,0,").size());
}

// Random lines at the parser and the command table, without sockets: whatever comes in, a
// session answers printable lines only and keeps working.
TEST(Session, RandomBytesNeverBreakIt) {
    const std::string words[] = {"*IDN?",      ":FUNC:IMP",
                                 "FREQ",       "APER",
                                 ":TRIG:SOUR", "FETC?",
                                 "*TRG",       "CORR:OPEN",
                                 ":KALV:PROB", "\"",
                                 "'",          ",",
                                 ";",          ":",
                                 "?",          " ",
                                 "1E400",      "CSRS",
                                 "BUS",        "MED,3",
                                 "\xff",       std::string(1, '\0')};
    std::mt19937 random(20261213);
    FakeInstrument instrument;
    Session session(instrument);
    for (int line = 0; line < 3000; ++line) {
        std::string text;
        const int parts = static_cast<int>(random() % 8);
        for (int p = 0; p < parts; ++p) {
            if (random() % 3 == 0) {
                text += static_cast<char>(random() % 256);
            } else {
                text += words[random() % std::size(words)];
            }
        }
        const std::string answer = session.feed(text + "\n");
        for (const char c : answer) {
            const auto byte = static_cast<unsigned char>(c);
            ASSERT_TRUE(c == '\n' || (byte >= 0x20 && byte < 0x7F)) << "line " << line;
        }
        ASSERT_LE(session.errors().size(), ErrorQueue::kCapacity);
    }
    EXPECT_EQ(session.feed("*CLS;*IDN?\n"), Identity() + "\n");
}

}  // namespace
}  // namespace kalvex::remote
