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
    return pytest.importorskip("jax")


def test_real_xla_calls_the_handler(kessor, jax):
    """XLA's CPU runtime offers no CUDA stream, so the call reaches the handler
    and fails in the binding's stream decoding, without crashing the process."""
    import jax.numpy as jnp

    jax.ffi.register_ffi_target("kessor_segment_sort_test", kessor.SegmentSort(), platform="cpu")
    call = jax.ffi.ffi_call(
        "kessor_segment_sort_test",
        (jax.ShapeDtypeStruct((3,), jnp.float32), jax.ShapeDtypeStruct((3,), jnp.int32)),
    )
    with pytest.raises(Exception, match="Failed to get platform stream") as failure:
        jax.block_until_ready(call(jnp.array([0, 3], jnp.int32), jnp.ones(3, jnp.float32),
                                   jnp.arange(3, dtype=jnp.int32), smem_size=np.uint64(8)))
    assert "bad operands at: 0" in str(failure.value)
