"""The telescope: one link to its control service, shared by any number of threads."""

from __future__ import annotations

import re
import sys
import threading
import traceback
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Callable, Iterable, Iterator, List, Optional, Type, Union
from urllib.parse import quote

from google.protobuf.message import Message

from . import _kolvi
from ._errors import ConnectionLost, Error, TimeoutError
from ._names import Cmd, CmdFilter, command_number, module_for, ranges
from ._packet import Packet

PORT = 9900

Payload = Union[Message, bytes, bytearray, memoryview, None]

# A host name, an IPv4 address or an IPv6 one (bare or in brackets): nothing that
# could carry a port, a path or a query into the URL.
_HOST = re.compile(r"^(\[[0-9A-Fa-f:.]+\]|[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*|[A-Za-z0-9.-]+)$")


def _url(address: str, client_id: str) -> str:
    if not isinstance(address, str):
        raise TypeError(f"address is a host or a ws:// URL, not {type(address).__name__}")
    if address.startswith("ws://"):
        return address
    if not _HOST.match(address):
        raise Error(f"address {address!r}: not a host name or an IP address (or a ws:// URL)",
                    "invalid_address")
    host = f"[{address}]" if ":" in address and not address.startswith("[") else address
    return f"ws://{host}:{PORT}/?client_id={quote(client_id, safe='')}"


def _payload(payload: Payload) -> bytes:
    if payload is None:
        return b""
    if isinstance(payload, (bytes, bytearray, memoryview)):
        return bytes(payload)
    if isinstance(payload, Message):
        data: bytes = payload.SerializeToString()
        return data
    raise TypeError(f"payload is a kolvi.pb message, bytes or None, not {type(payload).__name__}")


@dataclass(frozen=True)
class StateEvent:
    """A change of the link's state, as on_state's callbacks receive it."""

    state: str  # "connecting", "connected", "reconnecting" or "closed"
    cause: Optional[str]  # why the connection ended or a try failed, or None
    attempt: int  # the try about to be made, or (connected) the tries it took
    drops: int  # connections lost so far
    down_for: float  # connected after a drop: seconds the link was down
    # connecting, reconnecting: "no answer" (the network) or "refused" (the
    # telescope's service); else "none"
    down: str = "none"
    # reconnecting, and connected after a drop: seconds since anything was last
    # heard from the telescope (0 when nothing ever was)
    since_heard: float = 0.0


class Subscription:
    """The packets that a subscription takes, in order: an iterator, or get().

    Iteration ends when the subscription or its telescope is closed (after the
    packets still waiting). ``dropped`` counts the packets a full queue lost,
    ``gaps`` the times the link was lost, where they happened in the order.
    """

    def __init__(self, sub: _kolvi.Sub) -> None:
        self._sub = sub

    def __iter__(self) -> Iterator[Packet]:
        return self

    def __next__(self) -> Packet:
        raw = self._sub.get(None)
        if raw is None:
            raise StopIteration
        return Packet(raw)

    def get(self, timeout: Optional[float] = None) -> Packet:
        """The next packet; kolvi.TimeoutError after ``timeout`` seconds (None: no limit),
        kolvi.ConnectionLost once the subscription is closed and empty."""
        raw = self._sub.get(timeout)
        if raw is not None:
            return Packet(raw)
        if self._sub.exhausted:
            raise ConnectionLost("subscription closed", "closed")
        raise TimeoutError(f"no packet within {timeout} s", "timeout")

    @property
    def dropped(self) -> int:
        return int(self._sub.dropped)

    @property
    def gaps(self) -> int:
        return int(self._sub.gaps)

    @property
    def closed(self) -> bool:
        return bool(self._sub.closed)

    def __len__(self) -> int:
        return int(self._sub.size)

    def close(self) -> None:
        """Stops taking packets; those waiting can still be read."""
        self._sub.close()

    def __enter__(self) -> "Subscription":
        return self

    def __exit__(self, et: Optional[Type[BaseException]], ev: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        self.close()


class Telescope:
    """One telescope's control service, not yet connected.

    ``address`` is a host (port 9900) or a ws:// URL. With ``reconnect=True`` the
    link comes back by itself after a drop (liveness checks on); with False it is a
    single connection, closed for good once it ends. Every method may be called from
    any thread; the blocking ones let other threads run while they wait, and Ctrl-C
    interrupts them with KeyboardInterrupt, leaving the telescope usable.
    """

    def __init__(self, address: str, *, reconnect: bool = True, client_id: str = "kolvi") -> None:
        self.address = address
        self.reconnect = reconnect
        self._link = _kolvi.Link(_url(address, client_id), client_id, reconnect)
        self._lock = threading.Lock()
        self._callbacks: List[Callable[[StateEvent], Any]] = []
        self._pump: Optional[threading.Thread] = None

    def connect(self, timeout: Optional[float] = 10.0) -> "Telescope":
        """Returns once connected; kolvi.ConnectError after ``timeout`` seconds."""
        self._link.connect(timeout)
        return self

    def send(self, cmd: Cmd, payload: Payload = None, *, module: Optional[int] = None,
             timeout: Optional[float] = 10.0) -> Packet:
        """Sends a request and returns its answer.

        ``cmd`` is a number or a command name, ``payload`` a kolvi.pb message, bytes or
        None; ``module`` defaults to the command's own. Raises kolvi.TimeoutError when
        no answer comes within ``timeout`` seconds, kolvi.ConnectionLost when the link
        ends meanwhile.
        """
        number = command_number(cmd)
        data = _payload(payload)
        mod = module_for(number) if module is None else module
        return Packet(self._link.send(mod, number, data, timeout).fields())

    def subscribe(self, cmds: Optional[Iterable[CmdFilter]] = None, *, capacity: int = 64,
                  when_full: str = "drop_newest") -> Subscription:
        """A new subscription to the packets that arrive from now on.

        ``cmds``: numbers, names or (first, last) ranges; None takes every packet.
        ``when_full``: "drop_newest" (keeps what came first), "drop_oldest" (keeps the
        latest) or "wait" (holds the link's reader until there is room: nothing lost,
        but nothing else arrives meanwhile, replies included).
        """
        return Subscription(self._link.subscribe(ranges(cmds), capacity, when_full))

    @property
    def state(self) -> str:
        """"connecting", "connected", "reconnecting" or "closed"."""
        return str(self._link.state)

    def on_state(self, callback: Callable[[StateEvent], Any]) -> Callable[[StateEvent], Any]:
        """Calls ``callback(event)`` at each later change of state, in order, on a thread
        of the module's own. Returns the callback, so that it serves as a decorator."""
        with self._lock:
            self._callbacks.append(callback)
            if self._pump is None:
                self._link.watch_events()
                self._pump = threading.Thread(target=_pump, args=(self._link, self._callbacks),
                                              name="kolvi-events", daemon=True)
                self._pump.start()
        return callback

    def close(self) -> None:
        """Ends the link, every request waiting and every subscription. Final."""
        self._link.close()

    def __enter__(self) -> "Telescope":
        return self

    def __exit__(self, et: Optional[Type[BaseException]], ev: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        self.close()

    def __del__(self) -> None:
        # A telescope let go without close(): its link ends now, not at exit.
        link = getattr(self, "_link", None)
        if link is not None:
            try:
                link.close()
            except Exception:  # late in the interpreter's shutdown
                pass

    def __repr__(self) -> str:
        return f"<kolvi.Telescope {self.address!r} {self.state}>"


def _pump(link: _kolvi.Link, callbacks: List[Callable[[StateEvent], Any]]) -> None:
    # The link's threads leave their events in a queue; this thread alone runs the
    # callbacks, so that none of them runs on a thread of the library.
    while True:
        raw, over = link.next_event(0.5)
        if raw is not None:
            event = StateEvent(
                raw.state,
                raw.cause,
                raw.attempt,
                raw.drops,
                raw.down_for,
                raw.down,
                raw.since_heard,
            )
            for callback in list(callbacks):
                try:
                    callback(event)
                except Exception:
                    print("kolvi: an on_state callback failed:", file=sys.stderr)
                    traceback.print_exc()
        if over:
            return


def connect(address: str, *, reconnect: bool = True, client_id: str = "kolvi",
            timeout: Optional[float] = 10.0) -> Telescope:
    """Telescope(address, ...) and its connect(timeout) in one."""
    telescope = Telescope(address, reconnect=reconnect, client_id=client_id)
    try:
        telescope.connect(timeout)
    except BaseException:
        telescope.close()
        raise
    return telescope
