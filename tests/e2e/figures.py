"""Figures for scripts/bench: benchmark ratios, and the program's footprint while paired and idle.

  figures.py ratios BENCH_JSON
      Reads Google Benchmark's JSON output and prints every result and the ratios between the
      benchmarks that are meant to be compared.
  figures.py idle --binary B --tls-dir D --port P [--seconds 60] [--settle 10]
      Starts the program (automation build) against the fake service and a fake printer, pairs it,
      lets it settle, then prints the proportional set size of the program and of every process
      under it, and the CPU time they used over the measured idle time.

Nothing here asserts: speed and memory are measured, not tested.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import secrets
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# Pairs to compare: (label, numerator candidates, denominator candidates). Names are regular
# expressions matched against the benchmark names, the first match wins.
RATIOS = [
    ("parse_jobs vs nlohmann::json (time ratio)", [r"^parse_jobs(/|$)"], [r"^nlohmann"]),
    ("parse_jobs vs simdjson (time ratio)", [r"^parse_jobs(/|$)"], [r"^simdjson"]),
    ("print stream build vs base64 decode alone (time ratio)", [r"Build.*Escpos|escpos.*stream|stream.*build"],
     [r"Base64Decode|base64.*decode"]),
]
ABSOLUTE = [
    ("printer delivery, one copy over loopback", [r"Send.*Loopback|deliver|send_bytes"]),
    ("cloud worker (poll, print, acknowledge), per job", [r"CloudWorker|cloud.*job"]),
    ("DLQ worker, per job", [r"DlqWorker|dlq.*job"]),
]

UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def _seconds(entry: dict) -> float:
    return entry["real_time"] * UNITS[entry.get("time_unit", "ns")]


def _find(results: dict[str, dict], patterns: list[str]) -> tuple[str, dict] | None:
    for pattern in patterns:
        for name, entry in results.items():
            if re.search(pattern, name, re.IGNORECASE):
                return name, entry
    return None


def _human(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3f} {unit}"
    return f"{seconds / 1e-9:.1f} ns"


def ratios(path: str) -> None:
    with open(path) as source:
        document = json.load(source)
    # One entry per benchmark under its plain name: with --benchmark_repetitions the mean (or else
    # the median) of the repetitions, whose names end in _mean and _median.
    results: dict[str, dict] = {}
    preference: dict[str, int] = {}
    for entry in document.get("benchmarks", []):
        if entry.get("run_type", "iteration") == "aggregate":
            kind = entry.get("aggregate_name")
            if kind not in ("mean", "median"):
                continue
            name = entry.get("run_name") or re.sub(f"_{kind}$", "", entry["name"])
            rank = 0 if kind == "mean" else 1
        else:
            name = entry.get("run_name") or entry["name"]
            rank = 2
        if rank < preference.get(name, 3):
            results[name] = entry
            preference[name] = rank
    print("benchmarks:")
    for name, entry in results.items():
        extra = ""
        if "bytes_per_second" in entry:
            extra = f"  {entry['bytes_per_second'] / 1e6:.1f} MB/s"
        print(f"  {name:<50} {_human(_seconds(entry)):>14}{extra}")
    print("ratios:")
    for label, top, bottom in RATIOS:
        a, b = _find(results, top), _find(results, bottom)
        if a and b:
            print(f"  {label}: {_seconds(a[1]) / _seconds(b[1]):.2f}  ({a[0]} / {b[0]})")
        else:
            print(f"  {label}: not measured (benchmark missing)")
    for label, patterns in ABSOLUTE:
        found = _find(results, patterns)
        if not found:
            print(f"  {label}: not measured")
            continue
        name, entry = found
        # A benchmark that handles many jobs per iteration reports its own per-job figure.
        seconds = entry["per_job"] if "per_job" in entry else _seconds(entry)
        print(f"  {label}: {_human(seconds)}  ({name})")


# ---- the footprint while idle -------------------------------------------------------------------
def _pss_kib(pid: int) -> int | None:
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def _cpu_ticks(pid: int) -> int | None:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    # utime and stime are fields 14 and 15 of the line; fields here start at field 3.
    return int(fields[11]) + int(fields[12])


def _comm(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return "?"


def idle(binary: str, tls_dir: str, port: int, seconds: float, settle: float) -> None:
    os.environ["VAKRI_E2E_TLS_DIR"] = tls_dir
    from harness import tls
    from harness.agent import AgentHome, AgentRun
    from harness.printer import FakePrinter
    from harness.service import FakeCloudService
    from harness.xserver import Display

    root = tempfile.mkdtemp(prefix="vakri-figures-")
    out = os.path.join(root, "out")
    os.makedirs(out)
    _, cert, key = tls.paths()
    service = FakeCloudService(cert, key, port=port).start()
    printer = FakePrinter()
    display = Display(os.path.join(out, "x.log"))
    run = None
    try:
        token = "fig-" + secrets.token_hex(16)
        service.pair_with(token)
        home = AgentHome(root)
        run = AgentRun(binary, home, display, out, "idle")
        run.pair("3f2b8c1e-9a4d-4e7b-b6c5-0d1e2f3a4b5c", "8264")
        run.wait_for_panel()
        service.wait_for_poll(timeout=30)
        time.sleep(settle)  # let start-up work (page load, first polls) finish before measuring

        tree = run.process_tree()
        ticks_before = {pid: _cpu_ticks(pid) for pid in tree}
        polls_before = len(service.polls())
        started = time.monotonic()
        time.sleep(seconds)
        elapsed = time.monotonic() - started
        tree_after = run.process_tree()
        hz = os.sysconf("SC_CLK_TCK")

        print(f"paired and idle for {elapsed:.0f} s ({len(service.polls()) - polls_before} polls in that time):")
        total_pss = 0
        total_cpu = 0.0
        for pid in sorted(set(tree) | set(tree_after)):
            pss = _pss_kib(pid)
            before, after = ticks_before.get(pid), _cpu_ticks(pid)
            cpu = ((after or 0) - (before or 0)) / hz if after is not None and before is not None else None
            total_pss += pss or 0
            total_cpu += cpu or 0.0
            cpu_text = f"{cpu:.2f} s" if cpu is not None else "n/a"
            pss_text = f"{pss / 1024:.1f} MiB" if pss is not None else "n/a"
            print(f"  {pid:>7} {_comm(pid):<22} PSS {pss_text:>10}   CPU {cpu_text}")
        print(f"  total PSS: {total_pss / 1024:.1f} MiB")
        print(f"  total CPU over {elapsed:.0f} s: {total_cpu:.2f} s ({100 * total_cpu / elapsed:.2f} % of one core)")
    finally:
        if run is not None:
            run.close()
        display.close()
        printer.close()
        service.stop()
        shutil.rmtree(root, ignore_errors=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    r = commands.add_parser("ratios")
    r.add_argument("bench_json")
    i = commands.add_parser("idle")
    i.add_argument("--binary", required=True)
    i.add_argument("--tls-dir", required=True)
    i.add_argument("--port", type=int, required=True)
    i.add_argument("--seconds", type=float, default=60.0)
    i.add_argument("--settle", type=float, default=10.0)
    args = parser.parse_args()
    if args.command == "ratios":
        ratios(args.bench_json)
    else:
        idle(args.binary, args.tls_dir, args.port, args.seconds, args.settle)


if __name__ == "__main__":
    main()
