"""The module kessor: its functions, the capsules they return, and their use
as XLA foreign-function targets by a real JAX installation."""

import ctypes

import numpy as np
import pytest

from conftest import BACKEND

# Module functions, in the order the module defines them, and the exported
# handler each capsule holds.
FUNCTIONS = {
    "KnnLeaf2Leaf": "KnnLeaf2LeafFFI",
    "KnnNode2Node": "KnnNode2NodeFFI",
    "SegmentSort": "SegmentSortFFI",
}

_api = ctypes.pythonapi
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_GetName.restype = ctypes.c_char_p
_api.PyCapsule_GetName.argtypes = [ctypes.py_object]
_api.PyCapsule_GetContext.restype = ctypes.c_void_p
_api.PyCapsule_GetContext.argtypes = [ctypes.py_object]


def test_module_has_exactly_the_handler_functions_and_no_docstring(kessor):
    own = [name for name in vars(kessor) if not name.startswith("__")]
    assert own == list(FUNCTIONS)
    assert kessor.__doc__ is None


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_signature_and_docstring(kessor, name):
    function = getattr(kessor, name)
    assert function.__nb_signature__ == ((f"def {name}() -> types.CapsuleType", None, None),)
    assert function.__doc__.strip() == f"{name}() -> types.CapsuleType"


@pytest.mark.parametrize("name, symbol", FUNCTIONS.items())
def test_capsules_hold_the_exported_handler(kessor, name, symbol):
    first, second = getattr(kessor, name)(), getattr(kessor, name)()
    assert first is not second
    for capsule in (first, second):
        assert type(capsule).__name__ == "PyCapsule"
        assert _api.PyCapsule_GetName(capsule) is None
        assert _api.PyCapsule_GetContext(capsule) is None
    exported = ctypes.cast(getattr(ctypes.CDLL(kessor.__file__), symbol), ctypes.c_void_p).value
    assert _api.PyCapsule_GetPointer(first, None) == exported
    assert _api.PyCapsule_GetPointer(second, None) == exported


@pytest.mark.cpu_only
def test_handing_out_capsules_enqueues_nothing(kessor):
    import cpu_layer

    layer = cpu_layer.CpuLayer(kessor)
    layer.clear_recorded_work()
    for name in FUNCTIONS:
        getattr(kessor, name)()
    assert layer.recorded_work() == []
    assert layer.peek_last_error() == 0


@pytest.fixture(scope="module")
def jax():
    import jax as module

    return module


def _i32(*values):
    return np.array(values, np.int32)


def _f32(*values):
    return np.array(values, np.float32)


# One well-formed call per handler for XLA's CPU runtime: inputs, result
# shapes and dtypes, attributes.
XLA_CALLS = {
    "SegmentSort": (
        [_i32(0, 3), _f32(3, 1, 2), _i32(0, 1, 2)],
        [((3,), np.float32), ((3,), np.int32)],
        {"smem_size": np.uint64(8)},
    ),
    "KnnLeaf2Leaf": (
        [_i32(0, 1), _i32(0), _f32(0), _i32(0, 2), np.zeros((2, 3), np.float32), _i32(0, 1),
         np.zeros((1, 3), np.float32)],
        [((1, 4), np.float32), ((1, 4), np.int32), ((1, 2), np.float32)],
        {"k": np.int32(4), "boxsize": np.float32(0)},
    ),
    "KnnNode2Node": (
        [_i32(0, 1), _i32(0), _f32(0), _i32(0, 1), np.zeros((1, 4), np.float32), _i32(2)],
        [((1,), np.float32), ((2,), np.int32), ((512,), np.int32), ((512,), np.float32)],
        {"k": np.int32(1), "blocksize_fill": np.uint64(32), "blocksize_sort": np.uint64(32),
         "boxsize": np.float32(0), "dim": np.int32(3)},
    ),
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_real_xla_calls_the_handler(kessor, jax, name):
    """XLA registers the capsule (asking the handler for its metadata) and calls
    it. Its CPU runtime offers no CUDA stream, so the call reaches the handler
    and fails in the binding's stream decoding, without crashing the process."""
    args, results, attrs = XLA_CALLS[name]
    target = f"kessor_{name}_test"
    jax.ffi.register_ffi_target(target, getattr(kessor, name)(), platform="cpu")
    call = jax.ffi.ffi_call(target, [jax.ShapeDtypeStruct(shape, dtype)
                                     for shape, dtype in results])
    with pytest.raises(Exception, match="Failed to get platform stream") as failure:
        jax.block_until_ready(call(*args, **attrs))
    assert "bad operands at: 0)" in str(failure.value)
