"""Ctrl-C while the module waits: KeyboardInterrupt soon, the telescope usable after."""

from __future__ import annotations

import threading
import time

import pytest

import kolvi
from conftest import Sim, interrupt_after

DELAY = 0.3
BOUND = 2.0  # generous: a wait that cannot be interrupted would take 30 s


def interrupted(call) -> float:  # type: ignore[no-untyped-def]
    timer = interrupt_after(DELAY)
    start = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
    finally:
        timer.cancel()
    return time.monotonic() - start


@pytest.mark.parametrize("reconnect", [True, False], ids=["reconnecting", "plain"])
def test_send_and_get(start_sim, reconnect: bool) -> None:  # type: ignore[no-untyped-def]
    mute = start_sim("--scenario", "mute")
    with kolvi.connect(mute.address, reconnect=reconnect) as t:
        assert interrupted(lambda: t.send(12000, timeout=30)) < BOUND
        stream = t.subscribe()
        assert interrupted(lambda: stream.get(30)) < BOUND
        assert interrupted(lambda: next(iter(stream))) < BOUND
        assert interrupted(lambda: stream.get()) < BOUND
        # The link is as it was: a request still goes out and times out as usual.
        assert t.state == "connected"
        with pytest.raises(kolvi.TimeoutError):
            t.send(12000, timeout=0.2)


def test_send_usable_after(sim: Sim) -> None:
    with kolvi.connect(sim.address) as t:
        stream = t.subscribe([13000])
        assert interrupted(lambda: stream.get(30)) < BOUND
        assert t.send(12000, timeout=5).cmd == 12000


@pytest.mark.parametrize("reconnect", [True, False], ids=["reconnecting", "plain"])
def test_connect(start_sim, reconnect: bool) -> None:  # type: ignore[no-untyped-def]
    stall = start_sim("--scenario", "handshake-stall")
    with kolvi.Telescope(stall.address, reconnect=reconnect) as t:
        assert interrupted(lambda: t.connect(30)) < BOUND
        assert t.state in ("connecting", "reconnecting")


def test_snapshot(start_sim) -> None:  # type: ignore[no-untyped-def]
    # The stream's server takes the request and never answers it.
    stall = start_sim("--scenario", "http-stall-header")
    assert interrupted(lambda: kolvi.snapshot(stall.address, timeout=30)) < BOUND


def test_other_threads_run_while_one_waits(start_sim) -> None:  # type: ignore[no-untyped-def]
    mute = start_sim("--scenario", "mute")
    ticks = []
    stop = threading.Event()

    def tick() -> None:
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    with kolvi.connect(mute.address) as t:
        ticker = threading.Thread(target=tick)
        ticker.start()
        with pytest.raises(kolvi.TimeoutError):
            t.send(12000, timeout=0.5)
        stop.set()
        ticker.join()
    # The GIL was let go: the other thread ran all along (about 50 ticks).
    assert len(ticks) > 10
