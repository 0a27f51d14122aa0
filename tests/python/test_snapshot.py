"""One frame of the camera stream."""

from __future__ import annotations

import pytest

import kolvi
from conftest import Sim


def test_snapshot_forms_of_address(sim: Sim) -> None:
    for address in (sim.address, sim.url, f"http://{sim.address}:8092/secondstream"):
        frame = kolvi.snapshot(address, timeout=5)
        assert frame[:2] == b"\xff\xd8" and frame[-2:] == b"\xff\xd9", address
        assert len(frame) > 1000


def test_image(sim: Sim, tmp_path) -> None:  # type: ignore[no-untyped-def]
    image = kolvi.Image(kolvi.snapshot(sim.address, timeout=5))
    assert image._repr_jpeg_() == image.data == bytes(image)
    image.save(tmp_path / "frame.jpg")
    assert (tmp_path / "frame.jpg").read_bytes() == image.data


@pytest.mark.parametrize("scenario,kind", [
    ("not-found", "none"),  # an HTTP 404
    ("marker-at-end", "none"),  # not a multipart stream
    ("http-stall-body", "timeout"),
])
def test_snapshot_refuses(start_sim, scenario: str, kind: str) -> None:  # type: ignore[no-untyped-def]
    s = start_sim("--scenario", scenario)
    with pytest.raises(kolvi.Error) as caught:
        kolvi.snapshot(s.address, timeout=1)
    assert caught.value.kind == kind
    assert s.address in str(caught.value)


def test_snapshot_nothing_listening(free_address: str) -> None:
    with pytest.raises(kolvi.Error) as caught:
        kolvi.snapshot(free_address, timeout=2)
    assert free_address in str(caught.value)


def test_snapshot_bad_address() -> None:
    with pytest.raises(kolvi.Error) as caught:
        kolvi.snapshot("127.64.0.1/../x")
    assert caught.value.kind == "invalid_address"
