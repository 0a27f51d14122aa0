"""A first script: open the wide camera and wait for the stream-type notification
that follows. Run against the simulator:

    build/sim/telescope-sim --addr 127.0.0.1 &
    PYTHONPATH=build/python python3 python/examples/first.py 127.0.0.1
"""

import sys

import kolvi


def main(address: str) -> int:
    with kolvi.connect(address) as telescope:
        with telescope.subscribe(["CmdWideOpenCamera", (15200, 15499)]) as packets:
            reply = telescope.send("CmdWideOpenCamera", kolvi.pb.ReqOpenCamera(rtsp_encode_type=1))
            print(f"{reply.name}: {reply.type}")
            for packet in packets:
                if packet.type == "notification":
                    print(f"{packet.cmd}: {packet.message}")
                    return 0
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "192.168.88.1"))
