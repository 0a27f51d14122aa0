"""One frame of the camera's MJPEG stream."""

from __future__ import annotations

import os
from typing import Optional, Union
from urllib.parse import urlsplit

from . import _kolvi
from ._telescope import _HOST
from ._errors import Error

STREAM_PORT = 8092
STREAM_PATH = "/secondstream"


def _stream_url(address: str) -> str:
    if address.startswith(("http://", "ws://")):
        host = urlsplit(address).hostname
        if not host:
            raise Error(f"address {address!r}: no host", "invalid_address")
    elif _HOST.match(address):
        host = address.strip("[]")
    else:
        raise Error(f"address {address!r}: not a host name or an IP address (or a URL)",
                    "invalid_address")
    if address.startswith("http://"):
        return address
    if ":" in host:
        host = f"[{host}]"
    return f"http://{host}:{STREAM_PORT}{STREAM_PATH}"


def snapshot(address: str, *, timeout: Optional[float] = 10.0) -> bytes:
    """One whole JPEG frame of the telescope's camera stream, as ``kolvi snapshot`` saves it.

    ``address`` is the telescope's host (its stream is http://HOST:8092/secondstream), a
    ws:// URL of its control service (the same host), or the http:// URL of a stream.
    ``timeout`` bounds the connect and the frame each.
    """
    limit = 1e9 if timeout is None else timeout
    data: bytes = _kolvi.snapshot(_stream_url(address), limit)
    return data


class Image:
    """JPEG bytes that show themselves as a picture in Jupyter."""

    def __init__(self, data: Union[bytes, bytearray]) -> None:
        self.data = bytes(data)

    def _repr_jpeg_(self) -> bytes:
        return self.data

    def __bytes__(self) -> bytes:
        return self.data

    def __len__(self) -> int:
        return len(self.data)

    def save(self, path: Union[str, "os.PathLike[str]"]) -> None:
        with open(path, "wb") as f:
            f.write(self.data)

    def __repr__(self) -> str:
        return f"<kolvi.Image, {len(self.data)} bytes of JPEG>"
