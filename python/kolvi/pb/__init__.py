"""The catalogue's message classes (``kolvi.pb.ReqOpenCamera``, ``kolvi.pb.StreamType``, ...).

``kolvi_pb2`` beside this file is made by the build from proto/kolvi.proto with
``protoc --python_out``; it is never committed.
"""

from .kolvi_pb2 import *  # noqa: F401,F403
from .kolvi_pb2 import DESCRIPTOR  # noqa: F401
