"""kalvex-cli serve on the virtual bench, driven by PyVISA as a bench-meter script drives one.

Usage: pyvisa_test.py KALVEX_CLI VERSION
"""

import math
import os
import sys
import time
import unittest

import pyvisa

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_process import ServeProcess  # noqa: E402

CLI = os.path.abspath(sys.argv[1])
VERSION = sys.argv[2]
# The virtual bench eight times faster than real time keeps the test short; the protocol and
# the block timing are the same at any speed.
SPEED = "8"


def within(value, expected, relative):
    return abs(value - expected) <= relative * abs(expected)


class PyVisaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ServeProcess(CLI, "--virtual", "open", "--speed", SPEED)
        cls.rm = pyvisa.ResourceManager("@py")
        cls.meter = cls.rm.open_resource(
            "TCPIP::127.0.0.1::%d::SOCKET" % cls.server.port,
            read_termination="\n",
            write_termination="\n",
            timeout=30000,
        )
        # Calibrate as a user does on the bench: probes shorted, open, on the standard resistor.
        for probes, step in (("short", "SHOR"), ("open", "OPEN"), ("ref", "LOAD")):
            cls.meter.write(':KALV:PROB "%s"' % probes)
            cls.meter.write(":CORR:%s" % step)
            assert cls.meter.query("*OPC?") == "1"
        cls.meter.write("*CLS")

    @classmethod
    def tearDownClass(cls):
        cls.meter.close()
        cls.rm.close()
        status, err = cls.server.stop()
        assert status == 0, (status, err)

    def errors(self):
        codes = []
        while True:
            code, text = self.meter.query(":SYST:ERR?").split(",", 1)
            if int(code) == 0:
                self.assertEqual(text, '"No error"')
                return codes
            codes.append(int(code))

    def fetch(self):
        a, b, status = self.meter.query_ascii_values(":FETC?")
        return a, b, int(status)

    def test_identity(self):
        self.assertEqual(self.meter.query("*IDN?"), "Kalvex,kalvex-cli,0,%s" % VERSION)

    def test_calibration_wrote_the_keys_as_the_buttons_do(self):
        settings = self.server.settings()
        for key in ("CR_real", "CK_real", "CZ_real", "CCR_real", "CCK_real", "CCZ_real"):
            self.assertIn(key + "=", settings)

    def test_components(self):
        # probes, function, tone, A, its relative tolerance, B, its tolerance (relative, or
        # absolute where B is near zero)
        cases = [
            ("C=4.7u,ESR=0.3", "CSRS", 1102.5, 4.7e-6, 0.002, 0.3, ("rel", 0.03)),
            ("C=4.7u,ESR=0.3", "CSD", 1102.5, 4.7e-6, 0.002,
             2 * math.pi * 1102.5 * 4.7e-6 * 0.3, ("rel", 0.03)),
            ("C=4.7u,ESR=0.3", "ZTD", 1102.5, 1 / (2 * math.pi * 1102.5 * 4.7e-6), 0.002,
             -math.degrees(math.atan2(1 / (2 * math.pi * 1102.5 * 4.7e-6), 0.3)), ("abs", 0.05)),
            ("L=4.7m,R=1.2", "LSRS", 1102.5, 4.7e-3, 0.002, 1.2, ("rel", 0.03)),
            ("L=4.7m,R=1.2", "LSRS", 11025, 4.7e-3, 0.002, 1.2, ("rel", 0.03)),
            ("R=1k", "RX", 1102.5, 1000.0, 0.002, 0.0, ("abs", 0.5)),
            ("R=1k", "ZTD", 11025, 1000.0, 0.002, 0.0, ("abs", 0.1)),
        ]
        for probes, function, hz, a_expected, a_tol, b_expected, (kind, b_tol) in cases:
            with self.subTest(probes=probes, function=function, hz=hz):
                self.meter.write(':KALV:PROB "%s";:FUNC:IMP %s;:FREQ %s' % (probes, function, hz))
                self.assertEqual(self.meter.query(":FUNC:IMP?"), function)
                self.assertEqual(float(self.meter.query(":FREQ?")), hz)
                a, b, status = self.fetch()
                self.assertEqual(status, 0)
                self.assertTrue(within(a, a_expected, a_tol), (a, a_expected))
                if kind == "rel":
                    self.assertTrue(within(b, b_expected, b_tol), (b, b_expected))
                else:
                    self.assertLessEqual(abs(b - b_expected), b_tol, (b, b_expected))
        self.assertEqual(self.errors(), [])

    def test_bus_trigger_measures_only_after_the_probes_moved(self):
        self.meter.write(":TRIG:SOUR BUS;:FUNC:IMP RX;:FREQ 1102.5;:APER SHOR,2")
        try:
            self.assertEqual(self.meter.query(":TRIG:SOUR?;:APER?"), "BUS;SHOR,2")
            # Each move is followed at once by a trigger: the reading is the new part's alone.
            for probes, ohms in (("R=47", 47.0), ("R=2.2k", 2200.0), ("R=47", 47.0)):
                self.meter.write(':KALV:PROB "%s";*TRG' % probes)
                self.assertEqual(self.meter.query("*OPC?"), "1")
                a, _, status = self.fetch()
                self.assertEqual(status, 0)
                self.assertTrue(within(a, ohms, 0.002), (a, ohms))
            self.meter.write(':KALV:PROB "R=100";:TRIG:IMM')
            a, _, _ = self.fetch()
            self.assertTrue(within(a, 100.0, 0.002), a)
            self.assertEqual(self.errors(), [])
        finally:
            self.meter.write("*RST")

    def poll(self, query, done, seconds=30):
        """Asks `query` until done(answer); returns how many asks it took."""
        deadline = time.monotonic() + seconds
        asked = 0
        while True:
            asked += 1
            if done(int(self.meter.query(query))):
                return asked
            self.assertLess(time.monotonic(), deadline, query)
            time.sleep(0.01)

    def test_a_driver_waits_by_polling_the_status_registers(self):
        self.meter.write(':KALV:PROB "R=1k";:FUNC:IMP RX;:APER MED')
        # The usual first line, then *OPC: its bit in *ESR comes when the measurement ends.
        self.meter.write("*CLS;*ESE 1;:INIT;*OPC")
        self.assertEqual(int(self.meter.query(":STAT:OPER:COND?")) & 16, 16)
        self.assertGreater(self.poll("*ESR?", lambda esr: esr & 1), 1)
        self.assertEqual(self.meter.query(":STAT:OPER:COND?;:STAT:OPER?"), "0;16")
        a, _, status = self.fetch()
        self.assertEqual(status, 0)
        self.assertTrue(within(a, 1000.0, 0.002), a)
        # With a bus trigger, the measuring bit of the operation register.
        self.meter.write(":TRIG:SOUR BUS;*TRG")
        try:
            self.poll(":STAT:OPER:COND?", lambda cond: cond & 16 == 0)
            a, _, status = self.fetch()
            self.assertTrue(within(a, 1000.0, 0.002), a)
        finally:
            self.meter.write("*RST")
        self.assertEqual(self.meter.query("*ESE?;*TST?;:SYST:VERS?"), "1;0;1999.0")

    def test_the_status_byte_shows_the_error_queue(self):
        self.meter.write("*CLS;*ESE 32")
        self.assertEqual(self.meter.query("*STB?;:SYST:ERR:COUN?"), "0;0")
        self.meter.write(":NO:SUCH")
        self.meter.write(":FREQ 30000")
        # The error queue's bit and, with *ESE 32, the command error's event summary bit.
        self.assertEqual(self.meter.query("*STB?;:SYST:ERR:COUN?"), "36;2")
        self.assertEqual(int(self.meter.query("*ESR?")), 32 + 16)
        self.assertEqual(self.errors(), [-113, -222])
        self.assertEqual(self.meter.query("*STB?;:SYST:ERR:COUN?"), "0;0")
        self.meter.write("*ESE 0")

    def test_errors_land_in_the_queue(self):
        self.meter.write("*CLS")
        for command in (":FREQ 30000", ":NO:SUCH", ":FREQ abc", ':KALV:PROB "Q=1"',
                        ":APER MED,300", ":FUNC:IMP XX", "*TRG", "\x01\x02\x7f", "A" * 70000):
            self.meter.write(command)
        self.assertEqual(self.errors(), [-222, -113, -104, -224, -222, -224, -211, -101, -363])
        # The connection still works after all of them.
        self.assertEqual(self.meter.query("*IDN?"), "Kalvex,kalvex-cli,0,%s" % VERSION)


class OverloadTest(unittest.TestCase):
    def test_an_overloaded_input_marks_the_reading(self):
        # Inputs three times too sensitive clip, as the level bar's overload mark shows.
        for bench, status in (("gain_l=0.7,gain_r=0.72", 0), ("gain_l=3,gain_r=3", 1)):
            with self.subTest(bench=bench), ServeProcess(
                CLI, "--virtual", "R=1k", "--bench", bench, "--speed", SPEED
            ) as server:
                rm = pyvisa.ResourceManager("@py")
                meter = rm.open_resource(
                    "TCPIP::127.0.0.1::%d::SOCKET" % server.port,
                    read_termination="\n",
                    write_termination="\n",
                    timeout=30000,
                )
                meter.write(":FUNC:IMP RX;:APER SHOR")
                self.assertEqual(int(meter.query_ascii_values(":FETC?")[2]), status)
                meter.close()
                rm.close()
                self.assertEqual(server.stop()[0], 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
