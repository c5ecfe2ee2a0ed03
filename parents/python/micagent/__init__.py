"""micagent for Python applications: ask whether the user's microphone may
be recorded, and record it as push-to-talk takes, with the agent packed in
this package (or one named by its path)."""
from ._agent import Answer, EndedBy, ProtocolError, Result
from ._aio import AsyncTake, atalk
from ._audio import level, wav
from ._sync import Take, allow, record, talk

__all__ = ["Answer", "AsyncTake", "EndedBy", "ProtocolError", "Result", "Take", "allow",
           "atalk", "level", "record", "talk", "wav"]
