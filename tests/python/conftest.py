"""The simulator for the kolvi module's tests: each test that takes one gets a
telescope-sim of its own, on an address of its own under 127.64.0.0/16."""

from __future__ import annotations

import itertools
import os
import selectors
import signal
import subprocess
import threading
import time
from pathlib import Path
from typing import Iterator, List, Optional

import pytest

ROOT = Path(__file__).resolve().parents[2]
SIMULATOR = os.environ.get("KOLVI_SIMULATOR", str(ROOT / "build" / "sim" / "telescope-sim"))

_addresses = (f"127.64.{i // 250 + 1}.{i % 250 + 1}" for i in itertools.count())


class Sim:
    """telescope-sim on one address; start() returns once it listens."""

    def __init__(self, address: str) -> None:
        self.address = address
        self.proc: Optional[subprocess.Popen[bytes]] = None

    def start(self, *args: str) -> "Sim":
        assert self.proc is None
        self.proc = subprocess.Popen([SIMULATOR, "--addr", self.address, *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        assert self.proc.stdout is not None
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            if not sel.select(10.0):
                self.stop()
                raise RuntimeError(f"telescope-sim on {self.address} did not start")
        line = self.proc.stdout.readline()
        if not line:
            code = self.proc.wait()
            self.proc = None
            raise RuntimeError(f"telescope-sim on {self.address} exited with {code}")
        return self

    def stop(self) -> None:
        if self.proc is None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None

    @property
    def url(self) -> str:
        return f"ws://{self.address}:9900/?client_id=kolvi"


@pytest.fixture
def free_address() -> str:
    """An address of the tests' own that nothing listens on."""
    return next(_addresses)


@pytest.fixture
def sims() -> Iterator[List[Sim]]:
    started: List[Sim] = []
    yield started
    for s in started:
        s.stop()


@pytest.fixture
def start_sim(sims: List[Sim]):  # type: ignore[no-untyped-def]
    """start_sim("--scenario", "mute") -> a running Sim on a fresh address."""

    def start(*args: str) -> Sim:
        s = Sim(next(_addresses))
        sims.append(s)
        return s.start(*args)

    return start


@pytest.fixture
def sim(start_sim) -> Sim:  # type: ignore[no-untyped-def]
    """The normal scenario: answers every request, a StreamType after CmdWideOpenCamera."""
    s: Sim = start_sim()
    return s


def interrupt_after(seconds: float) -> threading.Timer:
    """SIGINT to this process after `seconds`, as Ctrl-C would send it."""
    t = threading.Timer(seconds, os.kill, args=(os.getpid(), signal.SIGINT))
    t.start()
    return t


def wait_until(predicate, timeout: float = 10.0) -> bool:  # type: ignore[no-untyped-def]
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return bool(predicate())
