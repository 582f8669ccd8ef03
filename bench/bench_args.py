#!/usr/bin/python3
"""What the benchmark scripts share on their command lines: a parser whose --help gives the
script's own description, and the thread count they take by default."""
import argparse
import os


def parser(doc):
    """An argument parser whose --help prints `doc` (the script's docstring) under its usage line."""
    return argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)


def cpus():
    """The CPUs this process may run on: those of its affinity mask, as taskset, a cpuset or a
    batch system sets it (os.cpu_count() would count every CPU of the machine)."""
    return len(os.sched_getaffinity(0))


def network_parser(doc):
    """A parser that takes the network (.onnx) and the input's size D H W first, as the peers do."""
    ap = parser(doc)
    ap.add_argument('model', help='the network (.onnx)')
    for name in ('D', 'H', 'W'):
        ap.add_argument(name, type=int)
    return ap


if __name__ == '__main__':
    print(__doc__)  # a module of the scripts beside it; it runs nothing itself
