"""The telescope from Python, over the project's C++ device link.

    import kolvi
    with kolvi.connect("192.168.88.1") as t:
        reply = t.send("CmdWideOpenCamera", kolvi.pb.ReqOpenCamera())

See docs/python.md.
"""

import warnings

from . import _kolvi
from . import pb
from ._errors import ConnectError, ConnectionLost, Error, TimeoutError, _make
from ._names import COMMANDS, command_name, command_number, module_for
from ._packet import Packet
from ._snapshot import Image, snapshot
from ._telescope import StateEvent, Subscription, Telescope, connect

__version__: str = _kolvi.version

_kolvi._set_error_factory(_make)

# The user's map file (KOLVI_MAP), read as the kolvi command reads it. One that is
# refused leaves the map as it was: packets still decode by what is known.
_map_error = _kolvi._load_map()
if _map_error is not None:
    warnings.warn(f"kolvi: {_map_error}; decoding without it", stacklevel=2)

from . import aio  # noqa: E402  (it needs the names above)

__all__ = [
    "COMMANDS", "ConnectError", "ConnectionLost", "Error", "Image", "Packet", "StateEvent",
    "Subscription", "Telescope", "TimeoutError", "aio", "command_name", "command_number",
    "connect", "module_for", "pb", "snapshot",
]
