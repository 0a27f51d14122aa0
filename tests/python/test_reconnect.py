"""The link across a simulator that stops and comes back on the same address."""

from __future__ import annotations

import threading
from typing import List

import pytest

import kolvi
from conftest import Sim, wait_until


def test_reconnect_counts_the_gap(sim: Sim) -> None:
    events: List[kolvi.StateEvent] = []
    changed = threading.Event()

    def seen(e: kolvi.StateEvent) -> None:
        events.append(e)
        changed.set()

    with kolvi.Telescope(sim.address) as t:
        t.on_state(seen)
        stream = t.subscribe([12000])
        t.connect(5)
        t.send(12000, timeout=5)
        assert stream.get(5).cmd == 12000 and stream.gaps == 0

        sim.stop()
        assert wait_until(lambda: t.state == "reconnecting")
        sim.start()
        # A request made while the link is down waits for it.
        assert t.send(12000, timeout=15).cmd == 12000
        assert t.state == "connected"
        after = stream.get(5)
        assert after.cmd == 12000
        assert stream.gaps == 1 and stream.dropped == 0
    assert wait_until(lambda: bool(events) and events[-1].state == "closed")
    states = [e.state for e in events]
    # In order: up, lost (with its cause), up again, closed.
    assert states[:2] == ["connecting", "connected"]
    assert states[-1] == "closed"
    lost = states.index("reconnecting")
    assert events[lost].cause and events[lost].drops == 1
    # The simulator went away on purpose: the telescope's service, not the network.
    assert events[lost].down == "refused"
    assert events[0].down == "none" and events[0].since_heard == 0
    # Something was heard up to the drop, and the new connection ended a silence.
    assert 0 <= events[lost].since_heard < 5
    back = [e for e in events[lost:] if e.state == "connected"][0]
    assert back.down == "none" and back.since_heard > 0
    assert "connected" in states[lost:]
    assert [e.state for e in events if e.state == "connected"] == ["connected"] * 2


def test_plain_client_ends_with_its_connection(sim: Sim) -> None:
    events: List[str] = []
    with kolvi.connect(sim.address, reconnect=False) as t:
        t.on_state(lambda e: events.append(e.state))
        stream = t.subscribe()
        sim.stop()
        assert wait_until(lambda: t.state == "closed")
        # The subscription ends instead of waiting for a connection that will not come.
        with pytest.raises(kolvi.ConnectionLost):
            stream.get(5)
        assert list(stream) == []
        try:
            t.send(12000, timeout=2)
        except kolvi.Error as e:
            assert e.kind in ("closed", "not_connected")
        else:
            raise AssertionError("send on a closed link returned")
        sim.start()
        try:
            t.connect(2)
        except kolvi.ConnectError as e:
            assert e.kind == "closed"
        else:
            raise AssertionError("the plain client connected again")
    assert wait_until(lambda: events == ["closed"])
