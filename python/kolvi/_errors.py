"""The errors of the link, as Python exceptions.

Every error of the library is a :class:`Error` whose ``kind`` is the C++ kind's
name in lower case ("timeout", "closed", "not_connected", ...). Two kinds have a
class of their own that is a built-in exception too, so that code which knows
nothing of kolvi still catches them: time-outs (:class:`TimeoutError`) and a lost
link (:class:`ConnectionLost`).
"""

from __future__ import annotations

import builtins


class Error(Exception):
    """An error of the link; ``kind`` says which."""

    kind: str

    def __init__(self, message: str, kind: str = "none") -> None:
        super().__init__(message)
        self.kind = kind


class ConnectError(Error, builtins.ConnectionError):
    """connect() gave up: the telescope could not be reached in the time allowed."""


class TimeoutError(Error, builtins.TimeoutError):  # noqa: A001 - the name users expect
    """No answer within the time allowed."""


class ConnectionLost(Error, builtins.ConnectionError):
    """The link ended (or was closed) while a call needed it."""


def _make(kind: str, message: str, during_connect: bool) -> Error:
    # Called by the compiled part for every error it raises.
    if during_connect:
        return ConnectError(message, kind)
    if kind == "timeout":
        return TimeoutError(message, kind)
    if kind == "closed":
        return ConnectionLost(message, kind)
    return Error(message, kind)
