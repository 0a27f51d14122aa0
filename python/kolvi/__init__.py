"""The telescope from Python, over the project's C++ device link.

    import kolvi
    with kolvi.connect("192.168.88.1") as t:
        reply = t.send("CmdWideOpenCamera", kolvi.pb.ReqOpenCamera())

See docs/python.md.
"""

from . import _kolvi
from . import pb
from ._errors import ConnectError, ConnectionLost, Error, TimeoutError, _make
from ._names import COMMANDS, command_name, command_number, module_for
from ._packet import Packet
from ._snapshot import Image, snapshot
from ._telescope import StateEvent, Subscription, Telescope, connect

__version__: str = _kolvi.version

_kolvi._set_error_factory(_make)

from . import aio  # noqa: E402  (it needs the names above)

__all__ = [
    "COMMANDS", "ConnectError", "ConnectionLost", "Error", "Image", "Packet", "StateEvent",
    "Subscription", "Telescope", "TimeoutError", "aio", "command_name", "command_number",
    "connect", "module_for", "pb", "snapshot",
]
