#!/usr/bin/env python3
"""Runs end-to-end scenarios: vorlen-sync clients against the reference service on loopback.

usage: run_e2e.py --list
       run_e2e.py [-j N] [--keep] [--budget SECONDS] [SCENARIO...]   (default: every scenario)

One scenario runs in this process; several run as child runs, N at a time, each with its own
service, port and folders. Exit status: 0 passed, 1 failed, 77 skipped (no vorlen-sync in the build
yet). A failed scenario's folders are kept (the path is printed); --keep keeps them always.
VORLEN_BIN_DIR names the build's bin folder (default build/bin of this checkout).
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_driver  # noqa: E402
from e2e_driver import Failure, World, bin_path, log  # noqa: E402
from e2e_scenarios import SCENARIOS  # noqa: E402

SKIP = 77


class OutOfTime(Failure):
    pass


def _on_alarm(signum, frame):
    raise OutOfTime("the scenario ran past its time budget")


def _on_term(signum, frame):
    raise SystemExit(128 + signum)


def run_one(name, budget, keep):
    fn = dict(SCENARIOS)[name]
    work = tempfile.mkdtemp(prefix="vorlen-e2e-%s-" % name)
    os.chmod(work, 0o700)
    signal.signal(signal.SIGALRM, _on_alarm)
    signal.signal(signal.SIGTERM, _on_term)
    signal.signal(signal.SIGINT, _on_term)
    signal.alarm(budget)
    started = time.monotonic()
    ok = False
    try:
        log("%s: start (folders in %s)" % (name, work))
        fn(World(work))
        ok = True
        log("%s: PASSED in %.1f s" % (name, time.monotonic() - started))
    except Failure as e:
        log("%s: FAILED after %.1f s: %s" % (name, time.monotonic() - started, e))
    except Exception:
        log("%s: FAILED after %.1f s with an error of the suite itself:\n%s" %
            (name, time.monotonic() - started, traceback.format_exc()))
    finally:
        signal.alarm(0)
        e2e_driver.stop_all()
        if ok and not keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            log("%s: folders kept in %s" % (name, work))
    return 0 if ok else 1


def run_many(names, jobs, budget, keep):
    """Each scenario in a child run of this script; the children are stopped if this run is."""
    pending, running, results = list(names), {}, {}
    started = time.monotonic()
    try:
        while pending or running:
            while pending and len(running) < jobs:
                name = pending.pop(0)
                args = [sys.executable, os.path.abspath(__file__), "--budget", str(budget), name]
                if keep:
                    args.insert(2, "--keep")
                running[name] = (e2e_driver.spawn(args), time.monotonic())
            for name, (p, t0) in list(running.items()):
                if p.poll() is not None:
                    results[name] = (p.returncode, time.monotonic() - t0)
                    del running[name]
            if running:
                try:
                    next(iter(running.values()))[0].wait(timeout=0.5)
                except subprocess.TimeoutExpired:
                    pass
    finally:
        e2e_driver.stop_all()
    print("\nscenario results (wall time %.0f s):" % (time.monotonic() - started))
    for name in names:
        rc, secs = results.get(name, (None, 0))
        print("  %-45s %-7s %5.0f s" % (name, {0: "passed", SKIP: "skipped"}.get(rc, "FAILED"), secs))
    return 0 if all(results.get(n, (1,))[0] in (0, SKIP) for n in names) else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--list", action="store_true", help="print the scenario names, one a line")
    ap.add_argument("-j", "--jobs", type=int, default=2, help="scenarios run at once (default 2)")
    ap.add_argument("--keep", action="store_true", help="keep the folders of passed scenarios too")
    ap.add_argument("--budget", type=int, default=240, help="seconds one scenario may take (default 240)")
    ap.add_argument("scenarios", nargs="*")
    opts = ap.parse_args()
    names = [n for n, _ in SCENARIOS]
    if opts.list:
        print("\n".join(names))
        return 0
    unknown = [n for n in opts.scenarios if n not in names]
    if unknown:
        print("run_e2e.py: no such scenario: %s (--list names them)" % ", ".join(unknown), file=sys.stderr)
        return 2
    for tool in ("vorlen-server", "vlcid", "vorlen-sync"):
        if not os.access(bin_path(tool), os.X_OK):
            print("run_e2e.py: skipped: %s is not built yet (%s)" % (tool, bin_path(tool)))
            return SKIP
    chosen = opts.scenarios or names
    if len(chosen) == 1:
        return run_one(chosen[0], opts.budget, opts.keep)
    return run_many(chosen, max(1, opts.jobs), opts.budget, opts.keep)


if __name__ == "__main__":
    sys.exit(main())
