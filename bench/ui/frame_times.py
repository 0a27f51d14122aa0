#!/usr/bin/env python3
"""Prints "frame TIME" (seconds since the epoch, to the millisecond, as
scripts/wifi.sh times its events) for each part of an MJPEG stream, for
SECONDS seconds. A connection that fails or ends is opened again, so that a
viewer of `kolvi ui` outlasts the page's server starting and the camera's
outages alike.

    python3 bench/ui/frame_times.py http://127.0.0.1:8080/api/stream SECONDS
"""

import http.client
import sys
import time
import urllib.parse


def frames(url, deadline):
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=1)
    try:
        conn.request("GET", parts.path or "/")
        resp = conn.getresponse()
        if resp.status != 200:
            raise OSError(f"status {resp.status}")
        boundary = resp.getheader("Content-Type", "").partition("boundary=")[2].strip('"')
        if not boundary:
            raise OSError("no boundary")
        marker = b"--" + boundary.encode()
        tail = b""
        while time.time() < deadline:
            try:
                chunk = resp.read1(65536)
            except TimeoutError:
                continue
            if not chunk:
                return
            # A marker may be split between two reads: keep the bytes that could
            # be its start.
            data = tail + chunk
            seen = data.count(marker)
            if seen:
                now = f"{time.time():.3f}"
                for _ in range(seen):
                    print("frame", now, flush=True)
            tail = data[-(len(marker) - 1):]
    finally:
        conn.close()


def main():
    url, seconds = sys.argv[1], float(sys.argv[2])
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            frames(url, deadline)
        except (OSError, http.client.HTTPException):
            time.sleep(0.2)


if __name__ == "__main__":
    main()
