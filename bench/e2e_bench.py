#!/usr/bin/python3
"""Whole korvex runs on a synthetic 256x256x192 1 mm head: wall time and peak RSS, in one invocation.

Run after scripts/build:
  /usr/bin/python3 bench/e2e_bench.py [--threads 6[,8]] [--runs lowmem,labels,tpm] [--rounds 1]
      [--library] [--baseline KORVEX] [--today KORVEX] [--net bench_unet32] [--keep DIR] [--lock FILE]
Runs (each one korvex process on the CPU with the network given by path):
  labels      default spacing and patch, label map
  tpm         the same with --tpm
  lowmem      --lowmem label map (the smaller patch of the low-memory preset)
  lowmem-tpm  --lowmem with --tpm
--rounds repeats the runs in turn that many times and keeps each run's best wall time (and
its largest peak), so that a busy moment of the shared machine weighs less.
--baseline runs the --lowmem runs with another korvex binary (a build of the code before a
change), the in-run baseline that the default runs are compared with.
--today runs every run also with another korvex binary (today's build, say), right after ours
on the same thread count, and prints our wall time and peak over its and whether the outputs
are the same bytes.
--library adds one engine pass at the default patch (engine-bench), the inference library's
own peak with only one patch of input beside it.
Every process here may take many GB: each holds the bench lock (--lock, default build/bench.lock,
the lock the other large benchmarks are run under) while it runs, so that only one large run
happens at a time; checkouts that share a machine can name one lock file. The head and the
results go to a temporary folder (in TMPDIR when set) that is removed at the end, unless --keep
names a folder for them. The machine is shared: only the ratios of one invocation count.
"""
import fcntl
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_args import parser

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETWORKS = os.path.join(ROOT, 'bench', 'networks')
KORVEX = os.path.join(ROOT, 'build', 'bin', 'korvex')
ENGINE = os.path.join(ROOT, 'build', 'bin', 'engine-bench')
LOCK = os.path.join(ROOT, 'build', 'bench.lock')
PATCH = '256x256x192'  # the default patch (Z, Y, X)


def write_head(path):
    """A head-like phantom on a 256x256x192 RAS grid at 1 mm: an ellipsoid of soft tissue,
    skull and brain whose non-zero box fills about nine tenths of every axis."""
    import nibabel as nib
    nx, ny, nz = 256, 256, 192
    z, y, x = np.meshgrid(np.arange(nz), np.arange(ny), np.arange(nx), indexing='ij')
    r = np.sqrt(((x - nx / 2) / (0.45 * nx)) ** 2 + ((y - ny / 2) / (0.45 * ny)) ** 2 +
                ((z - nz / 2) / (0.45 * nz)) ** 2)
    rng = np.random.default_rng(7)
    v = np.where(r < 1.0, 300.0, 0.0) + np.where(r < 0.92, 600.0, 0.0) - np.where(r < 0.85, 400.0, 0.0)
    v = np.where(r < 0.8, 500.0 + 150.0 * np.sin(x / 9.0) * np.cos(y / 7.0) + 60.0 * np.sin(z / 5.0), v)
    v = np.where(r < 1.0, v + rng.normal(0.0, 10.0, v.shape), 0.0).astype(np.float32)
    img = nib.Nifti1Image(np.ascontiguousarray(v.transpose(2, 1, 0)), np.diag([1.0, 1.0, 1.0, 1.0]))
    img.set_qform(img.affine, code=1)
    img.set_sform(img.affine, code=1)
    nib.save(img, path)


def measured(cmd, env, lock_path):
    """Runs cmd holding the lock of lock_path; returns (status, wall s, peak RSS GiB, stderr tail)."""
    with open(lock_path, 'a') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        t0 = time.monotonic()
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        err = p.stderr.read()
        _, raw, usage = os.wait4(p.pid, 0)
        wall = time.monotonic() - t0
        p.returncode = os.waitstatus_to_exitcode(raw)
    return p.returncode, wall, usage.ru_maxrss / 1048576.0, err[-1500:]  # ru_maxrss is in KiB


def main():
    ap = parser(__doc__)
    ap.add_argument('--threads', default='6', help='one thread count or several, comma-separated')
    ap.add_argument('--runs', default='lowmem,labels,tpm')
    ap.add_argument('--net', default='bench_unet32')
    ap.add_argument('--rounds', type=int, default=1)
    ap.add_argument('--library', action='store_true')
    ap.add_argument('--baseline', help='korvex binary for the --lowmem runs (default: this build)')
    ap.add_argument('--today', help='another korvex binary timed on every run beside this build')
    ap.add_argument('--keep', help='folder for the head and the results, kept (default: a temporary one)')
    ap.add_argument('--lock', default=LOCK, help='file whose lock each run holds (default build/bench.lock)')
    a = ap.parse_args()
    for tool in (KORVEX, ENGINE) + ((a.today,) if a.today else ()):
        if not os.path.exists(tool):
            sys.exit('missing %s (build first: JOBS=3 scripts/build)' % tool)
    model = os.path.join(NETWORKS, a.net + '.mnn')
    scratch = None if a.keep else tempfile.TemporaryDirectory(prefix='korvex_e2e_bench_')  # removed at exit
    work = a.keep or scratch.name
    os.makedirs(work, exist_ok=True)
    head = os.path.join(work, 'head.nii.gz')
    if not os.path.exists(head):
        write_head(head)
    env = dict(os.environ, KORVEX_CACHE_DIR=os.path.join(work, 'cache'))
    flags = {'labels': [], 'tpm': ['--tpm'], 'lowmem': ['--lowmem'], 'lowmem-tpm': ['--lowmem', '--tpm']}

    best = {}  # name -> (wall, peak)

    def keep(name, wall, rss):
        w, r = best.get(name, (wall, rss))
        best[name] = (min(w, wall), max(r, rss))

    thread_counts = [int(t) for t in a.threads.split(',')]
    same = {}  # run name -> whether our output and today's build's were the same bytes every time
    for _ in range(a.rounds):
        for threads in thread_counts:
            tag = ' (%d thr)' % threads if len(thread_counts) > 1 else ''
            if a.library:
                st, wall, rss, err = measured([ENGINE, model, PATCH, str(threads), '1'], env, a.lock)
                if st != 0:
                    sys.exit('engine-bench failed (%d):\n%s' % (st, err))
                keep('library, one pass ' + PATCH + tag, wall, rss)
            for run in a.runs.split(','):
                tools = [('', a.baseline if a.baseline and run.startswith('lowmem') else KORVEX)]
                if a.today:
                    tools.append((' today', a.today))
                outs = []
                for suffix, tool in tools:
                    out = os.path.join(work, run + suffix.strip() + '.nii.gz')
                    cmd = [tool, '-i', head, '-o', out, '-M', model, '-c', 'cpu', '-t', str(threads), '-q'] + flags[run]
                    st, wall, rss, err = measured(cmd, env, a.lock)
                    if st != 0:
                        sys.exit('korvex %s failed (status %d):\n%s' % (run, st, err))
                    keep(run + tag + suffix, wall, rss)
                    with open(out, 'rb') as f:
                        outs.append(f.read())
                if a.today:
                    same[run + tag] = same.get(run + tag, True) and outs[0] == outs[1]
    rows = [(name, w, r) for name, (w, r) in best.items()]

    print('%-34s %9s %14s' % ('run (%s, %s threads, best of %d)' % (a.net, a.threads, a.rounds), 'wall s',
                              'peak RSS MiB'))
    for name, wall, rss in rows:
        print('%-34s %9.1f %14.0f' % (name, wall, rss * 1024))
    base = dict((n, w) for n, w, _ in rows)
    for run in ('labels', 'tpm'):
        ref = 'lowmem' if run == 'labels' else 'lowmem-tpm'
        if run in base and ref in base:
            print('%s / %s wall: %.2f' % (run, ref, base[run] / base[ref]))
    for name, ok in same.items():
        (w, r), (tw, tr) = best[name], best[name + ' today']
        print('%s: wall %.2f of today\'s build, peak %.4f of its (%+.0f MiB); outputs %s' % (
            name, w / tw, r / tr, (r - tr) * 1024, 'the same bytes' if ok else 'DIFFER'))


if __name__ == '__main__':
    main()
