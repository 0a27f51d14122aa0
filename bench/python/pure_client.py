"""A telescope client in plain Python: websockets (10.4, asyncio) and protobuf.

Written as a user who has only the websockets and protobuf docs would write it,
the yardstick that bench_python.py measures the kolvi module against. Every
packet is a WsPacket envelope in one binary WebSocket message; a request is
type 0, and its answer is the next packet that carries the same command.

The classes are protoc's, kolvi_pb2 from build/python/kolvi/pb (put that folder
on sys.path); nothing of the kolvi module is imported.
"""

from __future__ import annotations

import asyncio
from typing import AsyncIterator, Optional

import websockets

import kolvi_pb2

MAJOR_VERSION = 2
MINOR_VERSION = 3
DEVICE_ID = 1
REQUEST = 0


def module_for(cmd: int) -> int:
    """The module that a command number belongs to (0 outside every range)."""
    ranges = [
        (10000, 10499, 1), (11000, 11499, 3), (12000, 12499, 2), (13000, 13299, 4),
        (13500, 13799, 5), (14000, 14499, 6), (14800, 14899, 7), (15000, 15199, 8),
        (15200, 15499, 9), (15500, 15599, 10), (15700, 15799, 11), (16100, 16399, 13),
        (16400, 16599, 14), (16700, 16799, 15), (16800, 16899, 16), (17000, 17099, 18),
    ]
    for first, last, module in ranges:
        if first <= cmd <= last:
            return module
    return 0


class Telescope:
    """One connection: ``await send(cmd, payload)`` and ``async for p in packets()``.

    Only one coroutine reads the socket at a time: send() reads until its answer
    comes, and what it reads meanwhile is not kept.
    """

    def __init__(self, ws: websockets.WebSocketClientProtocol, client_id: str) -> None:
        self.ws = ws
        self.client_id = client_id

    @classmethod
    async def connect(cls, url: str, client_id: str = "pure") -> "Telescope":
        ws = await websockets.connect(url)
        return cls(ws, client_id)

    async def close(self) -> None:
        await self.ws.close()

    async def send(self, cmd: int, payload: Optional[bytes] = None,
                   timeout: float = 10.0) -> kolvi_pb2.WsPacket:
        request = kolvi_pb2.WsPacket(
            major_version=MAJOR_VERSION, minor_version=MINOR_VERSION, device_id=DEVICE_ID,
            module_id=module_for(cmd), cmd=cmd, type=REQUEST, data=payload or b"",
            client_id=self.client_id)
        await self.ws.send(request.SerializeToString())
        return await asyncio.wait_for(self._answer(cmd), timeout)

    async def _answer(self, cmd: int) -> kolvi_pb2.WsPacket:
        while True:
            packet = kolvi_pb2.WsPacket()
            packet.ParseFromString(await self.ws.recv())
            if packet.cmd == cmd:
                return packet

    async def packets(self) -> AsyncIterator[kolvi_pb2.WsPacket]:
        """Every packet as it arrives, until the connection ends."""
        try:
            async for message in self.ws:
                packet = kolvi_pb2.WsPacket()
                packet.ParseFromString(message)
                yield packet
        except websockets.ConnectionClosed:
            return
