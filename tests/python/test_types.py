"""The type hints: the stubs of the compiled part against the module itself, and
mypy --strict on the package and the examples that use it."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

import kolvi
from conftest import ROOT, Sim

PACKAGE = Path(kolvi.__file__).parent
EXAMPLES = sorted((ROOT / "python" / "examples").glob("*.py"))


def run(*args: str, timeout: float = 120) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, *args], capture_output=True, text=True,
                          timeout=timeout, cwd=PACKAGE.parent)


def test_stubs_match_the_compiled_module() -> None:
    r = run("-m", "mypy.stubtest", "kolvi._kolvi", "--mypy-config-file",
            str(ROOT / "python" / "mypy.ini"), "--allowlist",
            str(ROOT / "python" / "stubtest-allowlist.txt"))
    assert r.returncode == 0, r.stdout + r.stderr


def test_mypy_strict_on_the_package_and_examples(tmp_path: Path) -> None:
    assert EXAMPLES
    r = run("-m", "mypy", "--config-file", str(ROOT / "python" / "mypy.ini"), "--cache-dir",
            str(tmp_path), "kolvi", *map(str, EXAMPLES), timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("example,prints", [
    ("first.py", ["CmdWideOpenCamera: response", "15234: stream_type: 1", "cam_id: 1", ""]),
    ("aio_first.py", ["15234: stream_type: 1", "cam_id: 1", ""]),
])
def test_examples_run(sim: Sim, example: str, prints: list) -> None:
    env = dict(os.environ, PYTHONPATH=str(PACKAGE.parent))
    r = subprocess.run([sys.executable, str(ROOT / "python" / "examples" / example), sim.address],
                       capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == prints


def test_timelapse_example(sim: Sim, tmp_path: Path) -> None:
    env = dict(os.environ, PYTHONPATH=str(PACKAGE.parent))
    r = subprocess.run([sys.executable, str(ROOT / "python" / "examples" / "timelapse.py"),
                        sim.address, "3", "0.1"], capture_output=True, text=True, timeout=60,
                       env=env, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    frames = sorted(tmp_path.glob("*.jpg"))
    assert [f.name for f in frames] == ["frame-0001.jpg", "frame-0002.jpg", "frame-0003.jpg"]
    for f in frames:
        data = f.read_bytes()
        assert data[:2] == b"\xff\xd8" and data[-2:] == b"\xff\xd9"
    assert len(r.stdout.splitlines()) == 3
