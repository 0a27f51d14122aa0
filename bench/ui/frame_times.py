#!/usr/bin/env python3
"""Prints "frame TIME" (seconds since the epoch, to the millisecond, as
scripts/wifi.sh times its events) for each new frame of the camera that
`kolvi ui` relays, for SECONDS seconds. A frame is new when its X-Frame number
is above every one seen: a viewer that connects is sent the last frame again,
which says nothing of the camera. A connection that fails or ends is opened
again, so that the viewer outlasts the page's server starting.

    python3 bench/ui/frame_times.py http://127.0.0.1:8080/api/stream SECONDS
"""

import re
import socket
import sys
import time
import urllib.parse

FRAME = re.compile(rb"X-Frame: (\d+)\r\n")


def watch(url, deadline, last):
    """Reads one connection until the deadline or its end; returns the last
    frame number seen."""
    parts = urllib.parse.urlsplit(url)
    with socket.create_connection((parts.hostname, parts.port), timeout=1) as sock:
        request = f"GET {parts.path or '/'} HTTP/1.1\r\nHost: {parts.netloc}\r\n\r\n"
        sock.sendall(request.encode())
        sock.settimeout(0.5)
        held = b""
        while time.time() < deadline:
            try:
                chunk = sock.recv(65536)
            except TimeoutError:
                continue
            if not chunk:
                break
            held += chunk
            for match in FRAME.finditer(held):
                number = int(match[1])
                if number > last:
                    last = number
                    print("frame", f"{time.time():.3f}", flush=True)
            # A header line may be split between two reads.
            held = held[-64:]
    return last


def main():
    url, seconds = sys.argv[1], float(sys.argv[2])
    deadline = time.time() + seconds
    last = 0
    while time.time() < deadline:
        try:
            last = watch(url, deadline, last)
        except OSError:
            time.sleep(0.2)


if __name__ == "__main__":
    main()
