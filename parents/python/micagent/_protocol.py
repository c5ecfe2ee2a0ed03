"""The protocol's table, shared with the npm package: its constants, the
words for each exit status, and the rules of how a take ended. Both
packages' suites run the table's cases against ending() and answer()."""
from __future__ import annotations

import json
from pathlib import Path
from typing import Any, Dict, Optional, Tuple

TABLE: Dict[str, Any] = json.loads((Path(__file__).parent / "protocol.json").read_text("utf-8"))
CONSTANTS: Dict[str, float] = TABLE["constants"]
WORDS: Dict[str, Any] = TABLE["words"]


def _say(template: str, **fields: object) -> str:
    for name, value in fields.items():
        template = template.replace("{%s}" % name, str(value))
    return template


def status_words(table: Dict[str, str], status: Optional[int], signal: Optional[int]) -> str:
    """An exit status, or the signal that ended the agent, in words."""
    if signal is not None:
        return _say(WORDS["killed"], signal=int(signal))
    words = table.get(str(status))
    return words if words is not None else _say(WORDS["unknown"], status=status)


def ending(status: Optional[int], signal: Optional[int], released: bool, lapsed: bool,
           seconds: float) -> Tuple[str, str]:
    """How a take ended, and the status in words. released: the parent
    ended the hold (release(), close()) before the agent ended; lapsed: a
    gap longer than the agent waits came between two hold writes before
    that, so the agent may have ended the hold itself."""
    reason = status_words(WORDS["talk"], status, signal)
    if released and not lapsed:
        ended_by = "release"
    elif status in (1, 2, 3):
        ended_by = "refused"
    elif status == 0 and seconds >= CONSTANTS["limitReachedSeconds"]:
        ended_by = "limit"
    else:
        ended_by = "agent"
    return ended_by, reason


def answer(status: Optional[int], signal: Optional[int], out: bytes) -> Tuple[bool, str]:
    """The answer of --allow, and its words, from how the agent ended and
    what it wrote."""
    allowed = status == 0 and signal is None and out == b"Y"
    if signal is not None:
        reason = status_words({}, status, signal)
    elif allowed:
        reason = WORDS["allow"]["0"]
    elif out == b"N":
        reason = WORDS["allow"]["2"]
    elif status == 0:
        reason = WORDS["noAnswer"]
    else:
        reason = status_words(WORDS["allow"], status, signal)
    return allowed, reason
