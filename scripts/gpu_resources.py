#!/usr/bin/env python3
"""Reads ptxas -v output of the GPU build and gates the kernels' resources (see gpu_resources.sh)."""
import re
import subprocess
import sys

STACK_LIMIT = 1024
SPILL_LIMIT = 256
ARCH = "sm_87"
TRAMPOLINES = ("cudacpu::detail::pixelTrampoline<", "cudacpu::detail::rowTrampoline<",
               "cudacpu::detail::itemTrampoline<", "cudacpu::detail::blockTrampoline<")


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True).stdout
    return dict(zip(names, out.splitlines()))


def parse(log):
    kernels = {}
    entry = None
    props = None
    for line in open(log, errors="replace"):
        m = re.search(r"Compiling entry function '([^']+)' for '(sm_\d+)'", line)
        if m:
            entry = m.group(1) if m.group(2) == ARCH else None
            continue
        m = re.search(r"Function properties for (\S+)", line)
        if m:
            props = m.group(1)
            continue
        m = re.search(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads", line)
        if m and props and props == entry:
            k = kernels.setdefault(entry, {})
            k["stack"], k["spill_st"], k["spill_ld"] = map(int, m.groups())
            continue
        m = re.search(r"Used (\d+) registers(?:.*?, (\d+) bytes smem)?", line)
        if m and entry:
            k = kernels.setdefault(entry, {})
            k["regs"] = int(m.group(1))
            k["smem"] = int(m.group(2) or 0)
            entry = None
    return kernels


def main():
    log, listing = sys.argv[1], sys.argv[2]
    list_mode = "--list" in sys.argv[3:]
    kernels = parse(log)
    if not kernels:
        print("gpu_resources: no ptxas report for %s in %s" % (ARCH, log), file=sys.stderr)
        return 1
    names = demangle(sorted(kernels))
    allowed = set()
    for line in open(listing):
        line = line.rstrip("\n")
        if line and not line.startswith("#"):
            allowed.add(line)
    rows = sorted((names[m], kernels[m]) for m in kernels)
    if list_mode:
        for name, _ in rows:
            if name.startswith(tuple("void " + t for t in TRAMPOLINES)):
                print(name)
        return 0
    failures = []
    width = 110
    print("%-*s %5s %7s %8s %8s %7s  %s" % (width, "kernel (sm_87)", "regs", "stack", "spill st", "spill ld", "smem",
                                            "gate"))
    seen_allowed = set()
    for name, k in rows:
        trampoline = name.startswith(tuple("void " + t for t in TRAMPOLINES))
        if trampoline and name in allowed:
            gate = "not converted"
            seen_allowed.add(name)
        elif trampoline:
            gate = "FAIL: trampoline kernel not on the list"
            failures.append(name)
        elif k.get("stack", 0) > STACK_LIMIT or k.get("spill_st", 0) > SPILL_LIMIT:
            gate = "FAIL: over %d B stack or %d B spill stores" % (STACK_LIMIT, SPILL_LIMIT)
            failures.append(name)
        else:
            gate = "ok"
        shown = name if len(name) <= width else name[:width - 3] + "..."
        print("%-*s %5d %7d %8d %8d %7d  %s" % (width, shown, k.get("regs", 0), k.get("stack", 0),
                                                k.get("spill_st", 0), k.get("spill_ld", 0), k.get("smem", 0), gate))
    gated = sum(1 for name, _ in rows if not name.startswith(tuple("void " + t for t in TRAMPOLINES)))
    print("gpu_resources: %d kernels in their GPU form gated, %d still on the trampolines" % (gated, len(seen_allowed)))
    if failures:
        print("gpu_resources: %d kernels fail the gate" % len(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
