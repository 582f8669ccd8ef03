#!/usr/bin/python3
"""Deflate benchmark: our front end (built-in and system-zlib engines) against gzip,
pigz and libdeflate-gzip on generated MRI-like inputs. Every tool, ours included, is
timed as a whole process (reading and writing its files), all side by side in rounds
of one run, so that the ratios share the machine's load. Run: bench/deflux_bench.py
[--scale 1.0] [--threads N] [--peer-tool OTHER/bin/deflux-tool] (after scripts/build;
uses build/bin/deflux-tool and build/bin/deflux-crc)."""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_args import cpus, parser

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.path.join(ROOT, "build", "bin", "deflux-tool")
CRC = os.path.join(ROOT, "build", "bin", "deflux-crc")


def mri_volume(nbytes, seed=0):
    """int16 head-like volume: a noisy textured ellipsoid in ~40% zero background."""
    rng = np.random.default_rng(seed)
    n = 256
    nz = max(1, nbytes // (2 * n * n))
    z, y, x = np.meshgrid(np.linspace(-1, 1, nz, dtype=np.float32), np.linspace(-1, 1, n, dtype=np.float32),
                          np.linspace(-1, 1, n, dtype=np.float32), indexing="ij")
    r = np.sqrt(x * x + y * y + (z * 1.1) ** 2)
    v = 400 + 300 * np.cos(6 * r) + 80 * np.sin(9 * x) * np.cos(7 * y) + rng.normal(0, 25, r.shape)
    return np.where(r < 1.07, v, 0).astype(np.int16).tobytes()


def prob_map(nbytes, seed=1):
    """float32 probability map: mostly exact 0 and 1, soft values along boundaries."""
    rng = np.random.default_rng(seed)
    n = nbytes // 4
    v = np.zeros(n, np.float32)
    block = (np.arange(n) // 4096) % 5
    v[block == 1] = 1.0
    soft = (block == 2) & (rng.random(n) < 0.2)
    v[soft] = rng.random(int(soft.sum())).astype(np.float32)
    return v.tobytes()


def wall(cmd, src, dst, env):
    """Milliseconds of one whole process. A tool given src and dst (not None)
    reads standard input from src and writes standard output to dst; ours takes
    both paths as arguments and its JSON line goes to /dev/null."""
    with open(src if src else os.devnull, "rb") as i, open(dst if dst else os.devnull, "wb") as o:
        t0 = time.perf_counter()
        subprocess.run(cmd, stdin=i, stdout=o, env=env, check=True)
        return (time.perf_counter() - t0) * 1000.0


def time_all(jobs, repeat):
    """Times every job (key -> (cmd, stdin file, stdout file, env)) as a whole process:
    `repeat` rounds that each run all jobs in turn, so that the shared machine's load
    falls on every tool alike; the best round of each job counts."""
    best = {key: float("inf") for key in jobs}
    for _ in range(repeat):
        for key, (cmd, src, dst, env) in jobs.items():
            best[key] = min(best[key], wall(cmd, src, dst, env))
    return best


def ours(mode, level, threads, src, dst, builtin, tool=TOOL):
    env = dict(os.environ, QUOR_NO_LIBZ="1" if builtin else "0")
    env.pop("DEFLUX_LEVEL", None)
    return ([tool, mode, "-f", "gzip", "-l", str(level), "-t", str(threads), src, dst], None, None, env)


def external(cmd, src, dst):
    return (cmd, src, dst, None)


def main():
    ap = parser(__doc__)
    ap.add_argument("--scale", type=float, default=1.0, help="input size factor (1.0: 200 MB and 400 MB)")
    ap.add_argument("--threads", type=int, default=cpus())
    ap.add_argument("--levels", default="1,6,9")
    ap.add_argument("--repeat", type=int, default=3, help="runs per timing, the best one counts")
    ap.add_argument("--peer-tool", help="another build's deflux-tool: its decoding of the same streams is "
                    "timed in the same rounds and compared")
    args = ap.parse_args()
    N = args.threads
    levels = [int(x) for x in args.levels.split(",")]
    scratch = tempfile.TemporaryDirectory(prefix="deflux-bench-")  # removed at exit, also on an error
    tmp = scratch.name
    inputs = {"mri_int16": mri_volume(int(200e6 * args.scale)), "prob_float32": prob_map(int(400e6 * args.scale))}
    rows, checks = [], []
    for name, data in inputs.items():
        src = os.path.join(tmp, name)
        with open(src, "wb") as f:
            f.write(data)
        mb = len(data) / 1e6
        zero = float(np.frombuffer(data, np.uint8).reshape(-1, 2 if name.startswith("mri") else 4).max(axis=1).__eq__(0).mean())
        print(f"# {name}: {mb:.0f} MB, {100 * zero:.0f}% zero elements", flush=True)
        jobs, outputs = {}, {}
        for level in levels:
            for label, cmd_threads in (("1t", 1), (f"{N}t", N)):
                for engine in ("builtin", "libz"):
                    dst = os.path.join(tmp, f"{name}.{engine}.{level}.{label}.gz")
                    jobs[(engine, level, label)] = ours("c", level, cmd_threads, src, dst, engine == "builtin")
                    outputs[(engine, level, label)] = dst
                dst = os.path.join(tmp, f"{name}.pigz.{level}.{label}.gz")
                jobs[("pigz", level, label)] = external(["pigz", "-c", "-p", str(cmd_threads), f"-{level}"], src, dst)
                outputs[("pigz", level, label)] = dst
            for tool, cmd in (("gzip", ["gzip", "-c", f"-{level}"]), ("libdeflate", ["libdeflate-gzip", "-c", f"-{level}"])):
                dst = os.path.join(tmp, f"{name}.{tool}.{level}.gz")
                jobs[(tool, level, "1t")] = external(cmd, src, dst)
                outputs[(tool, level, "1t")] = dst
        times = time_all(jobs, args.repeat)
        comp = {key: (times[key], os.path.getsize(outputs[key]), outputs[key]) for key in jobs}
        for (tool, level, label), (ms, size, _) in sorted(comp.items(), key=lambda kv: (kv[0][1], kv[0][0], kv[0][2])):
            rows.append(dict(input=name, op="compress", tool=tool, level=level, threads=label,
                             ratio=round(size / len(data), 4), mb_s=round(mb / (ms / 1000), 1), ms=round(ms, 1)))
        # Decoding our, gzip's and pigz's level-6 streams.
        jobs = {}
        streams = {"ours": comp[("builtin", 6, f"{N}t")][2], "gzip": comp[("gzip", 6, "1t")][2],
                   "pigz": comp[("pigz", 6, f"{N}t")][2]}
        out = os.path.join(tmp, "decoded")
        for sname, path in streams.items():
            for label, t in (("1t", 1), (f"{N}t", N)):
                for engine in ("builtin", "libz"):
                    jobs[(sname, engine, label)] = ours("d", 6, t, path, out, engine == "builtin")
                    if args.peer_tool:
                        jobs[(sname, "peer " + engine, label)] = ours("d", 6, t, path, out, engine == "builtin",
                                                                      args.peer_tool)
            jobs[(sname, "gzip -d", "1t")] = external(["gzip", "-dc"], path, out)
            jobs[(sname, "pigz -d", f"{N}t")] = external(["pigz", "-dc", "-p", str(N)], path, out)
        dec = time_all(jobs, args.repeat)
        for (sname, tool, label), ms in dec.items():
            rows.append(dict(input=name, op="decompress", stream=sname, tool=tool, threads=label,
                             mb_s=round(mb / (ms / 1000), 1), ms=round(ms, 1)))
        # The targets.
        for level in (6, 9):
            if level in levels:
                b, z = comp[("builtin", level, "1t")][1], comp[("libz", level, "1t")][1]
                checks.append((f"{name} L{level} size vs libz (<= 1.01)", b / z, b / z <= 1.01))
        if 6 in levels:
            one, all_ = comp[("builtin", 6, "1t")][0], comp[("builtin", 6, f"{N}t")][0]
            checks.append((f"{name} L6 all threads vs one (>= 5)", one / all_, one / all_ >= 5))
            pg = comp[("pigz", 6, f"{N}t")][0]
            checks.append((f"{name} L6 all threads vs pigz -p {N} (>= 1)", pg / all_, pg / all_ >= 1))
        for level in levels:
            r = comp[("libz", level, "1t")][0] / comp[("builtin", level, "1t")][0]
            checks.append((f"{name} L{level} one-thread built-in vs libz engine (>= 1)", r, r >= 1))
        for sname in streams:
            r = dec[(sname, "libz", "1t")] / dec[(sname, "builtin", "1t")]
            checks.append((f"{name} decode {sname} built-in vs libz, sequential (>= 1.3)", r, r >= 1.3))
        if args.peer_tool:
            for key in [k for k in dec if not k[1].startswith("peer") and ("peer " + k[1]) in
                        {j[1] for j in dec}]:
                r = dec[(key[0], "peer " + key[1], key[2])] / dec[key]
                checks.append((f"{name} decode {key[0]} {key[1]} {key[2]} vs the peer build (>= 0.97)", r, r >= 0.97))
        r = dec[("ours", "builtin", "1t")] / dec[("ours", "builtin", f"{N}t")]
        checks.append((f"{name} decode ours, all threads vs sequential (>= 4)", r, r >= 4))
        crc = json.loads(subprocess.run([CRC, src, str(N)], check=True, capture_output=True, text=True).stdout)
        gbs = len(data) / 1e9 / (crc["crc_1t_ms"] / 1000)
        checks.append((f"{name} CRC-32 one thread GB/s (>= 1.5)", gbs, gbs >= 1.5))
        rows.append(dict(input=name, op="crc32", threads="1t", gb_s=round(gbs, 2),
                         all_threads_gb_s=round(len(data) / 1e9 / (crc["crc_nt_ms"] / 1000), 2)))
    for r in rows:
        print(json.dumps(r))
    print("# targets")
    for what, value, ok in checks:
        print(f"{'PASS' if ok else 'MISS'}  {what}: {value:.2f}")
    scratch.cleanup()


if __name__ == "__main__":
    sys.exit(main())
