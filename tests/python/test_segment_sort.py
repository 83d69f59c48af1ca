"""The segmented sort through the module's capsule and the stand-in XLA runtime."""

import dataclasses

import numpy as np
import pytest

from conftest import BACKEND


def reference_sort(offsets, keys, vals):
    """Per-segment sort on the host: the (key, value) pairs of each segment,
    keys ascending, ties in any order."""
    segments = []
    for start, end in zip(offsets[:-1], offsets[1:]):
        segments.append(sorted(zip(keys[start:end].tolist(), vals[start:end].tolist())))
    return segments


def sort_call(xla, kessor, offsets, keys, vals, smem_size, **frame):
    keys_out = np.full_like(keys, -1.0)
    vals_out = np.full_like(vals, -1)
    outcome = xla.call(
        kessor.SegmentSort(),
        [offsets, keys, vals],
        [keys_out, vals_out],
        {"smem_size": np.uint64(smem_size)},
        **frame,
    )
    return outcome, keys_out, vals_out


@pytest.mark.cpu_only
@pytest.mark.parametrize("smem_size", [0, 1, 64, 512, 6144])
def test_sorts_every_segment(xla, kessor, smem_size):
    rng = np.random.default_rng(smem_size)
    lengths = [0, 1, 2, 5, 64, 513, 1000]
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32)
    keys = rng.integers(-50, 50, offsets[-1]).astype(np.float32)
    vals = np.arange(offsets[-1], dtype=np.int32)
    keys_copy = keys.copy()
    outcome, keys_out, vals_out = sort_call(xla, kessor, offsets, keys, vals, smem_size)
    assert outcome.ok, outcome.message
    np.testing.assert_array_equal(keys, keys_copy)
    got = [sorted(zip(keys_out[s:e].tolist(), vals_out[s:e].tolist()))
           for s, e in zip(offsets[:-1], offsets[1:])]
    assert got == reference_sort(offsets, keys, vals)
    for start, end in zip(offsets[:-1], offsets[1:]):
        assert np.all(np.diff(keys_out[start:end]) >= 0)


@pytest.mark.cpu_only
@pytest.mark.parametrize("smem_size", [512, 1], ids=["shared", "global"])
def test_equal_keys_do_not_keep_their_input_order(xla, kessor, smem_size):
    """The sort is not stable: the values of equal keys come out in the
    network's order, here not the input order."""
    offsets = np.array([0, 5], np.int32)
    keys = np.array([1, 1, 1, 1, 0], np.float32)
    outcome, keys_out, vals_out = sort_call(xla, kessor, offsets, keys,
                                            np.arange(5, dtype=np.int32), smem_size)
    assert outcome.ok, outcome.message
    assert keys_out.tolist() == [0, 1, 1, 1, 1]
    assert vals_out.tolist() == [4, 0, 2, 1, 3]


@pytest.mark.cpu_only
@pytest.mark.parametrize("smem_size", [512, 1], ids=["shared", "global"])
def test_a_nan_key_keeps_its_position_and_unorders_its_segment(xla, kessor, smem_size):
    """A NaN key compares with nothing, so its entry never moves; the other
    entries of its segment come out with their values but no longer sorted.
    A segment without NaN is sorted as ever."""
    offsets = np.array([0, 5, 9], np.int32)
    keys = np.array([3, np.nan, 1, 2, 0, 8, 7, 6, 5], np.float32)
    vals = np.arange(9, dtype=np.int32)
    outcome, keys_out, vals_out = sort_call(xla, kessor, offsets, keys, vals, smem_size)
    assert outcome.ok, outcome.message
    assert np.isnan(keys_out[1]) and vals_out[1] == 1
    others = [0, 2, 3, 4]
    assert sorted(zip(keys_out[others].tolist(), vals_out[others].tolist())) == [
        (0, 4), (1, 2), (2, 3), (3, 0)]
    assert keys_out[5:].tolist() == [5, 6, 7, 8] and vals_out[5:].tolist() == [8, 7, 6, 5]


def test_metadata_is_answered_by_the_binding(xla, kessor):
    offsets = np.array([0, 2], np.int32)
    keys = np.array([2, 1], np.float32)
    vals = np.array([0, 1], np.int32)
    outcome, keys_out, _ = sort_call(xla, kessor, offsets, keys, vals, 8, metadata=True)
    assert outcome.ok, outcome.message
    assert outcome.metadata == (24, 0, 3, 1)
    assert np.all(keys_out == -1), "the sort did not run"


@pytest.mark.parametrize(
    "frame, message",
    [
        ({"struct_size": 160},
         "Unexpected XLA_FFI_CallFrame size: expected 168 got 160. Check installed software versions."),
        ({"stage": 0}, "Wrong execution stage: expected `execute` but got `instantiate`"),
    ],
)
def test_binding_rejects_malformed_frames(xla, kessor, frame, message):
    offsets = np.array([0, 2], np.int32)
    outcome, _, _ = sort_call(xla, kessor, offsets, np.ones(2, np.float32), np.ones(2, np.int32),
                              8, **frame)
    assert (outcome.code, outcome.message) == (3, message)


def test_attribute_of_the_wrong_scalar_type(xla, kessor):
    outcome = xla.call(
        kessor.SegmentSort(),
        [np.array([0, 1], np.int32), np.ones(1, np.float32), np.ones(1, np.int32)],
        [np.ones(1, np.float32), np.ones(1, np.int32)],
        {"smem_size": np.int64(8)},
    )
    assert outcome.code == 3
    assert outcome.message == (
        "[execute] Failed to decode all FFI handler operands (bad operands at: 6)\n"
        "Diagnostics:\nWrong scalar data type: expected U64 but got S64")


def test_buffer_of_the_wrong_element_type_is_refused(xla, kessor):
    outcome, _, _ = sort_call(xla, kessor, np.array([0, 2], np.int64), np.ones(2, np.float32),
                              np.ones(2, np.int32), 8)
    assert outcome.code == 3
    assert outcome.message == "SegmentSort: input 0 (offsets) has element type S64; expected S32"


def test_calls_that_reach_the_runtime(xla, kessor, backend):
    """No segments: the sort's empty grid is refused by the runtime. Without a
    driver (cuda backend here) every call that reaches the runtime fails, and
    the failure arrives as code 13 with the runtime's text."""
    outcome, _, _ = sort_call(xla, kessor, np.array([0], np.int32), np.ones(3, np.float32),
                              np.ones(3, np.int32), 8)
    assert outcome.code == 13
    assert outcome.message.startswith("CUDA error: ")
    if backend == "cpu":
        assert outcome.message == "CUDA error: invalid configuration argument"

    outcome, _, _ = sort_call(xla, kessor, np.array([0, 3], np.int32), np.ones(3, np.float32),
                              np.ones(3, np.int32), 8)
    if backend == "cpu":
        assert outcome.ok, outcome.message
    else:
        assert outcome.code == 13 and outcome.message.startswith("CUDA error: "), outcome



@pytest.mark.cpu_only
@pytest.mark.parametrize(
    "smem_size, status, message",
    [
        (100, 0, ""),
        # 2^32 + 8 shared bytes, beyond a block's limit: the launch is refused
        # with invalid value (1) and still recorded.
        (2**29 + 1, 1, "CUDA error: invalid argument"),
    ],
)
def test_the_work_record_of_a_call_field_by_field(xla, kessor, smem_size, status, message):
    """The CPU execution layer's record of a real call, read through its C
    mirror: the two copies of the inputs to the results, device to device,
    num_keys * 4 bytes each, then the sort on the copies with one block of 64
    threads per segment and smem_size * 8 bytes of shared memory, all on the
    caller's stream. Every field has a value of its own, so a field that the
    two sides lay out differently shows up as a wrong value."""
    import cpu_layer

    layer = cpu_layer.CpuLayer(kessor)
    offsets = np.array([0, 2, 2, 7], np.int32)
    keys = np.array([5, 4, 3, 2, 1, 0, -1], np.float32)
    vals = np.arange(7, dtype=np.int32)
    keys_out = np.zeros_like(keys)
    vals_out = np.zeros_like(vals)
    stream = 0x5EED000
    layer.clear_recorded_work()
    outcome = xla.call(kessor.SegmentSort(), [offsets, keys, vals], [keys_out, vals_out],
                       {"smem_size": np.uint64(smem_size)}, stream=stream)
    # Kernels by name, without the parameter list that the symbol table adds.
    work = [dataclasses.replace(w, kernel=w.kernel.split("(")[0]) for w in layer.recorded_work()]
    layer.clear_recorded_work()
    assert (outcome.code, outcome.message) == ((13, message) if status else (0, ""))

    device_to_device = 3
    unused_dim3 = (1, 1, 1)  # a default-constructed dim3
    copy = dict(kind=cpu_layer.MEMCPY, status=0, stream=stream, kernel="", grid=unused_dim3,
                block=unused_dim3, shared_bytes=0, bytes=7 * 4, value=0,
                memcpy_kind=device_to_device)
    assert work == [
        cpu_layer.Work(**copy, dst=keys_out.ctypes.data, src=keys.ctypes.data),
        cpu_layer.Work(**copy, dst=vals_out.ctypes.data, src=vals.ctypes.data),
        cpu_layer.Work(kind=cpu_layer.KERNEL, status=status, stream=stream,
                       kernel="segmented_bitonic_sort_kv", grid=(3, 1, 1), block=(64, 1, 1),
                       shared_bytes=smem_size * 8, dst=0, src=0, bytes=0, value=0,
                       memcpy_kind=0),
    ]
