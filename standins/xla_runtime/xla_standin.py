"""Stand-in XLA runtime for Python tests.

Builds call frames from NumPy arrays (buffers) and NumPy scalars, strings or
1-D arrays (attributes), calls an exported handler by its address or by a
capsule holding it, and returns the error code and message it gave.

On the cpu backend a NumPy array's memory is what the handler's device work
reads and writes; on the cuda backend the same calls reach the real runtime.
"""

import ctypes
from dataclasses import dataclass
from typing import Optional

import numpy as np

import _xla_standin

CALL_FRAME_STRUCT_SIZE = _xla_standin.CALL_FRAME_STRUCT_SIZE
METADATA_EXTENSION_STRUCT_SIZE = _xla_standin.METADATA_EXTENSION_STRUCT_SIZE
METADATA_STRUCT_SIZE = _xla_standin.METADATA_STRUCT_SIZE
API_VERSION = (_xla_standin.API_MAJOR, _xla_standin.API_MINOR)

# XLA's element type numbering.
S8, S16, S32, S64 = 2, 3, 4, 5
U8, U16, U32, U64 = 6, 7, 8, 9
F16, F32, F64 = 10, 11, 12
PRED, BF16 = 1, 16

_TYPE_OF_DTYPE = {
    np.dtype(np.bool_): PRED,
    np.dtype(np.int8): S8,
    np.dtype(np.int16): S16,
    np.dtype(np.int32): S32,
    np.dtype(np.int64): S64,
    np.dtype(np.uint8): U8,
    np.dtype(np.uint16): U16,
    np.dtype(np.uint32): U32,
    np.dtype(np.uint64): U64,
    np.dtype(np.float16): F16,
    np.dtype(np.float32): F32,
    np.dtype(np.float64): F64,
}

# Operand kinds: XLA gives a buffer one number among arguments and results.
_BUFFER = _xla_standin.BUFFER
# Attribute kinds.
_ARRAY = _xla_standin.ATTR_ARRAY
_SCALAR = _xla_standin.ATTR_SCALAR
_STRING = _xla_standin.ATTR_STRING
# The execution stage that runs a handler's work.
EXECUTE = _xla_standin.EXECUTE


@dataclass
class Outcome:
    code: int
    message: str
    metadata: Optional[tuple] = None  # (version struct size, major, minor, traits)

    @property
    def ok(self):
        return self.code == 0


@dataclass
class RawBuffer:
    """A buffer given by element type, extents and address, for element types
    NumPy lacks or memory the test manages itself."""

    dtype: int
    shape: tuple
    address: int = 0


@dataclass
class NotABuffer:
    """An operand of another kind than buffer."""

    kind: int = 2


def handler_address(handler):
    if isinstance(handler, int):
        return handler
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return get_pointer(handler, None)


def xla_type(dtype):
    return _TYPE_OF_DTYPE[np.dtype(dtype)]


def _operand(value):
    if isinstance(value, NotABuffer):
        return (value.kind, 0, 0, [])
    if isinstance(value, RawBuffer):
        return (_BUFFER, value.dtype, value.address, list(value.shape))
    if not isinstance(value, np.ndarray):
        raise TypeError(f"buffers are NumPy arrays, RawBuffer or NotABuffer, not {type(value)}")
    if not value.flags.c_contiguous:
        raise ValueError("buffers must be C-contiguous")
    return (_BUFFER, xla_type(value.dtype), value.ctypes.data, list(value.shape))


def _attribute(name, value):
    if isinstance(value, str):
        return (name, _STRING, 0, value.encode(), 0)
    if isinstance(value, np.ndarray):
        if value.ndim != 1:
            raise ValueError("array attributes are one-dimensional")
        return (name, _ARRAY, xla_type(value.dtype), value.tobytes(), value.size)
    if isinstance(value, np.generic):
        return (name, _SCALAR, xla_type(value.dtype), value.tobytes(), 1)
    raise TypeError(
        f"attribute {name!r}: give a NumPy scalar of the exact type, a string or a "
        f"1-D array, not {type(value).__name__}"
    )


def call(
    handler,
    args,
    rets,
    attrs=(),
    *,
    stage=EXECUTE,
    struct_size=None,
    stream=0,
    no_stream=None,
    metadata=None,
    sort_attributes=True,
):
    """Calls `handler` with a frame of the given operands.

    attrs: a dict or a sequence of (name, value) pairs; sorted by name as XLA
    does unless sort_attributes is False. metadata: True, or a pair of record
    sizes, makes the call a metadata request. no_stream: a message, makes the
    execution context offer no platform stream (as XLA's CPU runtime).
    """
    pairs = list(attrs.items()) if isinstance(attrs, dict) else list(attrs)
    if sort_attributes:
        pairs.sort(key=lambda pair: pair[0].encode())
    if metadata is True:
        metadata = (METADATA_EXTENSION_STRUCT_SIZE, METADATA_STRUCT_SIZE)
    code, message, answer = _xla_standin.call(
        handler_address(handler),
        [_operand(a) for a in args],
        [_operand(r) for r in rets],
        [_attribute(name, value) for name, value in pairs],
        stage,
        struct_size,
        stream,
        no_stream,
        metadata,
    )
    return Outcome(code, message, answer)
