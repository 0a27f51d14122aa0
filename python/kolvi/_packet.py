"""A packet of the link, as Python sees it."""

from __future__ import annotations

from typing import Any, Dict, Optional, Tuple

from google.protobuf.message import DecodeError

from . import _kolvi, pb

_TYPES = {0: "request", 1: "response", 2: "notification", 3: "reply"}
_UNSET: Any = object()


class Packet:
    """One packet: ``cmd``, ``name``, ``module``, ``type``, ``data``, ``message``, ``time``.

    ``message`` is the payload decoded as the ``kolvi.pb`` message that the kolvi
    command's map names for the command and the packet's type (what is known, else
    the guess by name), or None when none is named or the data is not that message.
    ``time`` is when the packet reached this module: a reply when it arrived, a
    subscription's packet when it was taken from the queue.
    """

    __slots__ = ("cmd", "name", "module", "type", "type_number", "data", "time", "device_id",
                 "client_id", "_message")

    cmd: int
    name: Optional[str]
    module: int
    type: str
    type_number: int
    data: bytes
    time: float
    device_id: int
    client_id: str

    def __init__(self, fields: _kolvi._Fields) -> None:
        (self.cmd, self.name, self.module, self.type_number, self.data, self.time,
         self.device_id, self.client_id) = fields
        self.type = _TYPES.get(self.type_number) or f"type {self.type_number}"
        self._message = _UNSET

    @property
    def message(self) -> Optional[Any]:
        if self._message is _UNSET:
            self._message = _decode(self.cmd, self.type_number, self.data)
        return self._message

    def __repr__(self) -> str:
        what = self.name if self.name is not None else str(self.cmd)
        return f"<kolvi.Packet {what} {self.type}, {len(self.data)} bytes>"


# The message class for each (cmd, type) asked so far, or None: the map does not
# change once the module is loaded, and a flood asks for the same one each time.
# Bounded, as the numbers come from the peer.
_CLASSES: Dict[Tuple[int, int], Any] = {}
_CLASSES_MAX = 4096


def _message_class(cmd: int, type_number: int) -> Optional[Any]:
    key = (cmd, type_number)
    try:
        return _CLASSES[key]
    except KeyError:
        pass
    name = _kolvi.message_type(cmd, type_number)
    cls = None if name is None else getattr(pb, name, None)
    if len(_CLASSES) < _CLASSES_MAX:
        _CLASSES[key] = cls
    return cls


def _decode(cmd: int, type_number: int, data: bytes) -> Optional[Any]:
    cls = _message_class(cmd, type_number)
    if cls is None:
        return None
    message = cls()
    try:
        message.ParseFromString(data)
    except DecodeError:  # the guess by name does not fit these bytes
        return None
    return message
