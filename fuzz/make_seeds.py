#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small hand-made input that reaches one meaningful path; the formats
are described at the top of each target's source. Run it again after changing a
format; the files it writes are committed.
"""

import re
import struct
from pathlib import Path

HERE = Path(__file__).resolve().parent
CATALOGUE = HERE.parent / "proto" / "kolvi.proto"


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def field_bytes(number, value):
    return varint(number << 3 | 2) + varint(len(value)) + value


def field_double(number, value):
    return varint(number << 3 | 1) + struct.pack("<d", value)


def packet(cmd, type_, data=b"", client_id=b""):
    """A WsPacket as the telescope sends it (zero fields left out, as proto3 does)."""
    out = field_varint(1, 2) + field_varint(2, 3) + field_varint(3, 1) + field_varint(4, 9)
    out += field_varint(5, cmd)
    if type_:
        out += field_varint(6, type_)
    if data:
        out += field_bytes(7, data)
    if client_id:
        out += field_bytes(8, client_id)
    return out


STREAM_TYPE = bytes.fromhex("08021001")  # stream_type 2, cam_id 1


def write(target, name, data):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


# fuzz_dispatch: header, then [control][length][bytes] records.
COMMANDS = [0, 1, 2, 15234, 12000, 127, 128, 0xFFFFFFFF]
REGISTER, STALE, TIMEOUT = 0x08, 0x10, 0x80
REPEAT = {1: 0x00, 2: 0x20, 9: 0x40, 65: 0x60}


def record(control, message):
    assert len(message) < 255
    return bytes([control, len(message)]) + message


def header(subs, drains):
    h = subs - 1
    for k, d in enumerate(drains):
        h |= d << (2 + 2 * k)
    return bytes([h])


NEVER, EVERY, EVERY32, ONE = 0, 1, 2, 3
cmd = COMMANDS.index

write("fuzz_dispatch", "reply_completes_request",
      header(1, [NEVER]) + record(REGISTER | cmd(12000), packet(12000, 1, bytes.fromhex("1001"))))
write("fuzz_dispatch", "notification_before_waiter",
      header(3, [NEVER, EVERY, ONE])
      + record(REGISTER | cmd(15234), packet(15234, 2, STREAM_TYPE)))
write("fuzz_dispatch", "flood_fills_queue",
      header(2, [NEVER, EVERY32]) + record(REGISTER | cmd(0) | REPEAT[65], b""))
write("fuzz_dispatch", "undecodable_between_valid",
      header(1, [EVERY])
      + record(REGISTER | cmd(1), b"\xff\xff")
      + record(0, b"\x08")
      + record(0, packet(1, 3))
      + record(0, b"\x0a\x05ab"))
write("fuzz_dispatch", "stale_unregister_keeps_newer",
      header(1, [ONE])
      + record(REGISTER | cmd(1), b"")
      + record(REGISTER | cmd(1), b"\x07")
      + record(STALE | cmd(1), packet(1, 1)))
write("fuzz_dispatch", "timed_out_request_sees_nothing",
      header(2, [NEVER, ONE])
      + record(REGISTER | cmd(12000), b"")
      + record(TIMEOUT | cmd(12000), packet(12000, 1))
      + record(REGISTER | cmd(0xFFFFFFFF) | REPEAT[2], packet(0xFFFFFFFF, 2)))


# fuzz_catalogue: two bytes of message index, then the payload.
def catalogue_index(name):
    names = re.findall(r"^message\s+(\w+)", CATALOGUE.read_text(), re.M)
    return struct.pack(">H", names.index(name))


probe_request = packet(12000, 0, bytes.fromhex("1001"), b"camprobe")
write("fuzz_catalogue", "ws_packet_probe_request", catalogue_index("WsPacket") + probe_request)
write("fuzz_catalogue", "req_open_camera", catalogue_index("ReqOpenCamera") + bytes.fromhex("1002"))
write("fuzz_catalogue", "stream_type", catalogue_index("StreamType") + STREAM_TYPE)
wifi = field_varint(1, 0xFFFFFFFF_FFFFFFFF) + field_bytes(2, "Café".encode()) + field_bytes(3, b"WPA2")
write("fuzz_catalogue", "wifi_list_nested_repeated",
      catalogue_index("ResWifilist")
      + field_varint(1, 13000) + field_bytes(4, b"one") + field_bytes(4, b"")
      + field_bytes(5, wifi) + field_bytes(5, b""))
write("fuzz_catalogue", "goto_doubles_and_unknown_field",
      catalogue_index("ReqGotoDSO")
      + field_double(1, 10.6847) + field_double(2, float("nan"))
      + field_bytes(3, b"M31") + field_varint(4, 1) + field_varint(15, 7) + field_varint(2, 0))
write("fuzz_catalogue", "packed_repeated",
      catalogue_index("ResGetDarkFrameInfoList")
      + field_varint(1, 0) + field_bytes(2, field_varint(1, 3) + field_bytes(4, b"1/30s")))


# fuzz_first_read: the bytes of the read.
write("fuzz_first_read", "marker_at_offset_1", bytes.fromhex("00ffd8ffe0"))
write("fuzz_first_read", "marker_is_whole_read", bytes.fromhex("ffd8ff"))
write("fuzz_first_read", "empty", b"")
write("fuzz_first_read", "marker_at_end", bytes(100) + bytes.fromhex("ffd8ff"))
multipart = b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 1024\r\n\r\n"
write("fuzz_first_read", "multipart_part", multipart + bytes.fromhex("ffd8ffe000104a464946") + bytes(40))
write("fuzz_first_read", "full_read_no_marker", (b"--frame\r\n" * 1000)[:8192])
write("fuzz_first_read", "near_misses", bytes.fromhex("ffd8feffffd8d8ffd8"))


# fuzz_ws_reader: a header byte, then raw bytes from the server (unmasked frames).
def frame(opcode, payload, fin=True, rsv=0, mask=None, length=None):
    n = len(payload) if length is None else length
    b0 = (0x80 if fin else 0) | rsv << 4 | opcode
    if n < 126:
        head = bytes([b0, n])
    elif n < 65536:
        head = bytes([b0, 126]) + struct.pack(">H", n)
    else:
        head = bytes([b0, 127]) + struct.pack(">Q", n)
    if mask is not None:
        head = head[:1] + bytes([head[1] | 0x80]) + head[2:] + mask
        payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
    return head + payload


CONT, TEXT, BINARY, CLOSE, PING, PONG = 0, 1, 2, 8, 9, 10
notify = packet(15234, 2, STREAM_TYPE)
write("fuzz_ws_reader", "one_binary_packet", b"\x00" + frame(BINARY, notify))
write("fuzz_ws_reader", "text_packet_after_wellformed", b"\x11" + frame(TEXT, notify))
write("fuzz_ws_reader", "fragmented_with_ping_between",
      b"\x00" + frame(BINARY, notify[:6], fin=False) + frame(PING, b"hi")
      + frame(CONT, notify[6:12], fin=False) + frame(PONG, b"")
      + frame(CONT, notify[12:]))
write("fuzz_ws_reader", "masked_from_server", b"\x00" + frame(BINARY, notify, mask=b"\x01\x02\x03\x04"))
write("fuzz_ws_reader", "bad_opcode", b"\x01" + frame(3, b"x") + frame(BINARY, notify))
write("fuzz_ws_reader", "reserved_bits", b"\x00" + frame(BINARY, notify, rsv=4))
write("fuzz_ws_reader", "length_lies",
      b"\x00" + frame(BINARY, notify) + frame(BINARY, notify, length=0x7FFFFFFF_FFFFFFFF))
write("fuzz_ws_reader", "data_after_close",
      b"\x02" + frame(BINARY, notify) + frame(CLOSE, b"\x03\xe8") + frame(BINARY, notify))
wellformed7 = packet(107, 2, STREAM_TYPE)  # what the header's fragment starts
write("fuzz_ws_reader", "continues_prefix_fragment", b"\x0b" + frame(CONT, wellformed7[5:]))
write("fuzz_ws_reader", "ping_storm", b"\x04" + frame(PING, b"p") * 30 + frame(BINARY, notify))
write("fuzz_ws_reader", "sixteen_bit_length", b"\x00" + frame(BINARY, packet(1, 1, bytes(300))))
write("fuzz_ws_reader", "undecodable_then_valid",
      b"\x00" + frame(BINARY, b"\xff\xff\xff") + frame(TEXT, b"\x08") + frame(BINARY, notify))
write("fuzz_ws_reader", "control_fragmented_or_long",
      b"\x00" + frame(PING, b"", fin=False) + frame(PING, bytes(126)) + frame(BINARY, notify))


# fuzz_multipart: a byte for the piece size, then a multipart body with boundary "b".
JPEG = bytes.fromhex("ffd8ffe0") + bytes(20) + bytes.fromhex("ffd9")
def part(body, headers=b"Content-Type: image/jpeg\r\n", sized=True):
    if sized:
        headers += b"Content-Length: %d\r\n" % len(body)
    return b"--b\r\n" + headers + b"\r\n" + body + b"\r\n"
write("fuzz_multipart", "sized_parts_then_close", b"\x00" + part(JPEG) + part(JPEG) + b"--b--\r\n")
write("fuzz_multipart", "scanned_parts", b"\x06" + part(JPEG, sized=False) + part(b"", b"", False))
write("fuzz_multipart", "preamble_and_padding", b"\x02junk\r\n--b \t\r\nX: 1\r\n\r\nabc\r\n--b--")
write("fuzz_multipart", "part_too_large", b"\x03" + part(bytes(300), sized=False))
write("fuzz_multipart", "length_too_large", b"\x03--b\r\nContent-Length: 999999\r\n\r\n")
write("fuzz_multipart", "headers_too_long", b"\x01--b\r\nX: " + b"h" * 80 + b"\r\n\r\n")
write("fuzz_multipart", "junk_after_boundary", b"\x04" + part(JPEG) + b"--bx\r\n\r\n")
write("fuzz_multipart", "bad_header_line", b"\x05--b\r\nno colon\r\n\r\nx\r\n--b--")
write("fuzz_multipart", "cut_in_a_part", b"\x07" + part(JPEG)[:-10])
