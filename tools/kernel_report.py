#!/usr/bin/env python3
"""Reports every kernel in a cuda-backend module's fat binary and checks the
GPU code against kessor's resource rules.

For each architecture and kernel instance it prints registers per thread,
spill stores and loads (local-memory instructions in the SASS), the stack
frame, local memory, static shared memory, and the largest block that the
register count allows. It exits with status 1 when a check fails:

  - inventory: every instance kessor defines is present (54 leaf-to-leaf,
    54 radius-bound, 36 counting/writing, the sort kernel, plus the prefix
    sum's own kernels), and no other kernel of kessor's own;
  - the leaf-to-leaf and sort kernels use no local memory at all (no spills,
    a stack frame of 0 bytes), so their per-thread lists live in registers;
  - every node-to-node instance can launch with the largest blocksize_fill for
    which its shared memory fits 48 KiB;
  - the candidate loop of every leaf-to-leaf instance, the scan of a staged
    chunk, is measured in the SASS (see candidate_loops): each instance has one
    scan per combination of records and wrap, and on every architecture in the
    module the scan without either costs at most 16 instructions for a
    candidate that does not enter the list, for dim 3 float at K = 8, 16, 32.

It exits with status 2, after one line saying why, when it cannot look: the
module argument names no file (or several), or a tool is missing or fails
(then the tool's own error output comes first). cuobjdump and nvdisasm are
taken from --tools DIR, else from their pinned packages in the environment of
the interpreter running the report, else from PATH.

usage: kernel_report.py MODULE.so [--tools DIR] [--quiet]
"""

import argparse
import collections
import functools
import glob
import importlib.metadata
import os
import re
import shutil
import subprocess
import sys

DIMS = range(2, 11)
TYPES = {"float": 4, "double": 8}
SHARED_LIMIT = 48 * 1024
REGISTERS_PER_SM = 65536
REGISTER_ALLOCATION_UNIT = 256  # registers, per warp
MAX_THREADS = 1024

Instance = collections.namedtuple("Instance", "family params dim type")


def expected_instances():
    expected = set()
    for dim in DIMS:
        for t in TYPES:
            for k in (8, 16, 32):
                expected.add(Instance("KnnLeaf2LeafKernel", k, dim, t))
                expected.add(Instance("KnnNode2NodeFindRmax", k, dim, t))
            for mode in (0, 1):
                expected.add(Instance("KnnNode2NodeCountInsert", mode, dim, t))
    expected.add(Instance("segmented_bitonic_sort_kv", None, None, None))
    return expected


def largest_blocksize_fill(dim, t):
    """The largest multiple of 32 (at most 1024) for which the radius bound's
    shared memory, blocksize_fill x (2 dim sizeof(T) + 4) bytes, fits."""
    per_thread = 2 * dim * TYPES[t] + 4
    return min(MAX_THREADS, SHARED_LIMIT // per_thread // 32 * 32)


def largest_block_by_registers(registers):
    per_warp = -(-max(registers, 1) * 32 // REGISTER_ALLOCATION_UNIT) * REGISTER_ALLOCATION_UNIT
    return min(MAX_THREADS, REGISTERS_PER_SM // per_warp * 32)


_TEMPLATE = re.compile(
    r"\b(KnnLeaf2LeafKernel|KnnNode2NodeFindRmax|KnnNode2NodeCountInsert)"
    r"<(\d+), (\d+), (float|double)>\(")


def classify(name):
    """The instance a demangled kernel name denotes, "cub" for the prefix
    sum's kernels, or None for anything else."""
    match = _TEMPLATE.search(name)
    if match:
        family, param, dim, t = match.groups()
        return Instance(family, int(param), int(dim), t)
    if re.search(r"\bsegmented_bitonic_sort_kv\(", name):
        return Instance("segmented_bitonic_sort_kv", None, None, None)
    if "cub::" in name or "CUB_" in name:
        return "cub"
    return None


# The CUDA binary utilities the report runs, with the PyPI packages that bring
# them (pinned in pyproject.toml). cuobjdump -sass runs nvdisasm.
TOOL_PACKAGES = {"cuobjdump": "nvidia-cuda-cuobjdump", "nvdisasm": "nvidia-cuda-nvdisasm"}


def fail(reason):
    """Ends the report with one line saying what is wrong."""
    print(f"kernel_report: {reason}", file=sys.stderr)
    sys.exit(2)


def installed_tool(name):
    """The executable `name` of its pinned package in this interpreter's
    environment, or None."""
    try:
        files = importlib.metadata.distribution(TOOL_PACKAGES[name]).files or []
    except importlib.metadata.PackageNotFoundError:
        return None
    for file in files:
        if file.name == name:
            return str(file.locate())
    return None


def find_tool(name, directory):
    """The tool from --tools, else from its package, else from PATH; the
    places looked in when none has it."""
    candidates = [os.path.join(directory, name)] if directory else []
    candidates += [installed_tool(name), shutil.which(name)]
    for candidate in candidates:
        if candidate and os.access(candidate, os.X_OK):
            return candidate, None
    places = ([f"--tools {directory}"] if directory else []) + [
        f"the package {TOOL_PACKAGES[name]} of {sys.executable}", "PATH"]
    return None, f"{name} is in none of: {', '.join(places)}"


def run_tool(argv, input=None, hint=""):
    """The standard output of argv; if the tool fails, its own error output,
    then one line naming the command, its exit status and `hint`."""
    try:
        result = subprocess.run(argv, input=input, capture_output=True, text=True)
    except OSError as error:
        fail(f"cannot run {argv[0]}: {error.strerror}")
    if result.returncode != 0:
        sys.stderr.write(result.stderr or result.stdout)
        if not (result.stderr or result.stdout).endswith("\n"):
            sys.stderr.write("\n")
        shown = " ".join(os.path.basename(a) if i == 0 else a for i, a in enumerate(argv))
        fail(f"`{shown}` failed with exit status {result.returncode}{hint}")
    return result.stdout


def module_file(patterns):
    """The one file that the module argument names, as a path or a pattern."""
    matches = sorted({path for pattern in patterns
                      for path in (glob.glob(pattern) if glob.has_magic(pattern) else [pattern])
                      if os.path.isfile(path)})
    if not matches:
        fail(f"{' '.join(patterns)} matches no file (after `pip install .` the module is "
             "in build/<wheel tag>/, e.g. build/cp311-cp311-linux_x86_64/kessor*.so; "
             "tools/run_tests builds it in build/test-cuda/)")
    if len(matches) > 1:
        fail(f"{len(matches)} module files given, name one: {', '.join(matches)}")
    return matches[0]


def demangle(names):
    if not names:
        return {}
    if not shutil.which("c++filt"):
        fail("c++filt is not on PATH (it comes with binutils)")
    output = run_tool(["c++filt"], input="\n".join(names)).splitlines()
    return dict(zip(names, output))


def resource_usage(cuobjdump, module):
    """{(arch, mangled name): {REG, STACK, SHARED, LOCAL}} from -res-usage."""
    text = run_tool([cuobjdump, "-res-usage", module])
    usage, arch, function = {}, None, None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("arch = "):
            arch = line.split("=", 1)[1].strip()
        elif line.startswith("Function ") and line.endswith(":"):
            function = line[len("Function "):-1]
        elif function and line.startswith("REG:"):
            fields = dict(field.split(":", 1) for field in line.split())
            usage[(arch, function)] = {key: int(fields[key]) for key in
                                       ("REG", "STACK", "SHARED", "LOCAL")}
            function = None
    return usage


@functools.lru_cache(maxsize=None)
def disassembly(cuobjdump, module, hint=""):
    """The SASS of every kernel in the module, as cuobjdump -sass prints it."""
    return run_tool([cuobjdump, "-sass", module], hint=hint)


def spills(cuobjdump, module, hint=""):
    """{(arch, mangled name): (local stores, local loads)} counted in the SASS."""
    text = disassembly(cuobjdump, module, hint)
    counts = collections.defaultdict(lambda: [0, 0])
    arch, function = None, None
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("arch = "):
            arch = stripped.split("=", 1)[1].strip()
        elif stripped.startswith("Function : "):
            function = stripped[len("Function : "):]
            counts[(arch, function)]
        elif function:
            if re.search(r"\bSTL(\.\S+)?\s", stripped):
                counts[(arch, function)][0] += 1
            elif re.search(r"\bLDL(\.\S+)?\s", stripped):
                counts[(arch, function)][1] += 1
    return {key: tuple(value) for key, value in counts.items()}


# --- the candidate loop of the leaf-to-leaf kernels, measured in the SASS -----
#
# The scan of a staged chunk is the loop in which each thread meets each staged
# source point. It is found from the control flow of the SASS alone: a back
# branch (a branch to an address at or before its own) closes a loop whose
# body is every block that reaches the branch without passing the loop's head.
# A candidate loop is an innermost such loop that reads shared memory (LDS)
# and holds no barrier (BAR) and no shuffle (SHFL): the staging, the vote and
# the entry window all lie outside it. Each iteration meets one candidate.
# Through the loop's body, from its head to the back branch, the shortest path
# is the one on which the candidate does not enter the list (or is skipped),
# the longest the one on which it is inserted; every instruction on a path
# counts, predicated or not, as each is issued.

LOOP_GOAL = 16  # instructions per candidate on the no-insert path, dim 3 float
LOOP_SCANS = 4  # one scan per (records in use, wrap on), chosen once per block
_SASS_INSTRUCTION = re.compile(r"/\*([0-9a-f]{4,})\*/\s+(.*?)\s*;")
_GUARD = re.compile(r"^@!?U?P(T|\d)\s+")


def sass_functions(text):
    """{(arch, mangled name): [(address, instruction text)]} from cuobjdump -sass."""
    functions, arch, function = {}, None, None
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("arch = "):
            arch = stripped.split("=", 1)[1].strip()
        elif stripped.startswith("Function : "):
            function = (arch, stripped[len("Function : "):])
            functions[function] = []
        elif function:
            match = _SASS_INSTRUCTION.search(line)
            if match:
                functions[function].append((int(match.group(1), 16), match.group(2)))
    return functions


def _opcode(text):
    return _GUARD.sub("", text).split()[0]


def _branch(text):
    """(target or None, whether control may fall through) of an instruction;
    target None and fall-through True for anything that is not a jump."""
    guarded = bool(_GUARD.match(text))
    opcode = _opcode(text)
    if opcode.startswith("BRA"):
        target = re.search(r"0x([0-9a-f]+)\s*$", text)
        conditional = guarded or "." in opcode or "~" in text
        return (int(target.group(1), 16) if target else None), conditional
    if opcode in ("EXIT", "RET", "KILL") or opcode.startswith(("RET.", "BRX", "JMX", "JMP")):
        return None, guarded
    return None, True


def _blocks(instructions):
    """Basic blocks as lists of instruction indices, and their successor blocks."""
    index_of = {address: i for i, (address, _) in enumerate(instructions)}
    leaders = {0}
    for i, (_, text) in enumerate(instructions):
        target, falls = _branch(text)
        jumps = target is not None or not falls
        if target in index_of:
            leaders.add(index_of[target])
        if jumps and i + 1 < len(instructions):
            leaders.add(i + 1)
    starts = sorted(leaders)
    blocks = [list(range(start, end)) for start, end in zip(starts, starts[1:] + [len(instructions)])]
    block_of = {start: b for b, start in enumerate(starts)}
    successors = []
    for b, block in enumerate(blocks):
        target, falls = _branch(instructions[block[-1]][1])
        succ = set()
        if target in index_of and index_of[target] in block_of:
            succ.add(block_of[index_of[target]])
        if falls and b + 1 < len(blocks):
            succ.add(b + 1)
        successors.append(succ)
    return blocks, successors


def candidate_loops(instructions):
    """[(no-insert path, insert path)] instruction counts of the candidate
    loops of one function, in address order."""
    blocks, successors = _blocks(instructions)
    predecessors = collections.defaultdict(set)
    for b, succ in enumerate(successors):
        for s in succ:
            predecessors[s].add(b)
    back_edges = [(latch, head) for latch, succ in enumerate(successors)
                  for head in succ if head <= latch]
    loops = {}  # head: (latches, body); back edges to one head close one loop
    for latch, head in back_edges:
        body, work = {head, latch}, [latch]
        while work and body is not None:
            for p in predecessors[work.pop()]:
                if p == 0 and p != head:  # the head does not dominate the latch
                    body = None
                    break
                if p not in body:
                    body.add(p)
                    work.append(p)
        if body is not None:
            latches, union = loops.get(head, (set(), set()))
            loops[head] = (latches | {latch}, union | body)
    measured = []
    for head, (latches, body) in loops.items():
        if any(other != head and other in body for other in loops):
            continue  # not innermost
        opcodes = [_opcode(instructions[i][1]) for b in body for i in blocks[b]]
        if (not any(op.startswith("LDS") for op in opcodes)
                or any(op.startswith(("BAR", "SHFL")) for op in opcodes)):
            continue
        shortest, longest = {}, {}

        def paths(b):  # instructions from the start of block b to the back branch
            if b not in shortest:
                if b in latches and head in successors[b]:
                    shortest[b] = longest[b] = len(blocks[b])
                else:
                    onward = [s for s in successors[b] if s in body and s != head]
                    onward = [s for s in onward if paths(s)[0] is not None]
                    if not onward:
                        shortest[b] = longest[b] = None
                    else:
                        shortest[b] = len(blocks[b]) + min(shortest[s] for s in onward)
                        longest[b] = len(blocks[b]) + max(longest[s] for s in onward)
            return shortest[b], longest[b]

        short, long = paths(head)
        if short is not None:
            measured.append((instructions[blocks[head][0]][0], short, long - short))
    return [(short, extra) for _, short, extra in sorted(measured)]


def candidate_loop_report(sass, names, quiet):
    """Prints the candidate loops of every leaf-to-leaf instance and returns
    the failed checks: four scans per instance, and on every architecture the
    cheapest scan (no records, no wrap) of dim 3 float within LOOP_GOAL."""
    failures = []
    by_arch = collections.defaultdict(dict)
    for (arch, mangled), instructions in sass_functions(sass).items():
        instance = classify(names.get(mangled) or demangle([mangled])[mangled])
        if isinstance(instance, Instance) and instance.family == "KnnLeaf2LeafKernel":
            by_arch[arch][instance] = candidate_loops(instructions)
    goal = {}
    for arch in sorted(by_arch, key=lambda a: int(re.sub(r"\D", "", a) or 0)):
        if not quiet:
            print(f"== {arch}: KnnLeaf2LeafKernel candidate loop, instructions per candidate: "
                  f"no-insert path / insert block, each scan, cheapest first")
        for instance in sorted(by_arch[arch], key=lambda i: (i.type, i.dim, i.params)):
            scans = sorted(by_arch[arch][instance])
            label = f"<{instance.params}, {instance.dim}, {instance.type}>"
            if not quiet:
                print(f"{label:<16} " + "  ".join(f"{short:>3} / +{extra:<4}"
                                                  for short, extra in scans))
            if len(scans) != LOOP_SCANS:
                failures.append(f"{arch}: KnnLeaf2LeafKernel{label} has {len(scans)} candidate "
                                f"loops, not one per scan ({LOOP_SCANS})")
            elif instance.dim == 3 and instance.type == "float":
                goal[(arch, instance.params)] = scans[0]
                if scans[0][0] > LOOP_GOAL:
                    failures.append(f"{arch}: KnnLeaf2LeafKernel{label} takes {scans[0][0]} "
                                    f"instructions per candidate that does not enter the list, "
                                    f"more than {LOOP_GOAL}")
    print(f"== candidate loop of KnnLeaf2LeafKernel<K, 3, float> without records or wrap: "
          f"no-insert path / insert block (goal: at most {LOOP_GOAL})")
    for (arch, k), (short, extra) in sorted(goal.items(), key=lambda kv: (
            int(re.sub(r"\D", "", kv[0][0]) or 0), kv[0][1])):
        print(f"{arch:<8} K = {k:<3} {short:>3} / +{extra}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("module", nargs="+", help="the module's file, or a pattern naming it")
    parser.add_argument("--tools", help="directory of cuobjdump and nvdisasm")
    parser.add_argument("--quiet", action="store_true", help="print only the summary")
    options = parser.parse_args()
    module = module_file(options.module)
    cuobjdump, missing = find_tool("cuobjdump", options.tools)
    if cuobjdump is None:
        fail(f"{missing} (pip install the pinned {TOOL_PACKAGES['cuobjdump']}, "
             "see tools/requirements.py)")
    # cuobjdump looks for nvdisasm beside itself, then on PATH.
    nvdisasm, missing = find_tool("nvdisasm", options.tools)
    if nvdisasm:
        os.environ["PATH"] = os.path.dirname(nvdisasm) + os.pathsep + os.environ.get("PATH", "")
    sass_hint = "" if nvdisasm else f"; it runs nvdisasm, and {missing}"

    usage = resource_usage(cuobjdump, module)
    spill_counts = spills(cuobjdump, module, sass_hint)
    names = demangle(sorted({name for _, name in usage}))
    expected = expected_instances()
    failures = []
    by_arch = collections.defaultdict(dict)
    for (arch, mangled), resources in usage.items():
        by_arch[arch][mangled] = resources

    summary = collections.defaultdict(lambda: [0, 0, 0])  # max regs, stores, loads
    for arch in sorted(by_arch, key=lambda a: int(re.sub(r"\D", "", a) or 0)):
        found = set()
        rows = []
        for mangled, resources in sorted(by_arch[arch].items(), key=lambda kv: names[kv[0]]):
            name = names[mangled]
            instance = classify(name)
            stores, loads = spill_counts.get((arch, mangled), (0, 0))
            limit = largest_block_by_registers(resources["REG"])
            rows.append((name, resources, stores, loads, limit))
            if instance == "cub":
                continue
            if instance is None:
                failures.append(f"{arch}: kernel not of kessor's inventory: {name}")
                continue
            found.add(instance)
            key = (instance.family, instance.params if instance.family != "segmented_bitonic_sort_kv"
                   else "-", instance.type or "-")
            entry = summary[key]
            entry[0] = max(entry[0], resources["REG"])
            entry[1] = max(entry[1], stores)
            entry[2] = max(entry[2], loads)
            if instance.family in ("KnnLeaf2LeafKernel", "segmented_bitonic_sort_kv"):
                if resources["LOCAL"] or resources["STACK"] or stores or loads:
                    failures.append(
                        f"{arch}: {name} uses local memory (LOCAL {resources['LOCAL']}, "
                        f"STACK {resources['STACK']}, {stores} spill stores, {loads} loads)")
            else:
                needed = largest_blocksize_fill(instance.dim, instance.type)
                if limit < needed:
                    failures.append(
                        f"{arch}: {name} needs blocks of {needed} threads, but its "
                        f"{resources['REG']} registers allow {limit}")
        for instance in sorted(expected - found, key=str):
            failures.append(f"{arch}: missing {instance.family}<{instance.params}, "
                            f"{instance.dim}, {instance.type}>")
        if not options.quiet:
            print(f"== {arch}: {len(rows)} kernels")
            print(f"{'REG':>4} {'STL':>4} {'LDL':>4} {'STACK':>5} {'LOCAL':>5} {'SHARED':>6} "
                  f"{'BLOCK':>5}  kernel")
            for name, r, stores, loads, limit in rows:
                short = name.split("(")[0]
                print(f"{r['REG']:>4} {stores:>4} {loads:>4} {r['STACK']:>5} {r['LOCAL']:>5} "
                      f"{r['SHARED']:>6} {limit:>5}  {short}")

    print("== summary over all architectures: largest registers and spills per family, "
          "K (or mode) and T")
    print(f"{'family':<28} {'K/mode':>6} {'T':<7} {'REG':>4} {'STL':>4} {'LDL':>4}")
    for (family, param, t), (regs, stores, loads) in sorted(summary.items(), key=str):
        print(f"{family:<28} {param!s:>6} {t:<7} {regs:>4} {stores:>4} {loads:>4}")
    failures.extend(candidate_loop_report(disassembly(cuobjdump, module, sass_hint), names,
                                          options.quiet))
    if not by_arch:
        failures.append("no device code found in the module")
    if failures:
        print(f"== {len(failures)} check(s) failed")
        for failure in failures:
            print("FAIL", failure)
        return 1
    print("== all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
