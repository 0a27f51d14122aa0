"""Many threads on one telescope."""

from __future__ import annotations

import threading
from typing import List

import pytest

import kolvi
from conftest import Sim

THREADS = 8
EACH = 50


@pytest.mark.parametrize("reconnect", [True, False], ids=["reconnecting", "plain"])
def test_eight_threads_send_at_once(sim: Sim, reconnect: bool) -> None:
    # Each thread a command of its own, and all of them one command too: every
    # answer must reach the request it belongs to, none lost or doubled.
    cmds = [10008 + 2 * i for i in range(THREADS)]
    errors: List[BaseException] = []
    answered = [0] * THREADS
    start = threading.Barrier(THREADS)
    with kolvi.connect(sim.address, reconnect=reconnect) as t:
        with t.subscribe([12000], capacity=THREADS * EACH) as shared:

            def run(i: int) -> None:
                try:
                    start.wait()
                    for _ in range(EACH):
                        assert t.send(cmds[i], timeout=10).cmd == cmds[i]
                        assert t.send(12000, timeout=10).cmd == 12000
                        answered[i] += 1
                except BaseException as e:  # reported below, with the thread's number
                    errors.append(e)

            threads = [threading.Thread(target=run, args=(i,)) for i in range(THREADS)]
            for th in threads:
                th.start()
            for th in threads:
                th.join(60)
            assert not any(th.is_alive() for th in threads)
            assert errors == []
            assert answered == [EACH] * THREADS
            # A reply's copy for the subscribers may come just after its send()
            # returned: take them all, then nothing more.
            got = [shared.get(timeout=5).cmd for _ in range(THREADS * EACH)]
            assert got == [12000] * (THREADS * EACH) and shared.dropped == 0
            with pytest.raises(kolvi.TimeoutError):
                shared.get(timeout=0.2)
