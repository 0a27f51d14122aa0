"""The asyncio API."""

from __future__ import annotations

import asyncio
import time

import pytest

import kolvi
import kolvi.aio
from conftest import Sim


@pytest.mark.asyncio
async def test_send_and_notifications(sim: Sim) -> None:
    async with kolvi.aio.connect(sim.address, timeout=5) as t:
        assert t.state == "connected"
        async with t.subscribe([15234]) as stream:
            reply = await t.send("CmdWideOpenCamera", kolvi.pb.ReqOpenCamera(rtsp_encode_type=1))
            assert (reply.cmd, reply.type) == (12000, "response")
            note = await stream.get(5)
            assert note.message is not None and note.message.stream_type == 1
            with pytest.raises(kolvi.TimeoutError):
                await stream.get(0.2)
        # Many at once, the loop free meanwhile.
        replies = await asyncio.gather(*(t.send(10008 + 2 * (i % 8)) for i in range(64)))
        assert sorted(r.cmd for r in replies) == sorted(10008 + 2 * (i % 8) for i in range(64))


@pytest.mark.asyncio
async def test_loop_runs_while_a_request_waits(start_sim) -> None:  # type: ignore[no-untyped-def]
    mute = start_sim("--scenario", "mute")
    ticks = 0

    async def tick() -> None:
        nonlocal ticks
        while True:
            ticks += 1
            await asyncio.sleep(0.01)

    t = await kolvi.aio.connect(mute.address)
    ticker = asyncio.create_task(tick())
    with pytest.raises(kolvi.TimeoutError):
        await t.send(12000, timeout=0.5)
    ticker.cancel()
    await t.close()
    assert ticks > 10


@pytest.mark.asyncio
async def test_async_for_takes_a_whole_flood(start_sim) -> None:  # type: ignore[no-untyped-def]
    flood = start_sim("--scenario", "greet-flood")
    t = kolvi.aio.Telescope(flood.address)
    stream = t.subscribe([15234], capacity=8, when_full="wait")
    await t.connect(5)
    count = 0
    deadline = time.monotonic() + 30
    async for p in stream:
        assert p.cmd == 15234
        count += 1
        if count == 10001 or time.monotonic() > deadline:
            break
    assert count == 10001 and stream.dropped == 0
    await t.close()
    # The telescope's close ends the iteration.
    assert [p async for p in stream] == []


@pytest.mark.asyncio
async def test_connect_fails(free_address: str) -> None:
    with pytest.raises(kolvi.ConnectError):
        async with kolvi.aio.connect(free_address, reconnect=False, timeout=2):
            pass


@pytest.mark.asyncio
async def test_get_that_times_out_loses_nothing(start_sim) -> None:  # type: ignore[no-untyped-def]
    # Each time-out cancels a wait that may be just receiving a batch: none of
    # its packets may go with it.
    flood = start_sim("--scenario", "greet-flood")
    t = kolvi.aio.Telescope(flood.address)
    stream = t.subscribe([15234], capacity=16, when_full="wait")
    await t.connect(5)
    count = timeouts = 0
    deadline = time.monotonic() + 60
    while count < 10001 and time.monotonic() < deadline:
        try:
            await stream.get(0.0005)
            count += 1
        except kolvi.TimeoutError:
            timeouts += 1
    await t.close()
    assert count == 10001 and stream.dropped == 0
