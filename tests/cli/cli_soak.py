#!/usr/bin/env python3
"""An hour's worth of blocks (7800) through `kalvex-cli measure` on the virtual bench, as fast
as the command takes them: the command ends well, reports no missed block and no gap, prints
every block once and in order, the readings of the first and the last ten minutes agree
(same mean within their spread), and its resident memory stays flat after the first minute.

Usage: cli_soak.py KALVEX_CLI [BLOCKS]"""

import csv
import os
import statistics
import subprocess
import sys
import tempfile
import time

BLOCK_SECONDS = 20400 / 44100
TEN_MINUTES = int(600 / BLOCK_SECONDS)
ONE_MINUTE = int(60 / BLOCK_SECONDS)


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def run(cli, folder, *args):
    subprocess.run([cli, *args], cwd=folder, check=True, stdout=subprocess.DEVNULL)


def main():
    cli = os.path.abspath(sys.argv[1])
    blocks = int(sys.argv[2]) if len(sys.argv) > 2 else 7800
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        # Calibrated first, as a user would, so that the readings mean something.
        for kind, component in (("short", "short"), ("open", "open"), ("ref", "R=100")):
            run(cli, folder, "simulate", component, f"{kind}.wav", "--blocks", "2")
            run(cli, folder, "calibrate", kind, f"{kind}.wav")

        started = time.monotonic()
        command = [cli, "measure", "--virtual", "R=1k", "--speed", "0", "--mode", "R", "--csv",
                   "--blocks", str(blocks)]
        with open(os.path.join(folder, "stderr.txt"), "w+") as err:
            proc = subprocess.Popen(command, cwd=folder, stdout=subprocess.PIPE, stderr=err,
                                    text=True)
            rows, rss = [], {}
            for row in csv.DictReader(proc.stdout):
                rows.append(row)
                # Every audio minute, while the command is still running.
                if len(rows) % ONE_MINUTE == 0 and len(rows) < blocks:
                    rss[len(rows)] = resident_kib(proc.pid)
            status = proc.wait()
            err.seek(0)
            errors = err.read()
        wall = time.monotonic() - started

    if status != 0:
        failures.append(f"exit status {status}")
    if errors:
        failures.append(f"standard error: {errors.strip()}")
    numbers = [int(r["block"]) for r in rows]
    if numbers != list(range(blocks)):
        failures.append(f"blocks not 0..{blocks - 1} once each in order ({len(rows)} rows)")
    bad = [r["block"] for r in rows if r["error"]]
    if bad:
        failures.append(f"arithmetic errors in blocks {bad[:5]}")

    print(f"cli long run: {len(rows)} blocks in {wall:.1f} s, exit {status}")
    for field in ("R1", "X1"):
        values = [float(r[field]) for r in rows if r[field]]
        if len(values) < 2 * TEN_MINUTES:
            failures.append(f"too few {field} readings")
            continue
        first, last = values[:TEN_MINUTES], values[-TEN_MINUTES:]
        m1, s1 = statistics.mean(first), statistics.stdev(first)
        m2, s2 = statistics.mean(last), statistics.stdev(last)
        print(f"{field} first ten minutes {m1:.6f} sd {s1:.6f}, last {m2:.6f} sd {s2:.6f}")
        if abs(m1 - m2) > max(s1, s2):
            failures.append(f"{field}: means {m1} and {m2} differ by more than the spread")

    after = {n: kib for n, kib in rss.items() if n >= ONE_MINUTE}
    if after:
        base = after[min(after)]
        print(f"VmRSS {base} KiB after a minute, {max(after.values())} KiB at most after, "
              f"{after[max(after)]} KiB at the last sample (block {max(after)})")
        if max(after.values()) - base > 1024:
            failures.append(f"resident memory grew by {max(after.values()) - base} KiB")
    elif blocks > 2 * ONE_MINUTE:
        failures.append("no memory samples")

    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
