"""The kolvi module against a plain-Python client (pure_client.py), side by side.

    python3 bench/python/bench_python.py --build build --addr 127.72.0.1 --runs 5

Starts two load peers (telescope-sim --load) on ADDR: one that floods each new
connection with FLOOD notifications of 16 bytes (then one end packet), one that
only answers. In each run every client is a process of its own, in turn (the
order turns round from run to run), against the same peers:
  rtt:   RTT sequential requests of CmdTeleGetAllParams (after WARM not counted), each
         timed from the call to its answer decoded; the median and the p99.
  flood: a subscription taken before connecting, read in a for (async for) loop
         until the end packet, each packet's cmd and data read and its message
         decoded; packets/s from the first packet taken to the end packet, and
         the process's CPU (user + system) per packet over the same span.
Clients: the plain one (websockets + protobuf, asyncio), kolvi (sync, the public
API) and kolvi.aio. The ratios are taken per run, kolvi against the plain client,
and their median printed with the goals: rtt p50 at most half, flood at least 3x.
The kolvi side runs the default link (reconnect=True, liveness on); the flood's
subscription is when_full="wait", so that neither side loses a packet.
Prints one line of key=value per client and run on standard error, the table on
standard output.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from typing import Any, Dict, List

HERE = os.path.dirname(os.path.abspath(__file__))
FLOOD_CMD = 15234
END_CMD = 15299
PARAMS_CMD = 10036  # CmdTeleGetAllParams: the load peer answers it with no data
CLIENTS = ["pure", "kolvi", "aio"]


def cpu_seconds() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def percentiles(samples_ns: List[int]) -> Dict[str, float]:
    s = sorted(samples_ns)
    return {"p50_us": s[len(s) // 2] / 1000, "p99_us": s[min(len(s) - 1, len(s) * 99 // 100)] / 1000}


# --- The plain client ---

async def pure_rtt(url: str, n: int, warm: int) -> Dict[str, Any]:
    import kolvi_pb2
    from pure_client import Telescope
    t = await Telescope.connect(url)
    samples = []
    for i in range(warm + n):
        start = time.perf_counter_ns()
        packet = await t.send(PARAMS_CMD)
        answer = kolvi_pb2.ResGetAllParams()
        answer.ParseFromString(packet.data)
        took = time.perf_counter_ns() - start
        if i >= warm:
            samples.append(took)
    await t.close()
    return percentiles(samples)


async def pure_flood(url: str, n: int) -> Dict[str, Any]:
    import kolvi_pb2
    from pure_client import Telescope
    t = await Telescope.connect(url)
    count = size = 0
    start = cpu = 0.0
    async for packet in t.packets():
        if count == 0:
            start, cpu = time.perf_counter(), cpu_seconds()
        if packet.cmd == END_CMD:
            break
        if packet.cmd == FLOOD_CMD:
            # What kolvi's Packet.message gives for this command: its map's guess.
            note = kolvi_pb2.StreamType()
            note.ParseFromString(packet.data)
            count += 1
            size += len(packet.data)
    elapsed, cpu = time.perf_counter() - start, cpu_seconds() - cpu
    await t.close()
    return {"received": count, "bytes": size, "elapsed_s": elapsed, "cpu_s": cpu}


# --- kolvi, sync and asyncio ---

def kolvi_rtt(url: str, n: int, warm: int) -> Dict[str, Any]:
    import kolvi
    samples = []
    with kolvi.connect(url) as t:
        for i in range(warm + n):
            start = time.perf_counter_ns()
            packet = t.send("CmdTeleGetAllParams")
            packet.message
            took = time.perf_counter_ns() - start
            if i >= warm:
                samples.append(took)
    return percentiles(samples)


def kolvi_flood(url: str, n: int, capacity: int) -> Dict[str, Any]:
    import kolvi
    count = size = 0
    start = cpu = 0.0
    with kolvi.Telescope(url) as t:
        with t.subscribe([FLOOD_CMD, END_CMD], capacity=capacity, when_full="wait") as sub:
            t.connect()
            for packet in sub:
                if count == 0:
                    start, cpu = time.perf_counter(), cpu_seconds()
                if packet.cmd == END_CMD:
                    break
                packet.message
                count += 1
                size += len(packet.data)
            elapsed, cpu = time.perf_counter() - start, cpu_seconds() - cpu
            dropped = sub.dropped
    return {"received": count, "bytes": size, "elapsed_s": elapsed, "cpu_s": cpu,
            "dropped": dropped}


async def aio_rtt(url: str, n: int, warm: int) -> Dict[str, Any]:
    import kolvi.aio
    samples = []
    async with kolvi.aio.connect(url) as t:
        for i in range(warm + n):
            start = time.perf_counter_ns()
            packet = await t.send("CmdTeleGetAllParams")
            packet.message
            took = time.perf_counter_ns() - start
            if i >= warm:
                samples.append(took)
    return percentiles(samples)


async def aio_flood(url: str, n: int, capacity: int) -> Dict[str, Any]:
    import kolvi.aio
    count = size = 0
    start = cpu = 0.0
    t = kolvi.aio.Telescope(url)
    try:
        async with t.subscribe([FLOOD_CMD, END_CMD], capacity=capacity, when_full="wait") as sub:
            await t.connect()
            async for packet in sub:
                if count == 0:
                    start, cpu = time.perf_counter(), cpu_seconds()
                if packet.cmd == END_CMD:
                    break
                packet.message
                count += 1
                size += len(packet.data)
            elapsed, cpu = time.perf_counter() - start, cpu_seconds() - cpu
            dropped = sub.dropped
    finally:
        await t.close()
    return {"received": count, "bytes": size, "elapsed_s": elapsed, "cpu_s": cpu,
            "dropped": dropped}


def run_side(args: argparse.Namespace) -> None:
    # One client's measure, in a process of its own: the line of JSON it prints.
    if args.client == "pure":
        sys.path.insert(0, os.path.join(args.build, "python", "kolvi", "pb"))
        sys.path.insert(0, HERE)
    else:
        sys.path.insert(0, os.path.join(args.build, "python"))
    if args.mode == "rtt":
        if args.client == "pure":
            out = asyncio.run(pure_rtt(args.url, args.n, args.warm))
        elif args.client == "kolvi":
            out = kolvi_rtt(args.url, args.n, args.warm)
        else:
            out = asyncio.run(aio_rtt(args.url, args.n, args.warm))
    else:
        if args.client == "pure":
            out = asyncio.run(pure_flood(args.url, args.n))
        elif args.client == "kolvi":
            out = kolvi_flood(args.url, args.n, args.capacity)
        else:
            out = asyncio.run(aio_flood(args.url, args.n, args.capacity))
        if out["received"] != args.n:
            sys.exit(f"bench_python: {args.client} took {out['received']} of {args.n} packets")
    print(json.dumps(out))


# --- The driver ---

def start_peer(sim: str, addr: str, port: int, count: int) -> subprocess.Popen[str]:
    peer = subprocess.Popen([sim, "--load", "--addr", addr, "--port", str(port), "--count",
                             str(count), "--payload", "16"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    assert peer.stdout is not None
    if not peer.stdout.readline():  # its first line: listening
        sys.exit(f"bench_python: the load peer did not start: {peer.stderr.read() if peer.stderr else ''}")
    return peer


def measure(args: argparse.Namespace, client: str, mode: str, url: str, n: int) -> Dict[str, Any]:
    cmd = [sys.executable, os.path.abspath(__file__), "--side", "--client", client, "--mode", mode,
           "--url", url, "--n", str(n), "--warm", str(args.warm), "--capacity",
           str(args.capacity), "--build", args.build]
    done = subprocess.run(cmd, stdout=subprocess.PIPE, text=True, timeout=600)
    if done.returncode != 0:
        sys.exit(f"bench_python: {client} {mode} failed (status {done.returncode})")
    result: Dict[str, Any] = json.loads(done.stdout.strip().splitlines()[-1])
    return result


def drive(args: argparse.Namespace) -> None:
    clients = [c for c in CLIENTS if c != "aio" or not args.no_aio]
    flood_port, echo_port = args.port, args.port + 1
    peers = [start_peer(args.sim, args.addr, flood_port, args.flood),
             start_peer(args.sim, args.addr, echo_port, 0)]
    try:
        rows: Dict[str, Dict[str, List[float]]] = {c: {} for c in clients}
        ratios: Dict[str, List[float]] = {"rtt50": [], "rtt99": [], "flood": []}

        def note(client: str, key: str, value: float) -> None:
            rows[client].setdefault(key, []).append(value)

        for run in range(args.runs):
            order = clients[run % len(clients):] + clients[:run % len(clients)]
            this: Dict[str, Dict[str, float]] = {c: {} for c in clients}
            for client in order:
                rtt = measure(args, client, "rtt", f"ws://{args.addr}:{echo_port}/?client_id=perf",
                              args.rtt)
                flood = measure(args, client, "flood",
                                f"ws://{args.addr}:{flood_port}/?client_id=perf", args.flood)
                rate = flood["received"] / flood["elapsed_s"]
                cpu_us = 1e6 * flood["cpu_s"] / flood["received"]
                this[client] = {"rtt50": rtt["p50_us"], "rtt99": rtt["p99_us"], "rate": rate}
                for key, value in (("rtt50", rtt["p50_us"]), ("rtt99", rtt["p99_us"]),
                                   ("rate", rate), ("cpu", cpu_us)):
                    note(client, key, value)
                print(f"  python run {run + 1}, {client}: rtt p50_us={rtt['p50_us']:.1f} "
                      f"p99_us={rtt['p99_us']:.1f} | flood packets_s={rate:.0f} "
                      f"cpu_us_per_packet={cpu_us:.2f} dropped={flood.get('dropped', 0)}",
                      file=sys.stderr, flush=True)
            ratios["rtt50"].append(this["kolvi"]["rtt50"] / this["pure"]["rtt50"])
            ratios["rtt99"].append(this["kolvi"]["rtt99"] / this["pure"]["rtt99"])
            ratios["flood"].append(this["kolvi"]["rate"] / this["pure"]["rate"])
    finally:
        for p in peers:
            p.terminate()
            p.wait()

    def m(values: List[float]) -> float:
        return statistics.median(values)

    def row(name: str, value: str, target: str = "", verdict: str = "") -> None:
        print(f"{name:<50} {value:<32} {target:<32} {verdict}")

    names = {"pure": "plain Python", "kolvi": "kolvi", "aio": "kolvi.aio"}
    print()
    row(f"Python (median of {args.runs} runs)", "value", "target", "verdict")
    for c in clients:
        row(f"rtt p50, p99: {names[c]} (us)", f"{m(rows[c]['rtt50']):.1f}, {m(rows[c]['rtt99']):.1f}")
    r50, r99 = m(ratios["rtt50"]), m(ratios["rtt99"])
    row("rtt p50: kolvi / plain Python, per run", f"{r50:.3f}", "<= 0.50",
        "met" if r50 <= 0.5 else "NOT met")
    row("rtt p99: kolvi / plain Python, per run", f"{r99:.3f}")
    for c in clients:
        row(f"flood 16 B: {names[c]}, packets/s", f"{m(rows[c]['rate']):.0f}")
    for c in clients:
        row(f"flood 16 B: {names[c]}, CPU us/packet", f"{m(rows[c]['cpu']):.2f}")
    rf = m(ratios["flood"])
    row("flood 16 B: kolvi / plain Python, per run", f"{rf:.2f}x", ">= 3x",
        "met" if rf >= 3 else "NOT met")


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build")
    p.add_argument("--sim", default=None, help="default BUILD/sim/telescope-sim")
    p.add_argument("--addr", default="127.72.0.1")
    p.add_argument("--port", type=int, default=9980, help="the flood's; the echo's is one more")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--rtt", type=int, default=5000, help="requests timed per run")
    p.add_argument("--warm", type=int, default=500, help="requests before those timed")
    p.add_argument("--flood", type=int, default=200000, help="notifications per run")
    p.add_argument("--capacity", type=int, default=64, help="kolvi's subscription queue")
    p.add_argument("--no-aio", action="store_true", help="leave kolvi.aio out")
    # One client's side, as the driver runs it.
    p.add_argument("--side", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--client", choices=CLIENTS, help=argparse.SUPPRESS)
    p.add_argument("--mode", choices=["rtt", "flood"], help=argparse.SUPPRESS)
    p.add_argument("--url", help=argparse.SUPPRESS)
    p.add_argument("--n", type=int, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.side:
        run_side(args)
        return
    if args.sim is None:
        args.sim = os.path.join(args.build, "sim", "telescope-sim")
    drive(args)


if __name__ == "__main__":
    main()
