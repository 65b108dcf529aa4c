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
    uint64_t initiated = 0;  // what initiate() returns
    bool done = true;        // what measurementDone() says
    bool audio = true;

    InstrumentSettings settings() const override { return current; }
    void setFunction(LcrFunction f) override {
        current.function = f;
        calls.push_back("function " + std::string(LcrFunctionName(f)));
    }
    void setTone(Tone t) override {
        current.tone = t;
        calls.push_back(t == Tone::Low ? "tone low" : "tone high");
    }
    Outcome setSpotFrequency(double hz) override {
        current.spot = hz;
        calls.push_back("spot " + FormatNr3(hz));
        return next;
    }
    Outcome setList(const std::vector<double>& hz) override {
        current.list = hz;
        calls.push_back("list " + std::to_string(hz.size()));
        return next;
    }
    void setListMode(ListMode m) override { current.listMode = m; }
    void setContinuous(bool on) override { current.continuous = on; }
    void setListPage(bool list) override { current.listPage = list; }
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
    uint64_t initiate() override {
        calls.push_back("initiate");
        return initiated;
    }
    Outcome trigger(bool bus, uint64_t& id) override {
        calls.push_back(bus ? "trigger bus" : "trigger");
        if (next.ok()) id = nextId;
        return next;
    }
    Outcome waitMeasurement(uint64_t id) override {
        calls.push_back("wait " + std::to_string(id));
        return next;
    }
    bool measurementDone(uint64_t) const override { return done; }
    bool running() const override { return audio; }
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

// "20,21,...": n frequencies of the sweep's range.
std::string frequencies(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += (i == 0 ? "" : ",") + std::to_string(20 + i);
    return text;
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
        Case{"FREQ:CW 1.1025KHZ\n", "", {"tone low"}, {}},
        Case{"FREQ 1000\n", "", {"spot +1.00000E+03"}, {}}, Case{"FREQ abc\n", "", {}, {-104}},
        Case{"FREQ 1.2.3\n", "", {}, {-121}}, Case{"FREQ\n", "", {}, {-109}},
        Case{"APER LONG\n", "", {"aperture 2 16"}, {}},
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
        Case{"FREQ 30000;FREQ?\n", "+1.10250E+03\n", {}, {-222}},
        Case{"\x01\x02\xff\n:FUNC:IMP LSRS\n", "", {"function LSRS"}, {-101}},
        Case{std::string(70000, 'F') + "\n*IDN?\n", "Kalvex,kalvex-cli,0,9.9\n", {}, {-363}},
        Case{"\n\r\n;\n", "", {}, {}},
        // A driver's first line; an empty unit is an error that ends the line.
        Case{"*CLS;*ESE 1;*ESE?;*SRE 48;*SRE?\n", "1;48\n", {}, {}},
        Case{"*CLS;;*ESE 1\n*ESE?\n", "0\n", {}, {-102}},
        // MIN, MAX and DEF; register values are rounded; bit 6 of *SRE is not stored.
        Case{"FREQ MAX;FREQ MIN;FREQ DEF\n",
             "",
             {"spot +2.16000E+04", "spot +1.00000E+01", "tone low"},
             {}},
        Case{"APER LONG,MAX;APER SHOR,min;APER MED,DEFAULT\n",
             "",
             {"aperture 2 256", "aperture 0 1", "aperture 1 4"},
             {}},
        Case{"*ESE MAX;*ESE?;*ESE 3.6;*ESE?;*SRE 255;*SRE?\n", "255;4;191\n", {}, {}},
        Case{"*ESE 256\n*ESE -1\n*SRE MAXI\n", "", {}, {-222, -222, -104}},
        Case{":SYST:VERS?;:SYST:ERR:COUN?\n", "1999.0;0\n", {}, {}}, Case{"*TST?\n", "0\n", {}, {}},
        Case{":STAT:OPER:ENAB 16;:STAT:OPER:ENAB?;:STAT:PRES;:STAT:OPER:ENAB?\n", "16;0\n", {}, {}},
        // The list sweep: up to 201 frequencies in the sweep's range, as a driver writes them.
        Case{"LIST:FREQ 2.000000e+01,1KHZ,2E4;FREQ?\n",
             "+2.00000E+01,+1.00000E+03,+2.00000E+04\n",
             {"list 3"},
             {}},
        Case{"LIST:FREQ " + frequencies(201) + "\n", "", {"list 201"}, {}},
        Case{"LIST:FREQ " + frequencies(202) + "\n", "", {}, {-108}},
        Case{"LIST:FREQ 20,21601\n", "", {}, {-222}}, Case{"LIST:FREQ\n", "", {}, {-109}},
        Case{"LIST:FREQ 20,abc\n", "", {}, {-104}}, Case{"LIST:CLE:ALL\n", "", {"list 0"}, {}},
        Case{"LIST:MODE STEP;MODE?;MODE SEQ;MODE?\n", "STEP;SEQ\n", {}, {}},
        Case{"LIST:MODE LOOP\n", "", {}, {-224}},
        Case{"DISP:PAGE LIST;PAGE?;:DISP:PAGE MEAS;PAGE?\n", "LIST;MEAS\n", {}, {}},
        Case{"INIT:CONT OFF;CONT?;CONT ON;CONT?\n", "0;1\n", {}, {}},
        Case{"INIT:CONT MAYBE\n", "", {}, {-224}}));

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
                {kStatusArithmetic, "+9.91000E+37,+9.91000E+37,+2\n"}};
    instrument.reading.value = {1000, -0.25};
    for (const Row& r : rows) {
        instrument.reading.status = r.status;
        EXPECT_EQ(session.feed("FETC?\n"), r.answer);
    }
    // A list sweep's points: A,B,status,bin each, bin 0 without a comparator.
    instrument.reading.points = std::vector<Reading>(2);
    instrument.reading.points[0].value = {50, 1};
    instrument.reading.points[1].value = {60, -2};
    instrument.reading.points[1].status = kStatusRaw;
    EXPECT_EQ(session.feed("FETC?\n"),
              "+5.00000E+01,+1.00000E+00,+0,+0,+6.00000E+01,-2.00000E+00,+4,+0\n");
    instrument.reading.outcome = {ScpiError::DataStale, "no measurement was triggered"};
    EXPECT_EQ(session.feed("FETC?\n"), "");
    EXPECT_EQ(session.feed("SYST:ERR?\n"),
              "-230,\"Data corrupt or stale;no measurement was triggered\"\n");
}

// The registers of the status model through a measurement: a client that waits by polling
// *ESR? or :STAT:OPER:COND?, as a driver does, sees the measurement end.
TEST(Session, StatusModelFollowsTheMeasurementAndTheErrors) {
    FakeInstrument instrument;
    Session session(instrument);
    instrument.initiated = 5;
    instrument.done = false;
    EXPECT_EQ(session.feed("*CLS;*ESE 1;:INIT;*OPC\n"), "");
    EXPECT_EQ(session.feed("*ESR?;:STAT:OPER:COND?;*STB?\n"), "0;16;0\n");
    instrument.done = true;
    // *OPC's bit in *ESR, which *ESE 1 lets into the status byte's event summary bit.
    EXPECT_EQ(session.feed("*STB?;:STAT:OPER:COND?;:STAT:OPER?;:STAT:OPER?\n"), "32;0;16;0\n");
    EXPECT_EQ(session.feed("*ESR?;*ESR?;*STB?\n"), "1;0;0\n");

    // Each class of error sets its bit in *ESR; the queue's bit shows until it is read empty.
    struct Row {
        std::string line;
        int esr;
    } rows[] = {{"NOSUCH\n", status::kCommandError},
                {"FREQ 9.99\n", status::kExecutionError},
                {std::string(70000, 'x') + "\n", status::kDeviceError}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.esr);
        session.feed(r.line);
        EXPECT_EQ(session.feed("*STB?;:SYST:ERR:COUN?\n"), "4;1\n");
        EXPECT_EQ(session.feed("*ESR?\n"), std::to_string(r.esr) + "\n");
        session.feed(":SYST:ERR?\n");
        EXPECT_EQ(session.feed("*STB?\n"), "0\n");
    }
    // *SRE sets the service request bit from the enabled ones; *CLS clears the events.
    session.feed("*ESE 32;*SRE 32;NOSUCH\n");
    EXPECT_EQ(session.feed("*STB?\n"), std::to_string(4 + 32 + 64) + "\n");
    EXPECT_EQ(session.feed("*CLS;*STB?\n"), "0\n");
    // *OPC with nothing started sets its bit at once; *RST keeps the registers.
    EXPECT_EQ(session.feed("*RST;*OPC;*ESR?;*ESE?\n"), "1;32\n");
    instrument.audio = false;
    EXPECT_EQ(session.feed("*TST?\n"), "1\n");
}

// Ten lines of 64 KiB that each leave an error with the line as its detail: the queue keeps
// only what an answer shows.
TEST(Session, QueuedErrorsKeepOnlyTheShownDetail) {
    FakeInstrument instrument;
    Session session(instrument);
    for (const std::string& head : {std::string("*"), std::string("FREQ "), std::string(":")}) {
        for (int i = 0; i < 10; ++i) session.feed(head + std::string(65000, 'A') + "?\n");
        EXPECT_LE(session.errors().detailBytes(), ErrorQueue::kCapacity * 2 * kShownDetail);
        session.feed("*CLS\n");
    }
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
