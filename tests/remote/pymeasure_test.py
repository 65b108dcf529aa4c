"""PyMeasure's E4980 driver, unchanged, runs a list sweep on `kalvex-cli serve --virtual`.

The sweep's three calibrations go through SCPI with a list set (the virtual probes moved
between the steps), then `freq_sweep` over 20 points on a loudspeaker is compared, in
function ZTD, with the loudspeaker's own impedance.

Usage: pymeasure_test.py KALVEX_CLI VERSION
"""

import cmath
import math
import os
import sys
import unittest

from pymeasure.instruments.agilent.agilentE4980 import AgilentE4980

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_process import ServeProcess  # noqa: E402

CLI = os.path.abspath(sys.argv[1])

RE, LE, FS, QMS, QES = 6.2, 0.5e-3, 45.0, 4.0, 0.5
SPEAKER = "speaker(re=6.2,le=0.5m,fs=45,qms=4,qes=0.5)"
FREQUENCIES = [20.0 * 1000.0 ** (i / 19) for i in range(20)]


def speaker_impedance(f):
    """Re + jwLe in series with Res || Lces || Cmes."""
    w = 2 * math.pi * f
    ws = 2 * math.pi * FS
    res = RE * QMS / QES
    cmes = QES / (ws * RE)
    lces = 1 / (ws * ws * cmes)
    y = 1 / res + 1j * w * cmes + 1 / (1j * w * lces)
    return complex(RE, w * LE) + 1 / y


class PyMeasureTest(unittest.TestCase):
    def test_freq_sweep_on_a_calibrated_loudspeaker(self):
        with ServeProcess(CLI, "--virtual", "open", "--speed", "8") as server:
            meter = AgilentE4980(
                "TCPIP::127.0.0.1::%d::SOCKET" % server.port,
                visa_library="@py",
                read_termination="\n",
                write_termination="\n",
                # The driver's own 30 s timeout does not reach the VISA resource, whose
                # default of 2 s a calibration step under the sanitizers outlasts.
                timeout=30000,
            )
            # The list as freq_sweep will write it, so the calibration is at its points.
            meter.write("LIST:FREQ %s" % ",".join("%e" % f for f in FREQUENCIES))
            for probes, step in (("short", "SHOR"), ("open", "OPEN"), ("ref", "LOAD")):
                meter.write(':KALV:PROB "%s"' % probes)
                meter.write(":CORR:%s" % step)
                self.assertEqual(meter.ask("*OPC?").strip(), "1")
            self.assertEqual(meter.ask(":SYST:ERR?").strip(), '0,"No error"')
            meter.write(':KALV:PROB "%s"' % SPEAKER)

            meter.mode = "ZTD"
            magnitude, theta, used = meter.freq_sweep(FREQUENCIES, return_freq=True)
            self.assertEqual(len(magnitude), 20)
            self.assertEqual(len(used), 20)
            for f, z, deg in zip(used, magnitude, theta):
                expected = speaker_impedance(f)
                with self.subTest(f=f):
                    self.assertLess(abs(f / FREQUENCIES[used.index(f)] - 1), 1e-3)
                    self.assertLess(abs(z / abs(expected) - 1), 0.005)
                    self.assertLess(abs(deg - math.degrees(cmath.phase(expected))), 0.3)
            # Corrected, not raw: every point's status is 0 and its bin 0.
            meter.write("TRIG:SOUR BUS;:TRIG:IMM")
            fields = meter.values(":FETC?")
            self.assertEqual(fields[2::4], [0.0] * 20)
            self.assertEqual(fields[3::4], [0.0] * 20)
            self.assertEqual(meter.ask(":SYST:ERR?").strip(), '0,"No error"')
            meter.adapter.connection.close()
            status, err = server.stop()
            self.assertEqual(status, 0, err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
