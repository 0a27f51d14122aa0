"""The telescope for asyncio.

    async with kolvi.aio.connect("192.168.88.1") as t:
        reply = await t.send("CmdWideOpenCamera")
        async for packet in t.subscribe([15234]):
            ...

Nothing here blocks the event loop: requests wait on threads of a pool of the
telescope's own, and each subscription has a thread that takes its packets from
the link in batches and hands them to the loop (call_soon_threadsafe underneath),
one batch at a time, so that a full queue still does what ``when_full`` says.
Cancelling an awaited send stops the waiting, not the request, which ends by its
own time-out.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import functools
import threading
from types import TracebackType
from typing import Any, Callable, Deque, Generator, Iterable, List, Optional, Type

from . import _telescope
from ._errors import ConnectionLost, TimeoutError
from ._names import Cmd, CmdFilter
from ._packet import Packet
from ._telescope import Payload, StateEvent

_BATCH = 256  # packets handed to the loop at once, at most


class Subscription:
    """A subscription for asyncio: ``async for``, ``await get(timeout)``, ``close()``."""

    def __init__(self, sub: _telescope.Subscription, loop: asyncio.AbstractEventLoop) -> None:
        self._sub = sub
        self._loop = loop
        self._batches: "asyncio.Queue[Optional[List[Packet]]]" = asyncio.Queue(maxsize=1)
        self._buffer: Deque[Packet] = collections.deque()
        self._ended = False
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._pump, name="kolvi-aio-subscription",
                                        daemon=True)
        self._thread.start()

    def _hand(self, batch: Optional[List[Packet]]) -> bool:
        # Waits until the loop has room for the batch (the consumer took the one
        # before), so that the link's queue, not this one, holds the backlog.
        put = self._batches.put(batch)
        try:
            future = asyncio.run_coroutine_threadsafe(put, self._loop)
        except RuntimeError:  # the loop is closed: nobody is left to take it
            put.close()
            return False
        while not self._stop.is_set():
            try:
                future.result(0.25)
                return True
            except concurrent.futures.TimeoutError:
                if self._loop.is_closed():
                    return False
        future.cancel()
        return False

    def _pump(self) -> None:
        raw = self._sub._sub
        while not self._stop.is_set():
            first = raw.get(0.25)
            if first is None:
                if raw.exhausted:
                    self._hand(None)
                    return
                continue
            batch = [Packet(first)]
            while len(batch) < _BATCH:
                more = raw.get(0)
                if more is None:
                    break
                batch.append(Packet(more))
            if not self._hand(batch):
                return

    def __aiter__(self) -> "Subscription":
        return self

    async def __anext__(self) -> Packet:
        if not self._buffer:
            if self._ended:
                raise StopAsyncIteration
            batch = await self._batches.get()
            if batch is None:
                self._ended = True
                raise StopAsyncIteration
            self._buffer.extend(batch)
        return self._buffer.popleft()

    async def get(self, timeout: Optional[float] = None) -> Packet:
        """The next packet; kolvi.TimeoutError after ``timeout`` seconds,
        kolvi.ConnectionLost once the subscription is closed and empty."""
        try:
            return await asyncio.wait_for(self.__anext__(), timeout)
        except StopAsyncIteration:
            raise ConnectionLost("subscription closed", "closed") from None
        except asyncio.TimeoutError:
            raise TimeoutError(f"no packet within {timeout} s", "timeout") from None

    @property
    def dropped(self) -> int:
        return self._sub.dropped

    @property
    def gaps(self) -> int:
        return self._sub.gaps

    def close(self) -> None:
        self._sub.close()

    async def __aenter__(self) -> "Subscription":
        return self

    async def __aexit__(self, et: Optional[Type[BaseException]], ev: Optional[BaseException],
                        tb: Optional[TracebackType]) -> None:
        self.close()
        self._stop.set()


class Telescope:
    """kolvi.Telescope for asyncio; ``await connect()``, ``await send(...)``."""

    def __init__(self, address: str, *, reconnect: bool = True, client_id: str = "kolvi") -> None:
        self.sync = _telescope.Telescope(address, reconnect=reconnect, client_id=client_id)
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=32,
                                                           thread_name_prefix="kolvi-aio")

    async def _run(self, call: Callable[[], Any]) -> Any:
        return await asyncio.get_running_loop().run_in_executor(self._pool, call)

    async def connect(self, timeout: Optional[float] = 10.0) -> "Telescope":
        await self._run(functools.partial(self.sync.connect, timeout))
        return self

    async def send(self, cmd: Cmd, payload: Payload = None, *, module: Optional[int] = None,
                   timeout: Optional[float] = 10.0) -> Packet:
        packet: Packet = await self._run(
            functools.partial(self.sync.send, cmd, payload, module=module, timeout=timeout))
        return packet

    def subscribe(self, cmds: Optional[Iterable[CmdFilter]] = None, *, capacity: int = 64,
                  when_full: str = "drop_newest") -> Subscription:
        sub = self.sync.subscribe(cmds, capacity=capacity, when_full=when_full)
        return Subscription(sub, asyncio.get_running_loop())

    @property
    def state(self) -> str:
        return self.sync.state

    def on_state(self, callback: Callable[[StateEvent], Any]) -> Callable[[StateEvent], Any]:
        """``callback(event)`` on the loop at each change of state."""
        loop = asyncio.get_running_loop()

        def hand(event: StateEvent) -> None:
            if not loop.is_closed():
                loop.call_soon_threadsafe(callback, event)

        self.sync.on_state(hand)
        return callback

    async def close(self) -> None:
        await self._run(self.sync.close)
        self._pool.shutdown(wait=False)

    async def __aenter__(self) -> "Telescope":
        return self

    async def __aexit__(self, et: Optional[Type[BaseException]], ev: Optional[BaseException],
                        tb: Optional[TracebackType]) -> None:
        await self.close()


class _Connecting:
    # What aio.connect returns: awaited, or entered with `async with`.
    def __init__(self, telescope: Telescope, timeout: Optional[float]) -> None:
        self._telescope = telescope
        self._timeout = timeout

    async def _open(self) -> Telescope:
        try:
            return await self._telescope.connect(self._timeout)
        except BaseException:
            await self._telescope.close()
            raise

    def __await__(self) -> Generator[Any, None, Telescope]:
        return self._open().__await__()

    async def __aenter__(self) -> Telescope:
        return await self._open()

    async def __aexit__(self, et: Optional[Type[BaseException]], ev: Optional[BaseException],
                        tb: Optional[TracebackType]) -> None:
        await self._telescope.close()


def connect(address: str, *, reconnect: bool = True, client_id: str = "kolvi",
            timeout: Optional[float] = 10.0) -> _Connecting:
    """``async with kolvi.aio.connect(address) as t`` or ``t = await kolvi.aio.connect(address)``."""
    return _Connecting(Telescope(address, reconnect=reconnect, client_id=client_id), timeout)
