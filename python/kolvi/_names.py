"""Command names and numbers, as the kolvi command reads them."""

from __future__ import annotations

from typing import Iterable, List, Optional, Tuple, Union

from . import _kolvi

Cmd = Union[int, str]
CmdFilter = Union[Cmd, Tuple[Cmd, Cmd]]

_MAX = 0xFFFFFFFF

# Every named command, name to number, ascending by number.
COMMANDS = dict(_kolvi.commands())


def command_number(cmd: Cmd) -> int:
    """The number of a command given by number or name ("CmdWideOpenCamera", "12000").

    An unknown name raises ValueError, naming a few near names.
    """
    if isinstance(cmd, bool):
        raise TypeError("a command is a number or a name, not a bool")
    if isinstance(cmd, int):
        if not 0 <= cmd <= _MAX:
            raise ValueError(f"command {cmd} is out of range (0 to {_MAX})")
        return cmd
    if isinstance(cmd, str):
        return int(_kolvi.parse_command(cmd))
    raise TypeError(f"a command is a number or a name, not {type(cmd).__name__}")


def command_name(cmd: int) -> Optional[str]:
    """The name of a command number, or None when it has none."""
    name: Optional[str] = _kolvi.command_name(cmd)
    return name


def module_for(cmd: int) -> int:
    """The module that handles a command number (0 outside every range)."""
    return int(_kolvi.module_for(cmd))


def ranges(cmds: Optional[Iterable[CmdFilter]]) -> List[Tuple[int, int]]:
    """A subscription's filter as ranges of numbers; None and [] take everything."""
    if cmds is None:
        return []
    if isinstance(cmds, (str, int, tuple)):
        raise TypeError("cmds is a list of numbers, names or (first, last) ranges")
    out: List[Tuple[int, int]] = []
    for item in cmds:
        if isinstance(item, tuple):
            if len(item) != 2:
                raise ValueError(f"a range is (first, last), not {item!r}")
            first, last = command_number(item[0]), command_number(item[1])
            if first > last:
                raise ValueError(f"range {item!r} ends before it starts")
            out.append((first, last))
        else:
            n = command_number(item)
            out.append((n, n))
    return out
