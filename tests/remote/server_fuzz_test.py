"""Random lines at kalvex-cli serve over loopback, bounded in count and time: the server never
ends, answers a well-behaved client throughout, and every fuzzing client that stays connected
is still served. Also: a client that disconnects in the middle of a command, the limit on
connections at once, and the idle timeout.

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
BUSY = '-310,"System error;all 4 connections are in use"'
# How soon a refused client hears so and an idle connection is closed after its timeout; the
# sanitizers' builds are slower, so they get more.
BOUND = 10.0 if os.environ.get("KALVEX_SANITIZE") else 1.0

HEADERS = ["*IDN?", "*RST", "*CLS", "*OPC?", "*WAI", "*TRG", ":SYST:ERR?", ":FORM ASC",
           ":FUNC:IMP", ":FUNC:IMP?", ":FREQ", ":FREQ?", ":APER", ":APER?", ":TRIG:SOUR",
           ":TRIG:SOUR?", ":INIT", ":TRIG", ":FETC?", ":CORR:SHOR", ":CORR:OPEN", ":CORR:LOAD",
           ":KALV:PROB", "FETCH:IMP:FORM?", "SYSTEM:ERROR:NEXT?", "TRIG:IMM", "INIT:IMM",
           "*ESE", "*ESE?", "*ESR?", "*OPC", "*SRE", "*STB?", "*TST?", ":SYST:ERR:COUN?",
           ":STAT:OPER?", ":STAT:OPER:COND?", ":STAT:OPER:ENAB", ":SYST:VERS?"]
PARAMETERS = ["CSRS", "LSRS", "RX", "ZTD", "YTR", "1102.5", "11025", "1.1025KHZ", "1000",
              "SHOR", "MED", "LONG,3", "MED,0", "BUS", "INT", "HOLD", "EXT", '"short"',
              '"open"', '"ref"', '"C=4.7u,ESR=0.3"', '"R=1k"', '"Q=5"', "1E999", "-1", "abc",
              '"unterminated', "'x''y'", "", "MIN", "MAX", "DEF", "255", "1.5 E 2"]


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


def connect_served(port):
    """A connection that holds a slot: a client refused while others (some gone mid-command,
    their commands still waiting for the instrument) hold every slot tries again."""
    deadline = time.monotonic() + PATIENCE
    while True:
        sock = connect(port)
        sock.sendall(b"*IDN?\n")
        line, _ = read_line(sock, b"")
        if line == IDENTITY:
            return sock
        sock.close()
        if line != BUSY or time.monotonic() > deadline:
            raise AssertionError("connecting got %r" % line)
        time.sleep(0.05)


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
                sock = connect_served(self.port)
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
            sock = connect_served(self.port)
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

    def test_clients_beyond_the_limit_are_told_at_once(self):
        server = ServeProcess(CLI, "--virtual", "open", "--speed", "8")
        with server:
            # Five idle connections, then a sixth client with a question.
            idle = [connect(server.port) for _ in range(MAX_CONNECTIONS + 1)]
            sixth = connect(server.port)
            start = time.monotonic()
            sixth.sendall(b"*IDN?\n")
            sixth.settimeout(BOUND)
            line, rest = read_line(sixth, b"")
            self.assertLess(time.monotonic() - start, BOUND)
            self.assertEqual(line, BUSY)
            self.assertEqual(rest + sixth.recv(100), b"")  # and closed
            # The first four hold the slots and are served; the fifth was refused as well.
            self.assertEqual(read_line(idle[-1], b"")[0], BUSY)
            for sock in idle[:-1]:
                sock.sendall(b"*IDN?\n")
                self.assertEqual(read_line(sock, b"")[0], IDENTITY)
            for sock in idle + [sixth]:
                sock.close()
            status, err = server.stop()
            self.assertEqual(status, 0, err)

    def test_speed_0_runs_the_bench_as_fast_as_the_blocks_are_taken(self):
        server = ServeProcess(CLI, "--virtual", "R=1k", "--speed", "0")
        with server:
            sock = connect(server.port)
            sock.sendall(b":FUNC:IMP RX;:APER LONG,64\n")
            for _ in range(3):
                sock.sendall(b":INIT;:FETC?\n")
                a, _, status = read_line(sock, b"")[0].split(",")
                self.assertEqual(int(status), 0)
            sock.close()
            status, err = server.stop()
            self.assertEqual(status, 0, err)
            # The bench waited for every block to be taken: none was replaced unseen.
            self.assertNotIn("missed", err)

    @unittest.skipUnless(socket.has_ipv6, "no IPv6")
    def test_localhost_is_both_loopback_addresses(self):
        server = ServeProcess(CLI, "--virtual", "open", "--listen", "localhost")
        with server:
            for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
                with socket.socket(family) as sock:
                    sock.settimeout(PATIENCE)
                    sock.connect((host, server.port))
                    sock.sendall(b"*IDN?\n")
                    self.assertEqual(read_line(sock, b"")[0], IDENTITY, host)
            status, err = server.stop()
            self.assertEqual(status, 0, err)

    def test_an_idle_connection_frees_its_slot(self):
        idle_timeout = 1
        server = ServeProcess(CLI, "--virtual", "open", "--speed", "8",
                              "--idle-timeout", str(idle_timeout))
        with server:
            # Peers that went quiet (or away) hold every slot ...
            quiet = [connect(server.port) for _ in range(MAX_CONNECTIONS)]
            for sock in quiet:
                sock.sendall(b"*IDN?\n")
                self.assertEqual(read_line(sock, b"")[0], IDENTITY)
            start = time.monotonic()
            # ... until the idle timeout closes them.
            for sock in quiet:
                self.assertEqual(sock.recv(100), b"")
            self.assertLess(time.monotonic() - start, idle_timeout + BOUND)
            fresh = connect(server.port)
            fresh.sendall(b"*IDN?\n")
            self.assertEqual(read_line(fresh, b"")[0], IDENTITY)
            for sock in quiet + [fresh]:
                sock.close()
            status, err = server.stop()
            self.assertEqual(status, 0, err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
