"""Python access to the CPU execution layer inside a cpu-backend module: the
record of work enqueued by the calling thread, and its CUDA error state."""

import ctypes
from dataclasses import dataclass

KERNEL, MEMSET, MEMCPY, INCLUSIVE_SCAN = 0, 1, 2, 4


class _Work(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int32),
        ("status", ctypes.c_int32),
        ("stream", ctypes.c_uint64),
        ("kernel", ctypes.c_uint64),
        ("grid", ctypes.c_uint32 * 3),
        ("block", ctypes.c_uint32 * 3),
        ("shared_bytes", ctypes.c_uint64),
        ("dst", ctypes.c_uint64),
        ("src", ctypes.c_uint64),
        ("bytes", ctypes.c_uint64),
        ("value", ctypes.c_int32),
        ("memcpy_kind", ctypes.c_int32),
    ]


@dataclass
class Work:
    kind: int
    status: int
    stream: int
    kernel: str  # the kernel instance's name; "" for other work
    grid: tuple
    block: tuple
    shared_bytes: int
    dst: int
    src: int
    bytes: int
    value: int
    memcpy_kind: int


class CpuLayer:
    def __init__(self, module):
        self._lib = ctypes.CDLL(module.__file__)
        self._lib.kessor_cpu_recorded_work_count.restype = ctypes.c_size_t
        self._lib.kessor_cpu_recorded_work.argtypes = [ctypes.c_size_t, ctypes.POINTER(_Work)]
        self._lib.kessor_cpu_kernel_name.argtypes = [ctypes.c_uint64, ctypes.c_char_p,
                                                     ctypes.c_size_t]
        self._lib.kessor_cpu_kernel_name.restype = ctypes.c_size_t
        self._lib.kessor_cpu_set_last_error.argtypes = [ctypes.c_int]

    def kernel_name(self, address):
        buffer = ctypes.create_string_buffer(512)
        self._lib.kessor_cpu_kernel_name(address, buffer, len(buffer))
        return buffer.value.decode()

    def recorded_work(self):
        work = []
        for index in range(self._lib.kessor_cpu_recorded_work_count()):
            w = _Work()
            self._lib.kessor_cpu_recorded_work(index, ctypes.byref(w))
            work.append(Work(w.kind, w.status, w.stream,
                             self.kernel_name(w.kernel) if w.kind == KERNEL else "",
                             tuple(w.grid), tuple(w.block), w.shared_bytes, w.dst, w.src,
                             w.bytes, w.value, w.memcpy_kind))
        return work

    def clear_recorded_work(self):
        self._lib.kessor_cpu_clear_recorded_work()

    def peek_last_error(self):
        return self._lib.kessor_cpu_peek_last_error()

    def set_last_error(self, error):
        self._lib.kessor_cpu_set_last_error(error)
