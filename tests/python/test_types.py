"""The type hints: the stubs of the compiled part against the module itself, and
mypy --strict on the package and the examples of the docs that use it."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Dict


import kolvi
from conftest import ROOT, Sim

PACKAGE = Path(kolvi.__file__).parent
_NAMED = re.compile(r"^```python\n# ([A-Za-z0-9_-]+\.py)\n(.*?)^```$", re.M | re.S)


def doc_examples() -> Dict[str, str]:
    """The docs' Python programs, by name: every ```python block of the README and
    docs/ whose first line names its file ("# first.py"), as it is shown."""
    examples: Dict[str, str] = {}
    for doc in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        for m in _NAMED.finditer(doc.read_text()):
            name = m.group(1)
            assert name not in examples, f"{doc.name}: {name} is shown twice"
            examples[name] = f"# {name}\n{m.group(2)}"
    return examples


EXAMPLES = doc_examples()


def write_examples(folder: Path) -> Dict[str, Path]:
    paths = {name: folder / name for name in EXAMPLES}
    for name, path in paths.items():
        path.write_text(EXAMPLES[name])
    return paths


def run(*args: str, timeout: float = 120) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, *args], capture_output=True, text=True,
                          timeout=timeout, cwd=PACKAGE.parent)


def test_stubs_match_the_compiled_module() -> None:
    r = run("-m", "mypy.stubtest", "kolvi._kolvi", "--mypy-config-file",
            str(ROOT / "python" / "mypy.ini"), "--allowlist",
            str(ROOT / "python" / "stubtest-allowlist.txt"))
    assert r.returncode == 0, r.stdout + r.stderr


def test_mypy_strict_on_the_package_and_the_docs_examples(tmp_path: Path) -> None:
    # Each example the docs name; tour.py is the README's.
    assert {"first.py", "notify.py", "timelapse.py", "aio_notify.py", "tour.py"} <= set(EXAMPLES)
    folder = tmp_path / "examples"
    folder.mkdir()
    examples = write_examples(folder)
    r = run("-m", "mypy", "--config-file", str(ROOT / "python" / "mypy.ini"), "--cache-dir",
            str(tmp_path / "cache"), "kolvi", *map(str, examples.values()), timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr


def test_the_timelapse_saves_ten_whole_frames(sim: Sim, tmp_path: Path) -> None:
    path = write_examples(tmp_path)["timelapse.py"]
    env = dict(os.environ, PYTHONPATH=str(PACKAGE.parent))
    r = subprocess.run([sys.executable, str(path), sim.address, "0.05"], capture_output=True,
                       text=True, timeout=60, env=env, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    frames = sorted(tmp_path.glob("*.jpg"))
    assert [f.name for f in frames] == [f"frame-{i:02}.jpg" for i in range(1, 11)]
    for f in frames:
        data = f.read_bytes()
        assert data[:2] == b"\xff\xd8" and data[-2:] == b"\xff\xd9"
    assert len(r.stdout.splitlines()) == 10
