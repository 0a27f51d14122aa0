"""Requests and their answers, subscriptions by filter, and the errors of the API."""

from __future__ import annotations

import builtins
import os
import subprocess
import sys
import threading

import pytest

import kolvi
from conftest import Sim


@pytest.fixture(params=[True, False], ids=["reconnecting", "plain"])
def telescope(request, sim: Sim):  # type: ignore[no-untyped-def]
    with kolvi.connect(sim.address, reconnect=request.param, timeout=5) as t:
        yield t


@pytest.mark.parametrize("cmd", ["CmdWideOpenCamera", 12000, "12000", "cmdwideopencamera"])
def test_send_by_name_or_number(telescope: kolvi.Telescope, cmd: object) -> None:
    reply = telescope.send(cmd, kolvi.pb.ReqOpenCamera(), timeout=5)  # type: ignore[arg-type]
    assert (reply.cmd, reply.name, reply.type) == (12000, "CmdWideOpenCamera", "response")
    assert reply.module == 2  # the wide camera's, from the command's number
    assert reply.time > 1.7e9


@pytest.mark.parametrize("payload,want", [
    (None, 0), (b"", 0), (b"\x10\x01", 1), (bytearray(b"\x10\x01"), 1),
    (memoryview(b"\x10\x01"), 1), (kolvi.pb.ReqOpenCamera(rtsp_encode_type=1), 1),
])
def test_payload_forms(telescope: kolvi.Telescope, payload: object, want: int) -> None:
    with telescope.subscribe([15234]) as stream:
        telescope.send("CmdWideOpenCamera", payload, timeout=5)  # type: ignore[arg-type]
        note = stream.get(5)
    # The simulator echoes the request's rtsp_encode_type in its StreamType: what
    # was sent is what the telescope read.
    assert note.type == "notification"
    assert isinstance(note.message, kolvi.pb.StreamType)
    assert note.message.stream_type == want
    assert note.message.cam_id == 1


def test_module_given(telescope: kolvi.Telescope) -> None:
    # The simulator answers in the request's module.
    assert telescope.send(12000, module=7, timeout=5).module == 7


@pytest.mark.parametrize("cmds,wanted", [
    (None, [12000, 15234, 10010]),
    ([15234], [15234]),
    (["CmdWideOpenCamera"], [12000]),
    ([(15000, 15299)], [15234]),
    ([(11000, 12000), 15234], [12000, 15234]),
    ([("CmdWideOpenCamera", "CmdWideCloseCamera")], [12000]),
])
def test_subscribe_filters(telescope: kolvi.Telescope, cmds: object, wanted: list) -> None:
    with telescope.subscribe(cmds) as stream:  # type: ignore[arg-type]
        telescope.send("CmdWideOpenCamera", timeout=5)
        telescope.send("CmdTeleGetExp", timeout=5)  # 10010: none of the filters but None
        got = []
        while True:
            try:
                got.append(stream.get(0.3).cmd)
            except kolvi.TimeoutError:
                break
    assert got == wanted


def test_subscription_ends_with_the_telescope(sim: Sim) -> None:
    t = kolvi.connect(sim.address)
    stream = t.subscribe([12000])
    t.send(12000, timeout=5)
    t.close()
    # What was waiting is still read, then the iteration ends.
    assert [p.cmd for p in stream] == [12000]
    with pytest.raises(kolvi.ConnectionLost):
        stream.get(1)
    assert t.state == "closed"


def test_subscription_before_connect_sees_the_greeting(start_sim) -> None:  # type: ignore[no-untyped-def]
    sim = start_sim("--scenario", "greet")
    for reconnect in (True, False):
        t = kolvi.Telescope(sim.address, reconnect=reconnect)
        with t, t.subscribe() as stream:
            assert t.state == "connecting"
            t.connect(5)
            assert t.state == "connected"
            # The answer and the StreamType that come right after the handshake.
            assert [stream.get(5).type, stream.get(5).cmd] == ["response", 15234]


def test_every_field_of_a_packet(start_sim) -> None:  # type: ignore[no-untyped-def]
    # The load peer sends two notifications, then answers with the request's
    # module, data and client id: each field has a value no other field has.
    sim = start_sim("--load", "--count", "2", "--payload", "3")
    t = kolvi.Telescope(sim.address, client_id="fields")
    with t, t.subscribe([15234]) as stream:
        t.connect(5)
        notes = [stream.get(5), stream.get(5)]
        reply = t.send("CmdTeleGetAllParams", b"\x08\x05", module=7, timeout=5)
    fields = ("cmd", "name", "module", "type", "type_number", "data", "device_id", "client_id")
    for packet, want in [
        (notes[0], (15234, None, 9, "notification", 2, b"xxx", 1, "")),
        (reply, (10036, "CmdTeleGetAllParams", 7, "response", 1, b"\x08\x05", 1, "fields")),
    ]:
        assert tuple(getattr(packet, f) for f in fields) == want
        assert packet.time > 1.7e9
    assert notes[0].time <= notes[1].time <= reply.time
    # The answer decodes as the map's message for it; the same bytes twice.
    assert isinstance(reply.message, kolvi.pb.ResGetAllParams) and reply.message is reply.message


def test_errors(start_sim, free_address: str) -> None:  # type: ignore[no-untyped-def]
    mute = start_sim("--scenario", "mute")
    with kolvi.connect(mute.address) as t:
        with pytest.raises(kolvi.TimeoutError) as caught:
            t.send("CmdWideOpenCamera", timeout=0.3)
        e = caught.value
        assert isinstance(e, builtins.TimeoutError) and isinstance(e, kolvi.Error)
        assert e.kind == "timeout" and "12000" in str(e)
        assert t.state == "connected"  # a time-out leaves the link as it was
        with t.subscribe() as stream, pytest.raises(kolvi.TimeoutError):
            stream.get(0.2)
    with pytest.raises(kolvi.ConnectionLost) as lost:
        t.send(12000, timeout=1)
    assert isinstance(lost.value, builtins.ConnectionError) and lost.value.kind == "closed"

    # Nothing listens: the plain client is refused at once, the reconnecting one
    # goes on trying until the time is up.
    with pytest.raises(kolvi.ConnectError) as refused:
        kolvi.connect(free_address, reconnect=False, timeout=5)
    assert refused.value.kind == "dial_failed"
    with pytest.raises(kolvi.ConnectError) as late:
        kolvi.connect(free_address, reconnect=True, timeout=0.5)
    assert late.value.kind == "timeout" and isinstance(late.value, builtins.ConnectionError)

    with pytest.raises(ValueError, match="CmdWideOpenCamera"):
        kolvi.Telescope(mute.address).send("CmdWideOpenCamra")
    with pytest.raises(kolvi.Error) as bad:
        kolvi.Telescope("127.64.0.1/?client_id=x")
    assert bad.value.kind == "invalid_address"
    with pytest.raises(kolvi.Error) as never:
        kolvi.Telescope(mute.address, reconnect=False).send(12000)
    assert never.value.kind == "not_connected"


def test_handshake_that_never_ends(start_sim) -> None:  # type: ignore[no-untyped-def]
    stall = start_sim("--scenario", "handshake-stall")
    for reconnect in (True, False):
        t = kolvi.Telescope(stall.address, reconnect=reconnect)
        with t, pytest.raises(kolvi.ConnectError) as caught:
            t.connect(0.5)
        assert caught.value.kind == "timeout"


@pytest.mark.parametrize("bad,error", [
    ({"cmds": "CmdWideOpenCamera"}, TypeError),
    ({"cmds": [(15300, 15200)]}, ValueError),
    ({"cmds": [(1, 2, 3)]}, ValueError),
    ({"cmds": [-1]}, ValueError),
    ({"cmds": [True]}, TypeError),
    ({"capacity": 0}, ValueError),
    ({"when_full": "drop_all"}, ValueError),
])
def test_subscribe_refuses(sim: Sim, bad: dict, error: type) -> None:
    with kolvi.Telescope(sim.address) as t, pytest.raises(error):
        t.subscribe(**bad)


def test_names() -> None:
    assert kolvi.command_number("CmdWideOpenCamera") == 12000
    assert kolvi.command_name(15234) is None and kolvi.command_name(12000) == "CmdWideOpenCamera"
    assert kolvi.COMMANDS["NotifyTemperature"] == 15243
    assert kolvi.module_for(15234) == 9
    assert kolvi.__version__.count(".") == 2


# What a packet decodes to after `import kolvi` with KOLVI_MAP naming this map file;
# and what the import warned.
_DECODES_AS = (
    "import warnings, sys\n"
    "with warnings.catch_warnings(record=True) as w:\n"
    "    warnings.simplefilter('always')\n"
    "    import kolvi\n"
    "print(kolvi._kolvi.message_type(12000, 1), kolvi._kolvi.message_type(15234, 2))\n"
    "print('; '.join(str(x.message) for x in w))\n"
)


@pytest.mark.parametrize("map_text,decodes,warned", [
    ('{"CmdWideOpenCamera": {"response": "StreamType"}}', "StreamType StreamType", ""),
    ('{"15234": {"notification": null}}', "None None", ""),
    ('{"CmdWideOpenCamera": ', "None StreamType", "decoding without it"),
])
def test_the_users_map_file(tmp_path, map_text: str, decodes: str, warned: str) -> None:  # type: ignore[no-untyped-def]
    path = tmp_path / "map.json"
    path.write_text(map_text)
    env = dict(os.environ, KOLVI_MAP=str(path))
    out = subprocess.run([sys.executable, "-c", _DECODES_AS], env=env, capture_output=True,
                         text=True, timeout=60, check=True).stdout.splitlines()
    assert out[0] == decodes
    assert warned in out[1] and (warned == "") == (out[1] == "")
    if warned:
        assert str(path) in out[1]


@pytest.mark.parametrize("address", [
    "127.64.0.1/", "127.64.0.1?client_id=x", "user@127.64.0.1", "127.64.0.1 ", "", "host:9900x",
    "127.64.0.1#x", "http://127.64.0.1", "a\nb", "[::1",
])
def test_addresses_refused(address: str) -> None:
    # Nothing but a host may come before the port: no path, query or user
    # slipped into the URL that is dialled.
    with pytest.raises(kolvi.Error) as caught:
        kolvi.Telescope(address)
    assert caught.value.kind == "invalid_address"


@pytest.mark.parametrize("address", ["127.64.0.1", "telescope.local", "::1", "[::1]",
                                     "ws://127.64.0.1:9901/path?q=1"])
def test_addresses_taken(address: str) -> None:
    with kolvi.Telescope(address, reconnect=False) as t:
        assert t.state == "connecting"


def test_callbacks_may_use_the_telescope(sim: Sim) -> None:
    # on_state's callbacks run on a Python thread of the module's own, not on the
    # link's: a callback may send, and even close, without a deadlock.
    done = threading.Event()
    replies = []
    t = kolvi.Telescope(sim.address)

    def on_change(e: kolvi.StateEvent) -> None:
        if e.state == "connected":
            replies.append(t.send(12000, timeout=5).cmd)
            t.close()
        elif e.state == "closed":
            done.set()

    t.on_state(on_change)
    t.connect(5)
    assert done.wait(10)
    assert replies == [12000] and t.state == "closed"
