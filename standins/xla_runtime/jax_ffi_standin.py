"""`jax.ffi.register_ffi_target` and `jax.ffi.ffi_call` served by the stand-in
XLA runtime, so that a program written for JAX on a GPU runs its kessor calls
on the cpu backend's handlers, and everything else on real JAX on the CPU.

XLA itself cannot call the cpu backend's handlers: JAX without a GPU runs
every computation on its CPU platform, where a target registered for "CUDA"
has no handler (NOT_FOUND), and a target registered for "cpu" is reached but
finds no CUDA stream. Here a target registered for "CUDA" is kept instead,
and each call of it:
  - takes its inputs through `jnp.asarray`, as JAX's own call does, so that
    JAX's conversions (float64 to float32 without x64) happen as on a GPU;
  - copies them into C-ordered NumPy arrays and makes zeroed result arrays
    of the declared shapes and types;
  - hands them to the handler in a frame of the stand-in runtime, the
    attributes with the XLA types JAX gives them (a Python int is S64, a
    float F64, a NumPy scalar its own type);
  - returns the results as JAX arrays, or raises jax.errors.JaxRuntimeError
    with the code's name and the handler's message, as JAX does.
Calls run eagerly, one at a time: an ffi_call inside a jax.jit function, and
options beyond `vmap_method` and `has_side_effect`, are refused. Targets for
other platforms go to JAX unchanged.

In a program:
    with jax_ffi_standin.installed(jax):
        ...  # the program's own jax.ffi calls
From the shell, with this file, kessor and _xla_standin on the path:
    python -m jax_ffi_standin PROGRAM.py [ARGS...]
    python -m jax_ffi_standin --readme README.md EXAMPLE
the second runs the README's code block that follows `<!-- example: EXAMPLE -->`.
"""

import argparse
import contextlib
import pathlib
import re
import runpy
import sys

import numpy as np

import xla_standin

CODE_NAMES = {3: "INVALID_ARGUMENT", 5: "NOT_FOUND", 13: "INTERNAL"}
# Options of jax.ffi.ffi_call that change nothing for an eager call.
IGNORED_CALL_OPTIONS = ("vmap_method", "has_side_effect")

README_BLOCK = re.compile(r"<!-- (example|output): (\w+) -->\n```[a-z]*\n(.*?)```", re.DOTALL)


def xla_attribute(value):
    """The value as JAX hands it to XLA: Python scalars widened to 64 bits."""
    if isinstance(value, bool):
        return np.bool_(value)
    if isinstance(value, int):
        return np.int64(value)
    if isinstance(value, float):
        return np.float64(value)
    return value


class StandinFfi:
    """The two functions, bound to one `jax` module. `calls` keeps the input
    buffers of every call as they reached the handler."""

    def __init__(self, jax, register_ffi_target, ffi_call):
        self.jax = jax
        self.jax_register_ffi_target = register_ffi_target
        self.jax_ffi_call = ffi_call
        self.targets = {}
        self.calls = []

    def register_ffi_target(self, name, fn, platform="cpu", api_version=1, **kwargs):
        if platform != "CUDA":
            return self.jax_register_ffi_target(name, fn, platform=platform,
                                                api_version=api_version, **kwargs)
        if api_version != 1 or kwargs:
            raise NotImplementedError("the stand-in serves typed handlers (api_version=1), "
                                      "registered without further options")
        self.targets[name] = fn
        return None

    def ffi_call(self, target_name, result_shape_dtypes, **kwargs):
        if target_name not in self.targets:
            return self.jax_ffi_call(target_name, result_shape_dtypes, **kwargs)
        unsupported = sorted(set(kwargs) - set(IGNORED_CALL_OPTIONS))
        if unsupported:
            raise NotImplementedError(f"the stand-in does not model ffi_call's options "
                                      f"{', '.join(unsupported)}")
        handler = self.targets[target_name]
        single = not isinstance(result_shape_dtypes, (list, tuple))
        specs = [result_shape_dtypes] if single else list(result_shape_dtypes)
        jnp = self.jax.numpy

        def call(*operands, **attributes):
            if any(isinstance(operand, self.jax.core.Tracer) for operand in operands):
                raise NotImplementedError(f"{target_name} is called inside a transformed "
                                          "function (jax.jit, vmap, ...); the stand-in runs "
                                          "calls eagerly only")
            buffers = [np.array(jnp.asarray(operand), order="C") for operand in operands]
            results = [np.zeros(spec.shape, spec.dtype) for spec in specs]
            self.calls.append(buffers)
            outcome = xla_standin.call(handler, buffers, results,
                                       {name: xla_attribute(value)
                                        for name, value in attributes.items()})
            if not outcome.ok:
                raise self.jax.errors.JaxRuntimeError(
                    f"{CODE_NAMES.get(outcome.code, outcome.code)}: {outcome.message}")
            arrays = [jnp.asarray(result) for result in results]
            return arrays[0] if single else tuple(arrays)

        return call


@contextlib.contextmanager
def installed(jax):
    """Replaces jax.ffi's two functions while the block runs; yields the
    StandinFfi that serves them."""
    saved = jax.ffi.register_ffi_target, jax.ffi.ffi_call
    ffi = StandinFfi(jax, *saved)
    jax.ffi.register_ffi_target, jax.ffi.ffi_call = ffi.register_ffi_target, ffi.ffi_call
    try:
        yield ffi
    finally:
        jax.ffi.register_ffi_target, jax.ffi.ffi_call = saved


def readme_blocks(text):
    """The README's examples and their outputs: {(kind, name): code}, kind
    "example" or "output"."""
    blocks = {}
    for kind, name, code in README_BLOCK.findall(text):
        if (kind, name) in blocks:
            raise ValueError(f"two {kind} blocks named {name}")
        blocks[kind, name] = code
    return blocks


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python -m jax_ffi_standin",
        description="Runs a JAX program, or an example of the README, with its kessor calls "
                    "served by the stand-in XLA runtime.")
    parser.add_argument("--readme", type=pathlib.Path,
                        help="run the example of this README named PROGRAM")
    parser.add_argument("program", help="a Python file, or with --readme an example's name")
    parser.add_argument("args", nargs=argparse.REMAINDER, help="the program's arguments")
    options = parser.parse_args(argv)
    if options.readme:
        examples = {name: code for (kind, name), code in
                    readme_blocks(options.readme.read_text()).items() if kind == "example"}
        if options.program not in examples:
            parser.error(f"{options.readme} has no example {options.program!r}; it has "
                         f"{', '.join(examples)}")
        program = compile(examples[options.program], f"README example {options.program}", "exec")
    import jax

    with installed(jax):
        sys.argv = [options.program, *options.args]
        if options.readme:
            exec(program, {"__name__": "__main__"})
        else:
            runpy.run_path(options.program, run_name="__main__")


if __name__ == "__main__":
    main()
