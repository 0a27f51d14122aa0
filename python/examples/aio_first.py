"""The first script for asyncio: a request, and the notification that follows.

    PYTHONPATH=build/python python3 python/examples/aio_first.py 127.0.0.1
"""

import asyncio
import sys

import kolvi
import kolvi.aio


async def main(address: str) -> None:
    async with kolvi.aio.connect(address) as t:
        async with t.subscribe([15234]) as notes:
            await t.send("CmdWideOpenCamera", kolvi.pb.ReqOpenCamera(rtsp_encode_type=1))
            note = await notes.get(5)
            print(f"{note.cmd}: {note.message}")


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "192.168.88.1"))
