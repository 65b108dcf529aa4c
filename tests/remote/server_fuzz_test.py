"""Random lines at kalvex-cli serve over loopback, bounded in count and time: the server never
ends, answers a well-behaved client throughout, and every fuzzing client that stays connected
is still served. Also: a client that disconnects in the middle of a command, and the limit on
connections at once.

Usage: server_fuzz_test.py KALVEX_CLI VERSION
"""

import os
import random
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_process import ServeProcess  # noqa: E402

CLI = os.path.abspath(sys.argv[1])
IDENTITY = "Kalvex,kalvex-cli,0,%s" % sys.argv[2]
LINES = 2500  # lines sent by all fuzzing clients together, at most
SECONDS = 8.0  # fuzzing time, at most
FUZZERS = 2
PATIENCE = 60  # seconds a well-behaved read may take before the client counts as lost
MAX_CONNECTIONS = 4

HEADERS = ["*IDN?", "*RST", "*CLS", "*OPC?", "*WAI", "*TRG", ":SYST:ERR?", ":FORM ASC",
           ":FUNC:IMP", ":FUNC:IMP?", ":FREQ", ":FREQ?", ":APER", ":APER?", ":TRIG:SOUR",
           ":TRIG:SOUR?", ":INIT", ":TRIG", ":FETC?", ":CORR:SHOR", ":CORR:OPEN", ":CORR:LOAD",
           ":KALV:PROB", "FETCH:IMP:FORM?", "SYSTEM:ERROR:NEXT?", "TRIG:IMM", "INIT:IMM"]
PARAMETERS = ["CSRS", "LSRS", "RX", "ZTD", "YTR", "1102.5", "11025", "1.1025KHZ", "1000",
              "SHOR", "MED", "LONG,3", "MED,0", "BUS", "INT", "HOLD", "EXT", '"short"',
              '"open"', '"ref"', '"C=4.7u,ESR=0.3"', '"R=1k"', '"Q=5"', "1E999", "-1", "abc",
              '"unterminated', "'x''y'", ""]


def random_line(rng):
    kind = rng.random()
    if kind < 0.15:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 200)))
    if kind < 0.2:
        return bytes(rng.randrange(32, 127) for _ in range(rng.randrange(1, 300)))
    if kind < 0.21:
        return b"F" * rng.choice([65535, 65536, 70000])
    units = []
    for _ in range(rng.randrange(1, 5)):
        header = rng.choice(HEADERS)
        if rng.random() < 0.3:
            header = "".join(c.lower() if rng.random() < 0.5 else c for c in header)
        if rng.random() < 0.1:
            header = header.lstrip(":")
        text = header
        if not header.endswith("?") and rng.random() < 0.8:
            text += " " + ",".join(rng.choice(PARAMETERS) for _ in range(rng.randrange(1, 3)))
        if rng.random() < 0.1:
            position = rng.randrange(len(text) + 1)
            text = text[:position] + chr(rng.randrange(256)) + text[position:]
        units.append(text)
    return ";".join(units).encode("latin-1")


def read_line(sock, buffer):
    while b"\n" not in buffer:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        buffer += chunk
    line, _, rest = buffer.partition(b"\n")
    return line.decode("latin-1"), rest


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
    return sock


class Fuzzer(threading.Thread):
    """Sends random lines; sometimes drops the connection mid-command and comes back. Before
    each planned end it checks that its connection is still served."""

    def __init__(self, port, seed, budget, deadline):
        super().__init__(daemon=True)
        self.port, self.rng = port, random.Random(seed)
        self.budget, self.deadline = budget, deadline
        self.sent = self.checked = self.dropped = 0
        self.failure = None

    def drain(self, sock):
        sock.setblocking(False)
        try:
            while sock.recv(65536):
                pass
        except (BlockingIOError, ConnectionError):
            pass
        finally:
            sock.setblocking(True)
            sock.settimeout(PATIENCE)

    def run(self):
        try:
            while self.sent < self.budget and time.monotonic() < self.deadline:
                sock = connect(self.port)
                lines = self.rng.randrange(20, 200)
                for _ in range(lines):
                    if self.sent >= self.budget or time.monotonic() >= self.deadline:
                        break
                    sock.sendall(random_line(self.rng) + b"\n")
                    self.sent += 1
                    self.drain(sock)
                if self.rng.random() < 0.3:
                    # Gone in the middle of a command that waits for the instrument.
                    sock.sendall(self.rng.choice([b":CORR:OPEN\n", b":FETC?\n", b"*OPC?\n",
                                                  b":KALV:PROB \"short\";:CORR:SH"]))
                    sock.close()
                    self.dropped += 1
                    continue
                # Still served: whatever the random lines left behind, a fresh line answers.
                sock.sendall(b"\n*IDN?\n")
                buffer = b""
                while True:
                    line, buffer = read_line(sock, buffer)
                    if line == IDENTITY or line.endswith(";" + IDENTITY):
                        break
                self.checked += 1
                sock.close()
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failure = repr(e)


class Watcher(threading.Thread):
    """A well-behaved client that asks for the identity and its own (empty) error queue."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.stop = threading.Event()
        self.answers = 0
        self.failure = None

    def run(self):
        try:
            sock = connect(self.port)
            buffer = b""
            while not self.stop.is_set():
                sock.sendall(b"*IDN?;:SYST:ERR?\n")
                line, buffer = read_line(sock, buffer)
                if line != IDENTITY + ';0,"No error"':
                    raise AssertionError("watcher got %r" % line)
                self.answers += 1
                time.sleep(0.05)
            sock.close()
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.failure = repr(e)


class ServerFuzzTest(unittest.TestCase):
    def test_random_lines_end_neither_the_server_nor_a_client(self):
        # As fast as the machine allows, so that the random commands that wait for blocks
        # (fetches, calibrations, long apertures) finish quickly.
        server = ServeProcess(CLI, "--virtual", "R=1k", "--speed", "0")
        with server:
            watcher = Watcher(server.port)
            watcher.start()
            deadline = time.monotonic() + SECONDS
            fuzzers = [Fuzzer(server.port, seed, LINES // FUZZERS, deadline)
                       for seed in range(FUZZERS)]
            for f in fuzzers:
                f.start()
            for f in fuzzers:
                f.join(SECONDS + 3 * PATIENCE)
                self.assertFalse(f.is_alive(), "a fuzzing client hangs")
            watcher.stop.set()
            watcher.join(PATIENCE)
            for f in fuzzers:
                self.assertIsNone(f.failure)
                self.assertGreater(f.sent, 0)
            self.assertIsNone(watcher.failure)
            self.assertGreater(watcher.answers, 0)
            self.assertTrue(server.alive())
            print("fuzz: %d lines, %d connections checked, %d dropped mid-command, "
                  "%d watcher answers" % (sum(f.sent for f in fuzzers),
                                          sum(f.checked for f in fuzzers),
                                          sum(f.dropped for f in fuzzers), watcher.answers))
            status, err = server.stop()
            self.assertEqual(status, 0, err)

    def test_a_client_gone_mid_command_leaves_the_rest_running(self):
        server = ServeProcess(CLI, "--virtual", "open", "--speed", "8")
        with server:
            other = connect(server.port)
            # Each leaves while its command waits for blocks: a long fetch, a calibration.
            for command in (b":APER LONG,64;:FETC?\n", b":CORR:OPEN\n", b":CORR:SH"):
                gone = connect(server.port)
                gone.sendall(command)
                gone.close()
                other.sendall(b"*IDN?\n")
                self.assertEqual(read_line(other, b"")[0], IDENTITY)
            other.sendall(b":APER SHOR;:FUNC:IMP RX;:FETC?;:SYST:ERR?\n")
            answer = read_line(other, b"")[0]
            self.assertTrue(answer.endswith(';0,"No error"'), answer)
            self.assertEqual(len(answer.split(",")), 4, answer)  # A, B, status;code, text
            other.close()
            self.assertTrue(server.alive())
            status, err = server.stop()
            self.assertEqual(status, 0, err)

    def test_clients_beyond_the_limit_wait_their_turn(self):
        server = ServeProcess(CLI, "--virtual", "open", "--speed", "8")
        with server:
            held = [connect(server.port) for _ in range(MAX_CONNECTIONS)]
            for sock in held:
                sock.sendall(b"*IDN?\n")
                self.assertEqual(read_line(sock, b"")[0], IDENTITY)
            waiting = connect(server.port)
            waiting.sendall(b"*IDN?\n")
            waiting.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                waiting.recv(100)
            held.pop().close()
            waiting.settimeout(PATIENCE)
            self.assertEqual(read_line(waiting, b"")[0], IDENTITY)
            for sock in held + [waiting]:
                sock.close()
            status, err = server.stop()
            self.assertEqual(status, 0, err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
