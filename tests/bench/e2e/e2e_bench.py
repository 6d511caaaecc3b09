#!/usr/bin/env python3
"""End-to-end sync benchmark: two long-running vorlen-sync clients, A and B, on one account through
the reference service on loopback.

usage: run.sh [--quick] [--edits N] [--cases LIST] [--timeout SECONDS] [--work-dir DIR] [--keep]
              [--perf DIR]

Measures
  - the propagation latency of a small edit from A's folder to B's: the edit is written in place in
    A's folder and B's copy is read until it holds the new content (median of --edits edits, each
    made once the clients and the service are idle again);
  - for each set of files (10,000 x 4 KiB, 1,000 x 1 MiB, one 1 GiB file; --quick: 1,000 x 4 KiB,
    100 x 1 MiB, 64 MiB), the time from the set appearing in A's folder until every file is complete
    in B's folder (name, size and content equal), as a ratio to `rsync -a` of the same folder to a
    new folder in the same run (median of three copies);
  - how the cost per file grows with the folder (case scale): sets of 1,000, 10,000 and 100,000
    files of 1 KiB (--quick: 100, 1,000, 10,000) are synced in turn into the growing folder, and
    R = ((T100k - T10k) / 90,000) / ((T10k - T1k) / 9,000), in which the fixed start-up cost of a
    set cancels; 1 means a file costs as much in a large folder as in a small one.

A set is written beside A's folder (random content, 100 files a folder), copied by rsync, then moved
into A's folder in one rename: both sides start from the same written files in the page cache, and
the clock starts when the whole set is in A's folder. Disk write-back is flushed before each timed
step. B's folder is polled by name and size (only the files still missing), the contents compared
once all are there; a content that differs keeps the poll going.

Prints `edit latency median: S s`, one `NAME / rsync: R` line per set, `per-file time, 10000 to
100000 over 1000 to 10000: R` and `peak RSS per client at 100000 files: N MiB`, then the seconds,
each process's CPU time and peak RSS during a set, and the machine's load (the figures mean little
on a loaded machine). Exit status
0 when every measurement completed (the goals are not gates), 1 when one failed or timed out (the
work folder, with the clients' logs, is kept then), 2 for bad arguments or too little disk.
VORLEN_BIN_DIR names the build's bin folder (default build/bin of this checkout).
"""

import argparse
import hashlib
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import e2e_driver  # noqa: E402
from e2e_driver import Failure, World, bin_path, wait_for  # noqa: E402

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
FILES_PER_FOLDER = 100
QUIET_SECONDS = 4
TICK = os.sysconf("SC_CLK_TCK")

FULL = [("small", "10000 x 4 KiB", 10000, 4 * KIB), ("medium", "1000 x 1 MiB", 1000, MIB),
        ("big", "1 GiB", 1, GIB)]
QUICK = [("small", "1000 x 4 KiB", 1000, 4 * KIB), ("medium", "100 x 1 MiB", 100, MIB),
         ("big", "64 MiB", 1, 64 * MIB)]
GOALS = {"small": 20, "medium": 5, "big": 6}
SCALE = [1000, 10000, 100000]
SCALE_QUICK = [100, 1000, 10000]
SCALE_SIZE = KIB
SCALE_GOAL = 1.1
RSS_GOAL_MIB = 150
CASES = ("edit", "small", "medium", "big", "scale")
EDIT_GOAL = 2.5


def progress(msg):
    sys.stderr.write("[%s] %s\n" % (time.strftime("%H:%M:%S"), msg))
    sys.stderr.flush()


# The driver's progress lines go to stderr too, so that stdout carries only the figures.
e2e_driver.log = progress


def uptime():
    out = subprocess.run(["uptime"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return out.stdout.decode("utf-8", "replace").strip()


def cpu_seconds(pid):
    """User plus system CPU time of a process (all its threads), 0 once it is gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / TICK


def peak_rss_mib(pid):
    """The process's peak resident set (VmHWM) in MiB, 0 once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def reset_peak_rss(pid):
    """Starts the process's peak resident set again from its current size (Linux 4.0 and later)."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
    except OSError:
        pass


def thread_cpu(pid):
    """{thread id: (thread name, CPU seconds)} of a process's threads."""
    threads = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return threads
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid), "rb") as f:
                raw = f.read()
        except OSError:
            continue
        name = raw[raw.index(b"(") + 1:raw.rindex(b")")].decode("utf-8", "replace")
        fields = raw.rsplit(b")", 1)[1].split()
        threads[tid] = (name, (int(fields[11]) + int(fields[12])) / TICK)
    return threads


def busiest_threads(before, after, top=4):
    """The threads (by name, same names summed) that used the most CPU between two thread_cpu().
    Names are the system's 15-character thread names; a thread started by another without a name
    of its own (a hashing helper, say) carries its creator's."""
    by_name = {}
    for tid, (name, secs) in after.items():
        by_name[name] = by_name.get(name, 0.0) + secs - before.get(tid, (name, 0.0))[1]
    ranked = sorted(by_name.items(), key=lambda kv: -kv[1])[:top]
    return ", ".join("%s %.1f" % (n, v) for n, v in ranked if v >= 0.05) or "-"


class Processes:
    """The benchmarked processes: the service and the two clients, by name."""

    def __init__(self, service, a, b):
        self.procs = {"A": a.proc, "B": b.proc, "service": service.proc}
        self.clients = (a, b)

    def cpu(self):
        return {name: cpu_seconds(p.pid) for name, p in self.procs.items()}

    def profile(self, folder, key):
        """perf record of each process (call graphs) until the returned recorders get SIGINT."""
        os.makedirs(folder, exist_ok=True)
        return [e2e_driver.spawn(["perf", "record", "-q", "-F", "499", "-g", "-p", str(p.pid), "-o",
                                  os.path.join(folder, "%s-%s.perf.data" % (key, name))],
                                 stdout=subprocess.DEVNULL)
                for name, p in self.procs.items()]

    def threads(self):
        return {name: thread_cpu(p.pid) for name, p in self.procs.items()}

    def reset_peaks(self):
        for name in ("A", "B"):
            reset_peak_rss(self.procs[name].pid)

    def peaks(self):
        """{client: peak RSS in MiB} since reset_peaks()."""
        return {name: peak_rss_mib(self.procs[name].pid) for name in ("A", "B")}

    def check_alive(self):
        for c in self.clients:
            if not c.alive():
                raise Failure("%s exited (%s) while it should keep syncing\n%s" %
                              (c.name, c.proc.returncode, c.report(c.out)))
        if self.procs["service"].poll() is not None:
            raise Failure("the service exited (%d)" % self.procs["service"].returncode)

    def wait_idle(self, timeout):
        """Until no process used more than 20 ms of CPU in any half second for QUIET_SECONDS: long
        enough for the monitor's batch and the delayed change-feed fetches that follow a change.
        (The clients' status line is no sign: it can show pending actions long after the work.)"""
        last = [time.monotonic(), self.cpu(), 0]

        def idle():
            self.check_alive()
            t, now = time.monotonic(), self.cpu()
            if t - last[0] < 0.45:
                return False
            quiet = all(now[k] - last[1][k] < 0.02 for k in now)
            last[:] = [t, now, last[2] + 1 if quiet else 0]
            return last[2] >= QUIET_SECONDS * 2

        wait_for(idle, timeout, "the clients and the service to be idle", interval=0.5)


def fmt_cpu(before, after):
    return ", ".join("%s %.1f" % (k, after[k] - before[k]) for k in after)


# ---------------------------------------------------------------------------------------------
# Edit latency


def edit_latency(procs, a, b, edits, timeout):
    rel = "延迟/edit.txt"
    src, dst = a.abs(rel), b.abs(rel)
    latencies = []
    for i in range(edits):
        procs.wait_idle(timeout)
        content = ("编辑 %d %s\n" % (i, os.urandom(8).hex())).encode("utf-8")
        with open(src, "r+b") as f:
            f.write(content)
            f.truncate()
        t0 = time.monotonic()

        def arrived():
            procs.check_alive()
            try:
                with open(dst, "rb") as f:
                    return f.read() == content
            except OSError:
                return False

        wait_for(arrived, timeout, "edit %d to reach B's folder" % (i + 1), interval=0.02)
        latencies.append(time.monotonic() - t0)
        progress("edit %d: %.2f s" % (i + 1, latencies[-1]))
    return latencies


# ---------------------------------------------------------------------------------------------
# File sets


def write_set(stage, count, size):
    """count files of size random bytes, FILES_PER_FOLDER a folder; returns {relative path: (size,
    md5)} (the digest only compares contents)."""
    expected = {}
    block = 4 * MIB
    for i in range(count):
        rel = "d%03d/f%05d.bin" % (i // FILES_PER_FOLDER, i) if count > 1 else "big.bin"
        full = os.path.join(stage, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        digest = hashlib.md5()
        with open(full, "wb") as f:
            left = size
            while left:
                data = os.urandom(min(block, left))
                f.write(data)
                digest.update(data)
                left -= len(data)
        expected[rel] = (size, digest.hexdigest())
    return expected


def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        while True:
            data = f.read(4 * MIB)
            if not data:
                return digest.hexdigest()
            digest.update(data)


def timed_rsync(src, dst, runs=3):
    """Seconds of `rsync -a src/ dst/` into a new dst (median of runs, each copy removed after a
    flush of its write-back) and the CPU seconds rsync used in the run of that median."""
    results = []
    for _ in range(runs):
        t0 = time.monotonic()
        p = subprocess.Popen(["rsync", "-a", src + "/", dst + "/"], stdin=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        secs = time.monotonic() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            raise Failure("rsync -a exited %d" % p.returncode)
        results.append((secs, usage.ru_utime + usage.ru_stime))
        os.sync()
        shutil.rmtree(dst)
    return sorted(results)[len(results) // 2]


def wait_complete(procs, folder, expected, timeout):
    """Polls folder until every expected file is there with its size and content. Returns the
    seconds from now until the poll that found the last file, and until the first file."""
    t0 = time.monotonic()
    first = [None]
    missing = dict(expected)
    # Every 5 s a progress line: the files complete in B and each process's share of a core.
    sample = [t0, procs.cpu()]

    def report():
        t, now = time.monotonic(), procs.cpu()
        if t - sample[0] < 5:
            return
        busy = ", ".join("%s %3.0f%%" % (k, 100 * (now[k] - sample[1][k]) / (t - sample[0])) for k in now)
        progress("  %5.1f s: %d of %d in B; CPU %s" % (t - t0, len(expected) - len(missing), len(expected), busy))
        sample[:] = [t, now]

    def complete():
        procs.check_alive()
        report()
        by_dir = {}
        for rel in missing:
            by_dir.setdefault(os.path.dirname(rel), []).append(rel)
        for d, rels in by_dir.items():
            try:
                sizes = {e.name: e.stat(follow_symlinks=False).st_size for e in os.scandir(os.path.join(folder, d))
                         if e.is_file(follow_symlinks=False)}
            except FileNotFoundError:
                continue
            for rel in rels:
                if sizes.get(os.path.basename(rel)) == missing[rel][0]:
                    del missing[rel]
        if first[0] is None and len(missing) < len(expected):
            first[0] = time.monotonic() - t0
        if missing:
            return False
        done = time.monotonic() - t0
        # All there by name and size: compare the contents; one that differs is waited for again.
        differ.clear()
        for rel, (size, md5) in expected.items():
            try:
                if md5_of(os.path.join(folder, rel)) != md5:
                    differ.append(rel)
            except OSError:
                differ.append(rel)
        for rel in differ:
            missing[rel] = expected[rel]
        return not missing and max(done, 1e-9)

    differ = []
    interval = 0.05 if len(expected) == 1 else 0.25
    try:
        done = wait_for(complete, timeout, "%d files to be complete in B's folder (%s)" % (len(expected), folder),
                        interval=interval)
    except Failure as e:
        short = len(set(missing) - set(differ))
        raise Failure("%s: %d of them missing or short, %d with other content (first: %s)" %
                      (e, short, len(differ), ", ".join(sorted(missing)[:3]) or "-")) from None
    return done, first[0]


def file_set(procs, work, a, b, key, name, count, size, timeout, profile_dir):
    stage = os.path.join(a.home, "stage-" + key)
    copy = os.path.join(work, "rsync-" + key)
    progress("%s: writing the files" % name)
    expected = write_set(stage, count, size)
    os.sync()
    rsync_secs, rsync_cpu = timed_rsync(stage, copy)
    progress("%s: rsync -a %.2f s (median of 3)" % (name, rsync_secs))
    procs.wait_idle(timeout)
    target = a.abs("bench-" + key)
    profilers = procs.profile(profile_dir, key) if profile_dir else []
    procs.reset_peaks()
    cpu0, threads0 = procs.cpu(), procs.threads()
    os.rename(stage, target)
    try:
        secs, first = wait_complete(procs, b.abs("bench-" + key), expected, timeout)
    finally:
        for p in profilers:
            p.send_signal(signal.SIGINT)
            p.wait()
    cpu1, threads1, peaks = procs.cpu(), procs.threads(), procs.peaks()
    progress("%s: complete in B's folder after %.2f s (first file after %.2f s)" % (name, secs, first))
    return {"name": name, "key": key, "secs": secs, "first": first, "rsync": rsync_secs, "rsync_cpu": rsync_cpu,
            "cpu": fmt_cpu(cpu0, cpu1), "peaks": peaks,
            "rss": ", ".join("%s %.0f" % (k, v) for k, v in peaks.items()),
            "threads": "; ".join("%s: %s" % (k, busiest_threads(threads0[k], threads1[k])) for k in threads1)}


def scale(procs, work, a, b, counts, opts, out):
    """Sets of growing size synced in turn into the same folder; prints the ratio of the time per
    file between the two larger ones to that between the two smaller ones, and the clients' peak
    RSS during the largest."""
    times = []
    for count in counts:
        name = "%d x 1 KiB" % count
        try:
            r = file_set(procs, work, a, b, "scale%d" % count, name, count, SCALE_SIZE, opts.timeout, opts.perf)
        except Failure as e:
            out("per-file time: failed at %s (%s)" % (name, str(e).splitlines()[0]))
            progress(str(e))
            return True
        times.append(r["secs"])
        out("(%s: sync %.2f s, first file in B after %.2f s; rsync %.2f s; CPU s: %s; peak RSS MiB: %s)" %
            (name, r["secs"], r["first"], r["rsync"], r["cpu"], r["rss"]))
        peaks = r["peaks"]
    (n1, n2, n3), (t1, t2, t3) = counts, times
    ratio = ((t3 - t2) / (n3 - n2)) / max((t2 - t1) / (n2 - n1), 1e-9)
    out("per-file time, %d to %d over %d to %d: %.2f" % (n2, n3, n1, n2, ratio))
    out("(goal <= %.1f)" % SCALE_GOAL)
    out("peak RSS per client at %d files: %.0f MiB" % (n3, max(peaks.values())))
    out("(%s; goal <= %d MiB)" % (", ".join("%s %.0f" % (k, v) for k, v in peaks.items()), RSS_GOAL_MIB))
    return False


# ---------------------------------------------------------------------------------------------


def run(opts, work, out):
    sets = [s for s in (QUICK if opts.quick else FULL) if s[0] in opts.cases]
    w = World(work)
    w.user("alice")
    w.service.start()
    a, b = w.client("A", "alice"), w.client("B", "alice")
    a.write("/延迟/edit.txt", b"start\n")
    a.once()
    a.start()
    b.start()
    w.wait_converged(timeout=opts.timeout)
    # One change first, by whatever way it comes, so that both push channels are surely up.
    a.write("/延迟/warm-up.txt", b"warm-up\n")
    w.wait_converged(timeout=opts.timeout)
    procs = Processes(w.service, a, b)
    failed = False

    if "edit" in opts.cases:
        cpu0 = procs.cpu()
        lat = edit_latency(procs, a, b, opts.edits, opts.timeout)
        out("edit latency median: %.2f s" % statistics.median(lat))
        out("(%d edits: %.2f - %.2f s, goal median <= %.1f s; CPU s: %s)" %
            (len(lat), min(lat), max(lat), EDIT_GOAL, fmt_cpu(cpu0, procs.cpu())))

    for key, name, count, size in sets:
        try:
            r = file_set(procs, work, a, b, key, name, count, size, opts.timeout, opts.perf)
        except Failure as e:
            out("%s / rsync: failed (%s)" % (name, str(e).splitlines()[0]))
            progress(str(e))
            failed = True
            break
        out("%s / rsync: %.2f" % (name, r["secs"] / r["rsync"]))
        out("(%s: sync %.2f s, first file in B after %.2f s; rsync %.2f s, CPU %.2f s; goal <= %g; CPU s: %s; "
            "peak RSS MiB: %s)" % (name, r["secs"], r["first"], r["rsync"], r["rsync_cpu"], GOALS[key], r["cpu"],
                                   r["rss"]))
        out("(%s: busiest threads, CPU s: %s)" % (name, r["threads"]))

    if "scale" in opts.cases and not failed:
        failed = scale(procs, work, a, b, SCALE_QUICK if opts.quick else SCALE, opts, out)
    a.stop()
    b.stop()
    return failed


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="smaller sets: 1,000 x 4 KiB, 100 x 1 MiB, 64 MiB")
    ap.add_argument("--edits", type=int, default=12, help="edits for the latency median (at least 10; default 12)")
    ap.add_argument("--cases", default=",".join(CASES),
                    help="comma-separated subset of %s (default all)" % ",".join(CASES))
    ap.add_argument("--timeout", type=int, default=1800, help="bound in seconds for each wait (default 1800)")
    ap.add_argument("--work-dir", default=None, help="where the work folder goes (default $TMPDIR or /tmp)")
    ap.add_argument("--perf", metavar="DIR", default=None,
                    help="record each set's timed part with perf into DIR (one file a process; the "
                         "figures of such a run are not comparable)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder (clients' logs) after a good run")
    opts = ap.parse_args()
    opts.cases = set(c.strip() for c in opts.cases.split(",") if c.strip())
    bad = opts.cases - set(CASES)
    if bad or not opts.cases:
        ap.error("--cases takes %s; not %s" % (", ".join(CASES), ", ".join(sorted(bad)))
                 if bad else "--cases is empty")
    if opts.edits < 10:
        ap.error("--edits must be at least 10 (the median of fewer says little)")
    for tool in ("vorlen-server", "vlcid", "vorlen-sync"):
        if not os.access(bin_path(tool), os.X_OK):
            print("e2e bench: %s is not built (%s)" % (tool, bin_path(tool)), file=sys.stderr)
            return 2
    if opts.perf and not shutil.which("perf"):
        print("e2e bench: --perf needs perf (linux-perf)", file=sys.stderr)
        return 2
    if opts.perf:
        opts.perf = os.path.abspath(opts.perf)
    if not shutil.which("rsync"):
        print("e2e bench: rsync is not installed (scripts/bootstrap installs it)", file=sys.stderr)
        return 2

    # Every set lives in A's folder, B's folder and the service's chunks at once, the one being
    # measured also in rsync's copy; a quarter more for the clients' stores and caches.
    sets = [s for s in (QUICK if opts.quick else FULL) if s[0] in opts.cases]
    if "scale" in opts.cases:
        # A small file takes a whole block on disk.
        sets += [("scale", "", n, 4 * KIB) for n in (SCALE_QUICK if opts.quick else SCALE)]
    total = sum(count * size for _, _, count, size in sets)
    largest = max([count * size for _, _, count, size in sets], default=0)
    need = int((3 * total + largest) * 1.25) + GIB // 4
    parent = opts.work_dir or tempfile.gettempdir()
    free = shutil.disk_usage(parent).free
    if free < need:
        print("e2e bench: %s has %.1f GiB free, the run needs about %.1f GiB (--quick needs less, --work-dir "
              "puts it elsewhere)" % (parent, free / GIB, need / GIB), file=sys.stderr)
        return 2

    work = tempfile.mkdtemp(prefix="vorlen-bench-e2e-", dir=parent)
    os.chmod(work, 0o700)

    def on_signal(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    def out(line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    out("(load before: %s)" % uptime())
    loaded = [os.getloadavg()[0]]
    ok = False
    try:
        ok = not run(opts, work, out)
    except Failure as e:
        out("e2e bench failed: %s" % str(e).splitlines()[0])
        progress(str(e))
    finally:
        e2e_driver.stop_all()
        out("(load after: %s)" % uptime())
        loaded.append(os.getloadavg()[0])
        if max(loaded) > 0.5 * (os.cpu_count() or 1):
            out("(the machine was busy with other work (load %.1f on %d cores): the figures are slower than on a "
                "quiet machine)" % (max(loaded), os.cpu_count() or 1))
        if ok and not opts.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            progress("work folder kept (clients' logs in A/vorlen.log, B/vorlen.log): %s" % work)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
