"""A time-lapse: COUNT frames of the camera stream, INTERVAL seconds apart, saved
as frame-0001.jpg, frame-0002.jpg, ... in the current folder.

    PYTHONPATH=build/python python3 python/examples/timelapse.py 127.0.0.1 10 60
"""

import sys
import time

import kolvi


def main(address: str, count: int, interval: float) -> None:
    due = time.monotonic()
    for i in range(1, count + 1):
        image = kolvi.Image(kolvi.snapshot(address, timeout=10))
        image.save(f"frame-{i:04}.jpg")
        print(f"frame-{i:04}.jpg: {len(image)} bytes")
        due += interval
        time.sleep(max(0.0, due - time.monotonic()))


if __name__ == "__main__":
    args = sys.argv[1:] + ["192.168.88.1", "10", "60"][len(sys.argv) - 1:]
    main(args[0], int(args[1]), float(args[2]))
