"""What a full subscription does, in each of its three ways, when the simulator
sends a StreamType and then 10000 more packets of command 15234 on connecting."""

from __future__ import annotations

import pytest

import kolvi
from conftest import Sim

FLOOD = 10000 + 1  # the StreamType, then the flood
CAPACITY = 8


@pytest.fixture
def flood(start_sim) -> Sim:  # type: ignore[no-untyped-def]
    s: Sim = start_sim("--scenario", "greet-flood")
    return s


def drain(stream: kolvi.Subscription) -> list:
    out = []
    while len(stream):
        out.append(stream.get(1))
    return out


@pytest.mark.parametrize("reconnect", [True, False], ids=["reconnecting", "plain"])
@pytest.mark.parametrize("when_full,first_is_stream_type", [
    ("drop_newest", True),  # keeps what came first: the StreamType
    ("drop_oldest", False),  # keeps the latest: the end of the flood
])
def test_dropping_queues(flood: Sim, reconnect: bool, when_full: str,
                         first_is_stream_type: bool) -> None:
    t = kolvi.Telescope(flood.address, reconnect=reconnect)
    with t, t.subscribe([15234], capacity=CAPACITY, when_full=when_full) as stream:
        t.connect(5)
        # The answer comes after the flood on the same connection: once it is
        # here, every packet of the flood has been offered.
        t.send(10010, timeout=10)
        kept = drain(stream)
        assert len(kept) == CAPACITY
        assert stream.dropped == FLOOD - CAPACITY
        assert (kept[0].message is not None and kept[0].message.cam_id == 1) == first_is_stream_type
        assert all(len(p.data) == 0 for p in kept[1:])


def test_waiting_queue_loses_nothing(flood: Sim) -> None:
    t = kolvi.Telescope(flood.address)
    with t, t.subscribe([15234], capacity=CAPACITY, when_full="wait") as stream:
        t.connect(5)
        got = [stream.get(10) for _ in range(FLOOD)]
        assert stream.dropped == 0
        assert got[0].message is not None and got[0].message.cam_id == 1
        assert all(p.cmd == 15234 for p in got)
        # The reader went on after the queue was drained: the link still answers.
        assert t.send(10010, timeout=10).cmd == 10010
        with pytest.raises(kolvi.TimeoutError):
            stream.get(0.2)


def test_other_subscribers_keep_their_own_count(flood: Sim) -> None:
    t = kolvi.Telescope(flood.address)
    with t:
        small = t.subscribe([15234], capacity=1)
        big = t.subscribe([15234], capacity=FLOOD)
        t.connect(5)
        t.send(10010, timeout=10)
        assert (small.dropped, len(small)) == (FLOOD - 1, 1)
        assert (big.dropped, len(big)) == (0, FLOOD)
