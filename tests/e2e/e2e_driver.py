"""Driver for the end-to-end scenarios: the reference service, vorlen-sync clients and the checker.

Every process started here is registered and stopped by stop_all(), which the runner calls on
success, failure, time-out and on SIGTERM/SIGINT; children also get SIGKILL from the kernel when the
runner dies (PR_SET_PDEATHSIG), so nothing outlives a killed run. All traffic stays on 127.0.0.1:
the service listens there only, and the clients get no proxy settings.
"""

import collections
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("VORLEN_BIN_DIR") or os.path.join(ROOT, "build", "bin")

# Names the client never syncs (the sync folder's own markers, and names it cannot carry).
IGNORED_NAMES = {".vorlen", ".vorlen.cache", ".localized", "Icon\r", ".DS_Store", ".uid"}
IGNORED_CHARS = set(":*|\\")
CONFLICT_MARK = "(冲突的文件"
# What follows the mark: the local time, "yyyyMMdd-HHmmss", and the closing parenthesis.
CONFLICT_TAIL_BYTES = len("20150301-123005)")
NAME_MAX = 255  # bytes of one name, as the local file system allows
EMPTY_CID = "f" * 40


class Failure(Exception):
    """A scenario's expectation did not hold; the message says which and why."""


def log(msg):
    sys.stdout.write("[%s] %s\n" % (time.strftime("%H:%M:%S"), msg))
    sys.stdout.flush()


def bin_path(name):
    return os.path.join(BIN, name)


# ---------------------------------------------------------------------------------------------
# Processes

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1
_procs = []


def _die_with_parent():
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _clean_env(extra):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost"
    env.update(extra)
    return env


def spawn(args, env=None, stdout=None, stderr=None, held_signals=()):
    """held_signals start blocked in the program: one sent at once is pending when it starts."""
    def prepare():
        _die_with_parent()
        if held_signals:
            signal.pthread_sigmask(signal.SIG_BLOCK, held_signals)

    p = subprocess.Popen(args, env=env, stdout=stdout, stderr=stderr, stdin=subprocess.DEVNULL,
                         preexec_fn=prepare)
    _procs.append(p)
    return p


def stop_all():
    """Stops every process this run started: SIGTERM, a short grace, then SIGKILL."""
    live = [p for p in _procs if p.poll() is None]
    for p in live:
        try:
            p.send_signal(signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 10
    for p in live:
        try:
            p.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    _procs.clear()


def wait_for(pred, timeout, what, interval=0.1):
    """Polls pred() until it returns a true value (returned) or the bound passes (Failure)."""
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure("timed out after %g s waiting for %s" % (timeout, what))
        time.sleep(interval)


def read_tail(path, lines=40):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 64 * 1024))
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return ""
    return "\n".join(text.splitlines()[-lines:])


# ---------------------------------------------------------------------------------------------
# Content ids

_cid_cache = {}


def content_ids(paths):
    """Content id of each file (absolute paths), as the client's indexer computes it (vlcid).
    Cached by inode, size, modification and change time (an edit that sets the modification time
    back still moves the change time), so repeated snapshots of a large folder are cheap."""
    result, todo = {}, []
    for p in paths:
        try:
            st = os.lstat(p)
        except FileNotFoundError:
            continue  # moved or deleted by a client since the walk; the next snapshot sees it
        key = (p, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
        if key in _cid_cache:
            result[p] = _cid_cache[key]
        else:
            todo.append((p, key))
    for i in range(0, len(todo), 400):
        batch = todo[i:i + 400]
        out = subprocess.run([bin_path("vlcid"), "--"] + [p for p, _ in batch], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        found = {}
        for line in out.stdout.decode("utf-8", "surrogateescape").splitlines():
            parts = line.split("  ", 3)
            if len(parts) == 4:
                found[parts[3]] = parts[0]
        for p, key in batch:
            if p in found:
                _cid_cache[key] = found[p]
                result[p] = found[p]
            # A file that vanished while being read is left out; the next snapshot sees the truth.
    return result


def content_id_of_bytes(data, scratch):
    with open(scratch, "wb") as f:
        f.write(data)
    return content_ids([scratch])[scratch]


# ---------------------------------------------------------------------------------------------
# The reference service


class Service:
    def __init__(self, work):
        self.dir = os.path.join(work, "service")
        os.makedirs(self.dir, mode=0o700)
        self.data = os.path.join(self.dir, "data")
        self.deployment = os.path.join(self.dir, "deployment.json")
        self.port = 0
        self.proc = None
        self.starts = 0
        self.cli("init")
        # Sign-ins are part of every run; the default key stretching would dominate the suite.
        self.cli("set", "passwordIterations", "1000")

    def cli(self, *args):
        # The running service may hold the database's write lock for a moment: a read beside it
        # tries again, a bounded number of times.
        for attempt in range(20):
            out = subprocess.run([bin_path("vorlen-server"), "admin", "--data", self.data] + list(args),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if out.returncode == 0 or b"database is locked" not in out.stderr:
                break
            time.sleep(0.1)
        if out.returncode != 0:
            raise Failure("admin %s failed (%d): %s" % (" ".join(args), out.returncode,
                                                        out.stderr.decode("utf-8", "replace").strip()))
        return out.stdout.decode("utf-8", "replace")

    def admin(self, *args):
        """An admin command: through the admin API while the service runs (so push channels hear
        of it at once), else on the data folder."""
        if not self.running():
            return self.cli(*args)
        with open(os.path.join(self.data, "admin-token")) as f:
            token = f.read().strip()
        req = urllib.request.Request("http://127.0.0.1:%d/admin/run" % self.port,
                                     data=json.dumps({"args": list(args)}).encode(),
                                     headers={"Authorization": "Bearer " + token,
                                              "Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=60) as r:
            reply = json.loads(r.read().decode("utf-8"))
        if not reply.get("ok"):
            raise Failure("admin %s refused: %s" % (" ".join(args), reply.get("error")))
        return reply.get("output") or ""

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def start(self):
        """Starts the service (on a free port the first time, on the same port afterwards, so the
        clients' deployment stays valid) and returns once it listens."""
        self.starts += 1
        out = os.path.join(self.dir, "stdout.%d" % self.starts)
        err = os.path.join(self.dir, "stderr.%d" % self.starts)
        with open(out, "wb") as o, open(err, "wb") as e:
            self.proc = spawn([bin_path("vorlen-server"), "--data", self.data, "--listen",
                               "127.0.0.1:%d" % self.port, "--deployment-out", self.deployment],
                              env=_clean_env({}), stdout=o, stderr=e)

        def listening():
            if self.proc.poll() is not None:
                raise Failure("the service did not start (exit %d): %s" % (self.proc.returncode, read_tail(err, 5)))
            with open(out, "rb") as f:
                first = f.readline()
            return first.endswith(b"\n") and first.strip()

        port = int(wait_for(listening, 60, "the service to listen"))
        if self.port and port != self.port:
            raise Failure("the service came back on port %d, not %d" % (port, self.port))
        self.port = port
        log("service listening on 127.0.0.1:%d" % port)

    def stop(self):
        if not self.running():
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure("the service did not stop within 30 s of SIGTERM")
        log("service stopped")

    def add_user(self, name):
        pw = os.path.join(self.dir, name + ".password")
        with open(os.open(pw, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write("pw-%s-%s\n" % (name, os.urandom(6).hex()))
        self.admin("add-user", name, "--password-file", pw)
        return pw

    def tree_lines(self, user):
        """The user's live items as (nsid, path, kind, content id) in the service's order."""
        lines = []
        for line in self.cli("tree", user).splitlines():
            parts = line.split("\t")
            if len(parts) != 5:
                raise Failure("unreadable tree line: %r" % line)
            lines.append(tuple(parts[:4]))
        return lines

    def tree(self, user):
        """The user's live items as {path: ("D", None) | ("F", content id)}, parents included."""
        items = {}
        for _, path, kind, cid in self.tree_lines(user):
            items[path] = ("D", None) if kind == "D" else ("F", cid)
        for path in list(items):
            parent = os.path.dirname(path)
            while parent not in ("/", ""):
                items.setdefault(parent, ("D", None))
                parent = os.path.dirname(parent)
        items.pop("/", None)
        return items

    def chunk_files(self):
        found = set()
        for dirpath, _, files in os.walk(os.path.join(self.data, "chunks")):
            found.update(os.path.join(dirpath, f) for f in files)
        return found


# ---------------------------------------------------------------------------------------------
# Clients


def snapshot(folder, excluded=()):
    """The client's folder as {path: ("D", None) | ("F", content id)}, without what it never syncs."""
    items, files = {}, []
    for dirpath, dirnames, filenames in os.walk(folder):
        rel_dir = "/" + os.path.relpath(dirpath, folder) if dirpath != folder else ""
        keep = []
        for name in sorted(dirnames):
            full = os.path.join(dirpath, name)
            rel = rel_dir + "/" + name
            if _ignored(name) or os.path.islink(full) or _under(rel, excluded):
                continue
            keep.append(name)
            items[rel] = ("D", None)
        dirnames[:] = keep
        for name in filenames:
            full = os.path.join(dirpath, name)
            rel = rel_dir + "/" + name
            if _ignored(name) or os.path.islink(full) or _under(rel, excluded):
                continue
            files.append((rel, full))
    cids = content_ids([full for _, full in files])
    for rel, full in files:
        if full in cids:
            items[rel] = ("F", cids[full])
    return items


def _ignored(name):
    return name in IGNORED_NAMES or any(c in IGNORED_CHARS for c in name)


def _under(path, roots):
    return any(path == r or path.startswith(r + "/") for r in roots)


def diff(a, b, a_name, b_name, limit=12):
    lines = []
    for path in sorted(set(a) | set(b)):
        if a.get(path) != b.get(path):
            lines.append("  %s: %s=%s %s=%s" % (path, a_name, _fmt(a.get(path)), b_name, _fmt(b.get(path))))
    more = len(lines) - limit
    return "\n".join(lines[:limit] + (["  ... %d more" % more] if more > 0 else []))


def _fmt(item):
    if item is None:
        return "absent"
    return "folder" if item[0] == "D" else item[1][:12]


class Client:
    def __init__(self, world, name, user):
        self.world, self.name, self.user = world, name, user
        self.home = os.path.join(world.work, name)
        self.folder = os.path.join(self.home, "Vorlen")
        self.log_file = os.path.join(self.home, "vorlen.log")
        self.password_file = world.passwords[user]
        self.excluded = set()
        self.proc = None
        self.out = None
        self.long_running = False
        self.runs = 0
        self.xdg = {}
        os.makedirs(self.home, mode=0o700)
        for var, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"),
                         ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "runtime")):
            path = os.path.join(self.home, sub)
            os.makedirs(path, mode=0o700)
            self.xdg[var] = path
        self.tmp = os.path.join(self.home, "tmp")
        os.makedirs(self.tmp, mode=0o700)

    # -- running ------------------------------------------------------------------------------

    def env(self):
        extra = dict(self.xdg)
        extra["HOME"] = self.home
        extra["TMPDIR"] = self.tmp
        extra["VORLEN_LOG"] = self.log_file
        return _clean_env(extra)

    def argv(self, once, timeout=None, password=True, extra=()):
        args = [bin_path("vorlen-sync"), "--deployment", self.world.service.deployment, "--user", self.user,
                "--folder", self.folder]
        if password:
            args += ["--password-file", self.password_file]
        if once:
            args += ["--once", "--timeout", str(int(timeout))]
        return args + list(extra)

    def _out(self, kind):
        self.runs += 1
        return os.path.join(self.home, "%s.%d.out" % (kind, self.runs))

    def once(self, timeout=90, expect_ok=True, password=True, extra=()):
        """One `--once` run; returns (exit status, output). A run expected to succeed that does not
        is a Failure carrying its output and the end of its log."""
        out = self._out("once")
        with open(out, "wb") as o:
            p = spawn(self.argv(True, timeout, password, extra), env=self.env(), stdout=o, stderr=subprocess.STDOUT)
            try:
                rc = p.wait(timeout=timeout + 20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                raise Failure("%s: vorlen-sync --once --timeout %d still ran %d s later\n%s" %
                              (self.name, timeout, timeout + 20, self.report(out)))
        text = read_tail(out, 200)
        if expect_ok and rc != 0:
            raise Failure("%s: vorlen-sync --once exited %d\n%s" % (self.name, rc, self.report(out)))
        log("%s: --once exited %d" % (self.name, rc))
        return rc, text

    def start(self, extra=(), held_signals=()):
        self.out = self._out("run")
        with open(self.out, "wb") as o:
            self.proc = spawn(self.argv(False, extra=extra), env=self.env(), stdout=o, stderr=subprocess.STDOUT,
                              held_signals=held_signals)
        self.long_running = True
        log("%s: started (pid %d)" % (self.name, self.proc.pid))

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """SIGTERM, as a user's shutdown does; the client must end on its own."""
        if not self.alive():
            raise Failure("%s: the client had already exited (%s)\n%s" %
                          (self.name, self.proc and self.proc.returncode, self.report(self.out)))
        self.long_running = False
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure("%s: did not stop within 30 s of SIGTERM\n%s" % (self.name, self.report(self.out)))
        log("%s: stopped (exit %d)" % (self.name, self.proc.returncode))

    def kill(self):
        self.long_running = False
        self.proc.kill()
        self.proc.wait()
        log("%s: killed with SIGKILL" % self.name)

    def report(self, out=None):
        parts = []
        if out:
            parts.append("--- %s output ---\n%s" % (self.name, read_tail(out, 30)))
        parts.append("--- %s log (%s) ---\n%s" % (self.name, self.log_file, read_tail(self.log_file, 40)))
        return "\n".join(parts)

    # -- the folder ---------------------------------------------------------------------------

    def abs(self, path):
        return os.path.join(self.folder, path.lstrip("/"))

    def state(self):
        return snapshot(self.folder, self.excluded) if os.path.isdir(self.folder) else {}

    def mkdir(self, path, concurrent=False):
        """Makes a folder (parents made); concurrent as for write()."""
        os.makedirs(self.abs(path), exist_ok=True)
        self.world.model_of(self.user).mkdir(path, concurrent)

    def write(self, path, data, concurrent=False):
        """Writes a file (parents made) and records its content as one that must survive. With
        concurrent=True this client has not yet seen the other clients' latest changes, which
        reached the server first (Model.write says what must come of it)."""
        full = self.abs(path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        tmp = os.path.join(self.home, ".write.tmp")
        with open(tmp, "wb") as f:
            f.write(data)
        cid = content_ids([tmp])[tmp]
        with open(full, "r+b" if os.path.exists(full) else "wb") as f:
            f.write(data)
            f.truncate()
        self.world.model_of(self.user).write(path, cid, concurrent)
        return cid

    def delete(self, path):
        full = self.abs(path)
        if os.path.isdir(full):
            shutil.rmtree(full)
        else:
            os.remove(full)
        self.world.model_of(self.user).delete(path)

    def move(self, src, dst, seen_as_move=True):
        """Renames (over an existing file too). seen_as_move=False: the other clients cannot tell
        it from a deletion and new items (the moved contents change as well)."""
        os.makedirs(os.path.dirname(self.abs(dst)), exist_ok=True)
        os.rename(self.abs(src), self.abs(dst))
        self.world.model_of(self.user).move(src, dst, seen_as_move)


# ---------------------------------------------------------------------------------------------
# What the account must hold


class Model:
    """The items an account must hold at rest, from the operations the clients made: each file
    path with the set of contents written to it concurrently (all must survive: one at the path,
    the others as conflict copies beside it), and the items a client made concurrently where the
    server already held the other kind (they survive as a conflict copy beside it)."""

    def __init__(self):
        self.items = {}
        # path -> ("F", {content ids}) | ("D", {path below the folder: ("F", content id) | ("D", None)})
        self.kind_copies = {}
        # Renames the other clients see as moves: old path -> new path.
        self.moved = {}

    def _parents(self, path):
        parent = os.path.dirname(path)
        while parent not in ("/", ""):
            self.items[parent] = ("D", None)
            parent = os.path.dirname(parent)

    def _kind_clash(self, path, kind):
        """The path where an item of this kind at path would meet one of the other kind that the
        server holds: a file among path's parents, or path itself; None when there is none."""
        parent = os.path.dirname(path)
        clash = None
        while parent not in ("/", ""):
            if self.items.get(parent, ("D",))[0] == "F" or self.kind_copies.get(parent, ("F",))[0] == "D":
                clash = parent
            parent = os.path.dirname(parent)
        if clash is None and self.items.get(path, (kind,))[0] != kind:
            clash = path
        return clash

    def _add_to_kind_copy(self, root, path, item):
        if root == path:
            if item[0] == "F":
                old = self.kind_copies.get(root)
                self.kind_copies[root] = ("F", (old[1] if old else set()) | item[1])
            else:
                self.kind_copies.setdefault(root, ("D", {}))
            return
        # Inside a folder's copy, as the tree shows items: ("F", content id) | ("D", None).
        sub = self.kind_copies.setdefault(root, ("D", {}))[1]
        rel = path[len(root):]
        parent = os.path.dirname(rel)
        while parent not in ("/", ""):
            sub[parent] = ("D", None)
            parent = os.path.dirname(parent)
        sub[rel] = ("F", next(iter(item[1]))) if item[0] == "F" else item

    def _follow_moves(self, path):
        """Where a change below a folder that another client moved lands: in the moved folder,
        while that still exists."""
        for src, dst in self.moved.items():
            if _under(path, [src]) and path not in self.items and self.items.get(dst, ("F",))[0] == "D":
                return dst + path[len(src):]
        return path

    def mkdir(self, path, concurrent=False):
        if concurrent:
            clash = self._kind_clash(path, "D")
            if clash is not None:
                self._add_to_kind_copy(clash, path, ("D", None))
                return
            path = self._follow_moves(path)
        self._parents(path)
        self.items[path] = ("D", None)

    def write(self, path, cid, concurrent):
        """concurrent: the writer had not seen the others' latest changes. Where the server holds
        the other kind, the written item becomes a conflict copy; below a folder moved by another
        client it follows the move; a file written concurrently with another content keeps both;
        below a folder another client deleted, the file and its parent folders come back."""
        if concurrent:
            clash = self._kind_clash(path, "F")
            if clash is not None:
                self._add_to_kind_copy(clash, path, ("F", {cid}))
                return
            moved = self._follow_moves(path)
            if moved != path:
                self.write(moved, cid, False)
                return
        self._parents(path)
        old = self.items.get(path)
        if concurrent and old and old[0] == "F":
            self.items[path] = ("F", old[1] | {cid})
        else:
            self.items[path] = ("F", {cid})

    def delete(self, path):
        for p in [p for p in self.items if _under(p, [path])]:
            del self.items[p]

    def move(self, src, dst, seen_as_move=True):
        self._parents(dst)
        for p in [p for p in self.items if _under(p, [src])]:
            self.items[dst + p[len(src):]] = self.items.pop(p)
        if seen_as_move:
            self.moved[src] = dst

    def check(self, tree, where):
        """Every expected item is in tree; every other item of tree is a conflict copy of an
        expected file carrying one of its other contents, or a conflict copy of an item of the
        other kind; no written content is missing."""
        problems, copies = [], {}
        for path, (kind, cids) in self.items.items():
            got = tree.get(path)
            if got is None or got[0] != kind:
                problems.append("  %s: expected %s, %s has %s" % (path, "folder" if kind == "D" else "file", where,
                                                                 _fmt(got)))
                continue
            if kind == "F":
                if got[1] not in cids:
                    problems.append("  %s: content %s is none of the written %s" %
                                    (path, got[1][:12], sorted(c[:12] for c in cids)))
                for cid in cids - {got[1]}:
                    copies[(path, cid)] = None
        for path, (kind, what) in self.kind_copies.items():
            if kind == "F":
                for cid in what:
                    copies[(path, cid)] = None
        extras = {p: v for p, v in tree.items() if p not in self.items}
        for (path, cid) in copies:
            match = [p for p, v in extras.items() if v == ("F", cid) and conflict_copy_of(path, p, "F")]
            if match:
                del extras[match[0]]
            else:
                problems.append("  %s: content %s is lost (no conflict copy %s...)" %
                                (path, cid[:12], os.path.splitext(path)[0] + CONFLICT_MARK))
        for path, (kind, sub) in sorted(self.kind_copies.items()):
            if kind != "D":
                continue
            match = [p for p, v in extras.items() if v == ("D", None) and conflict_copy_of(path, p, "D")
                     and all(extras.get(p + rel) == item for rel, item in sub.items())]
            if not match:
                problems.append("  %s: the folder written there is lost (no conflict copy %s...) with %s" %
                                (path, path + CONFLICT_MARK, sorted(sub) or "nothing inside"))
                continue
            del extras[match[0]]
            for rel in sub:
                del extras[match[0] + rel]
        for p, v in sorted(extras.items()):
            problems.append("  %s: unexpected %s in %s" % (p, _fmt(v), where))
        if problems:
            raise Failure("%s differs from what the clients wrote:\n%s" % (where, "\n".join(problems[:20])))


def conflict_copy_of(path, candidate, kind):
    """Whether candidate is a conflict copy's name for path: beside it, a file's mark between its
    stem and its extension, a folder's at the end of its name. A name that would pass NAME_MAX
    bytes has its stem shortened by whole characters; marker and extension stay."""
    if os.path.dirname(candidate) != os.path.dirname(path):
        return False
    name, got = os.path.basename(path), os.path.basename(candidate)
    stem, ext = (name, "") if kind == "D" else os.path.splitext(name)
    if kind == "F" and got.startswith(stem + CONFLICT_MARK):
        # After the mark anything: the extension's dot is not settled for names without one.
        return _fits(got)
    m = re.fullmatch(r"(.*)%s[^/]*\)%s" % (re.escape(CONFLICT_MARK), re.escape(ext)), got, re.S)
    if not m:
        return False
    kept = m.group(1)
    if len((stem + CONFLICT_MARK + ext).encode("utf-8")) + CONFLICT_TAIL_BYTES <= NAME_MAX:
        return kept == stem
    return 0 < len(kept) < len(stem) and stem.startswith(kept) and _fits(got)


def _fits(name):
    try:
        return len(name.encode("utf-8")) <= NAME_MAX
    except UnicodeEncodeError:
        return False  # a split UTF-8 sequence (read back as surrogate escapes)


# ---------------------------------------------------------------------------------------------
# One scenario's world


class World:
    def __init__(self, work):
        self.work = work
        self.service = Service(work)
        self.passwords = {}
        self.models = {}
        self.clients = []
        # Mount paths of the shared folders each user sees: folders the client keeps although the
        # service's tree lists no item for them.
        self.mounts = collections.defaultdict(set)

    def model_of(self, user):
        return self.models.setdefault(user, Model())

    def user(self, name):
        self.passwords[name] = self.service.add_user(name)
        return name

    def client(self, name, user):
        c = Client(self, name, user)
        self.clients.append(c)
        return c

    def settle(self, clients=None, timeout=90):
        """--once runs in turn until every client has seen every other's changes: each once, then
        all but the last again."""
        clients = clients or self.clients
        for c in clients + clients[:-1]:
            c.once(timeout)

    def check(self, clients=None, model=True):
        """Every client's folder equals its account's server tree, and that tree holds what the
        clients wrote (nothing lost, no deletion undone)."""
        clients = clients or self.clients
        for user in sorted({c.user for c in clients}):
            tree = self.service.tree(user)
            for mount in self.mounts[user]:
                tree.setdefault(mount, ("D", None))
            for c in clients:
                if c.user != user:
                    continue
                mine = {p: v for p, v in tree.items() if not _under(p, c.excluded)}
                got = c.state()
                if got != mine:
                    raise Failure("%s's folder differs from %s's server tree:\n%s" %
                                  (c.name, user, diff(got, mine, c.name, "server")))
            if model and user in self.models:
                self.models[user].check(tree, "%s's server tree" % user)
        log("checked: %s equal to the server" % ", ".join(c.name for c in clients))

    def wait_converged(self, clients=None, timeout=120, model=True):
        """Waits, for long-running clients, until check() holds."""
        last = [None]

        def ok():
            for c in clients or self.clients:
                if c.long_running and not c.alive():
                    raise Failure("%s exited (%d) while it should keep syncing\n%s" %
                                  (c.name, c.proc.returncode, c.report(c.out)))
            try:
                self.check(clients, model)
                return True
            except Failure as e:
                last[0] = e
                return False

        try:
            wait_for(ok, timeout, "the folders to converge", interval=0.25)
        except Failure as e:
            raise Failure("%s; last difference:\n%s\n%s" % (e, last[0], "\n".join(
                c.report(c.out) for c in clients or self.clients)))
