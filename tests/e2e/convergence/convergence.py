#!/usr/bin/env python3
"""Randomized convergence tester: two or three vorlen-sync clients on one account against the
reference service, driven by seeded random operations, sync steps and injected faults.

usage: convergence.py --seed N [--clients 2|3] [--ops N] [--without KIND]... [--large]
       convergence.py --seeds A-B [...]                  (one run per seed, in turn)
       convergence.py --minutes M --out DIR [...]        (random seeds until the time is up)
       convergence.py --replay FILE [--shrink] [--replays 5]
       convergence.py --kinds                            (the operation kinds)

A run brings the clients to rest after every round of operations (faults stopped, then --once
runs until every client has been quiet for three consecutive checks, within a fixed bound) and
checks there: every folder equals the server tree; every version a client wrote is on the server
(in place or as a conflict copy) unless a client that held it overwrote or deleted it later; a
new conflict copy stands only where two clients changed the content of that name since the last
rest; nothing was written outside a client's Vorlen folder and its data, cache, state and runtime
folders; no item waits (the last --once of each client exited 0); every file has the mode the
user's umask gives, and the cache of deleted files is empty.

A failing run prints its operation list as JSON (kept under --out too); --replay runs such a list
without the generator, and --shrink looks for a shorter list that still fails the same check in
at least one of --replays replays. Exit status: 0 passed, 1 a violation, 77 skipped (no build).
"""

import argparse
import json
import os
import random
import shutil
import signal
import stat
import sys
import tempfile
import time
import traceback
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import e2e_driver  # noqa: E402
from e2e_driver import CONFLICT_MARK, Failure, World, bin_path, log  # noqa: E402

SKIP = 77
NAMES = ["A", "B", "C"]
MIB = 1024 * 1024

# Operation kinds with their weights in a generated run. Sync steps and faults are kinds too, so
# that a budget can leave one out by name.
WEIGHTS = {
    "create": 10, "edit": 6, "save_tmp": 5, "same_second": 3, "keep_mtime": 3,
    "rename": 5, "move": 3, "rename_over": 4, "rename_dir": 3, "move_dir": 2, "delete": 4, "delete_dir": 2, "mkdir": 3,
    "kind_change": 2, "hardlink": 2, "case_name": 2, "nfd_name": 2, "long_name": 2,
    "once": 14, "start": 3, "stop": 2, "stop_at_start": 1, "kill": 1, "pause": 3,
    "fault_drop": 1, "fault_500": 1, "fault_lose": 2, "fault_push": 1, "kill_mid_upload": 1,
    "in_flight": 3,
}
SYNC_KINDS = {"once", "start", "stop", "stop_at_start", "pause"}
DIRS = ["", "/d1", "/d2", "/文档", "/d1/sub"]
FILES = ["a.txt", "b.txt", "1.txt", "2.txt", "3.txt", "报告.md", "Note.txt", "noext"]
SIZES = [80, 80, 80, 200, 3000]
# --large: some writes are of these sizes instead, so that indexing, sending and committing a file
# take long enough for the other clients' changes to land while they run.
LARGE_SIZES = [5 * MIB, 12 * MIB]
LARGE_SHARE = 0.15
LARGE_KINDS = ("create", "edit", "save_tmp", "keep_mtime")
# Two names of exactly 255 bytes (84 three-byte characters and three ASCII bytes).
LONG_NAMES = ["长" * 84 + "a.t", "长" * 84 + "b.t"]
MAX_REST_ROUNDS = 4    # rounds of running clients then --once of each
ONCE_TIMEOUT = 30      # a --once here takes 2-3 s; one that cannot finish exits 6 after this
REST_WAIT = 45         # seconds one round's running clients get to fall quiet
QUIET_CHECKS = 3
DEFERRED = 5           # --once: deletions held for the user's confirmation


class Violation(Failure):
    """A check failed; kind names the check, so that shrinking keeps the same fault."""

    def __init__(self, kind, msg):
        Failure.__init__(self, "[%s] %s" % (kind, msg))
        self.kind = kind


class OutOfTime(Exception):
    pass


def content(op, size=None):
    """The bytes an operation writes: unique per operation, of the size it asks for."""
    size = op.get("size", 80) if size is None else size
    head = ("#%d %s %s\n" % (op["n"], NAMES[op["c"]], op["op"])).encode()
    body = head + random.Random(op["n"]).randbytes(max(0, size - len(head)))
    return body[:max(size, len(head))]


def _would_overflow(name):
    """Whether a conflict copy of name needs its stem shortened to fit in 255 bytes (the marker
    with its date and time takes 32 bytes)."""
    return len(name.encode("utf-8")) + 32 > 255


def stem_key(path):
    """The name a conflict copy is made for, without folder: NAME(冲突的文件…).EXT -> NAME.EXT. A
    copy of a copy is made for the first copy: the last marker goes."""
    name = os.path.basename(path)
    if CONFLICT_MARK in name:
        stem, rest = name.rsplit(CONFLICT_MARK, 1)
        ext = rest[rest.rfind(")") + 1:] if ")" in rest else ""
        return stem + ext
    return name


# ---------------------------------------------------------------------------------------------
# One run: executes operations on real clients and checks at rest


class Run:
    def __init__(self, work, nclients):
        self.work = work
        self.world = World(work)
        self.world.user("alice")
        self.world.service.start()
        self.clients = [self.world.client(NAMES[i], "alice") for i in range(nclients)]
        self.scratch = os.path.join(work, "scratch")
        os.makedirs(self.scratch)
        self.versions = {}    # content id -> (operation index, client name, path)
        self.dead = set()     # content ids replaced or removed by a client that held them
        self.changed = {}     # name -> clients that changed that name's content since the last rest
        self.below = {}       # folder name -> clients that changed something inside such a folder
        self.rest_tree = {}
        self.last_rc = {}
        self.index = 0
        self.history = []     # (index, operation) of every operation run
        self.started = {}     # client name -> when it was last started

    # -- helpers ------------------------------------------------------------------------------

    def admin(self, *args):
        self.world.service.admin(*args)

    def held(self, c, path):
        """Content ids client c holds at path or below it (what it overwrites or deletes)."""
        full = c.abs(path)
        if os.path.isdir(full) and not os.path.islink(full):
            files = [os.path.join(d, f) for d, _, fs in os.walk(full) for f in fs]
        elif os.path.isfile(full):
            # An edit in place changes every hard link of the file too.
            files = [full] + [c.abs(p) for p in self.links(c, path)]
        else:
            return set()
        return set(e2e_driver.content_ids(files).values())

    def links(self, c, path):
        """The other paths of c's folder that are hard links of the file at path."""
        ino, found = os.lstat(c.abs(path)).st_ino, []
        for d, _, fs in os.walk(c.folder):
            for f in fs:
                p = os.path.join(d, f)
                try:
                    if os.lstat(p).st_ino == ino and p != c.abs(path):
                        found.append("/" + os.path.relpath(p, c.folder))
                except OSError:
                    pass
        return found

    def record(self, c, path, data):
        cid = e2e_driver.content_id_of_bytes(data, os.path.join(self.scratch, "cid"))
        self.versions[cid] = (self.index, c.name, path)
        self.touch(c, path, in_place=True)
        return cid

    def touch(self, c, path, in_place=False):
        for p in [path] + (self.links(c, path) if in_place and os.path.isfile(c.abs(path)) else []):
            self.changed.setdefault(os.path.basename(p), set()).add(c.name)
            for folder in os.path.dirname(p).split("/"):
                if folder:
                    self.below.setdefault(folder, set()).add(c.name)

    def kill_versions(self, c, path):
        self.dead |= self.held(c, path)

    # -- operations ---------------------------------------------------------------------------

    def apply(self, op):
        """Runs one operation; one whose precondition no longer holds (a replay after shrinking,
        or a running client moved the item) is skipped."""
        kind = op["op"]
        if kind == "rest":
            self.rest()
            return True
        c = self.clients[op["c"]] if "c" in op and op["c"] < len(self.clients) else None
        self.history.append((self.index, op))
        try:
            done = getattr(self, "op_" + kind)(c, op)
        except (FileNotFoundError, FileExistsError, NotADirectoryError, IsADirectoryError, OSError) as e:
            log("op %d %s skipped: %s" % (self.index, kind, e))
            done = False
        self.index += 1
        return done

    def _write(self, full, data, in_place):
        if in_place:
            with open(full, "r+b") as f:
                f.write(data)
                f.truncate()
        else:
            with open(full, "xb") as f:
                f.write(data)

    def _parent_ok(self, c, path):
        parent = os.path.dirname(c.abs(path))
        if not os.path.exists(parent):
            os.makedirs(parent)
        return os.path.isdir(parent)

    def op_create(self, c, op):
        if os.path.lexists(c.abs(op["path"])) or not self._parent_ok(c, op["path"]):
            return False
        data = content(op)
        self._write(c.abs(op["path"]), data, False)
        self.record(c, op["path"], data)
        return True

    op_case_name = op_create
    op_nfd_name = op_create
    op_long_name = op_create

    def op_edit(self, c, op):
        full = c.abs(op["path"])
        if not os.path.isfile(full):
            return False
        self.kill_versions(c, op["path"])
        data = content(op)
        self._write(full, data, True)
        self.record(c, op["path"], data)
        return True

    def op_save_tmp(self, c, op):
        full = c.abs(op["path"])
        if os.path.isdir(full) or not self._parent_ok(c, op["path"]):
            return False
        tmp = os.path.join(os.path.dirname(full), op["tmp"])
        if os.path.lexists(tmp):
            return False
        data = content(op)
        self._write(tmp, data, False)
        self.kill_versions(c, op["path"])
        os.rename(tmp, full)
        self.record(c, op["path"], data)
        return True

    def op_same_second(self, c, op):
        """Two edits of one size back to back: the second lands within the first's second."""
        full = c.abs(op["path"])
        if not os.path.isfile(full):
            return False
        size = os.path.getsize(full)
        self.kill_versions(c, op["path"])
        for n in (op["n"], op["n"] + 1):
            data = content(dict(op, n=n), size)
            self._write(full, data, True)
            cid = self.record(c, op["path"], data)
        self.dead |= {v for v, (i, _, _) in self.versions.items() if i == self.index and v != cid}
        return True

    def op_keep_mtime(self, c, op):
        """An edit of the same size whose modification time is set back to the old one."""
        full = c.abs(op["path"])
        if not os.path.isfile(full):
            return False
        st = os.stat(full)
        self.kill_versions(c, op["path"])
        data = content(op, st.st_size)
        self._write(full, data, True)
        os.utime(full, ns=(st.st_atime_ns, st.st_mtime_ns))
        self.record(c, op["path"], data)
        return True

    def op_rename(self, c, op):
        src, dst = c.abs(op["src"]), c.abs(op["dst"])
        if not os.path.isfile(src) or os.path.isdir(dst) or not self._parent_ok(c, op["dst"]):
            return False
        self.kill_versions(c, op["dst"])
        os.rename(src, dst)
        self.touch(c, op["dst"])
        return True

    op_move = op_rename
    op_rename_over = op_rename

    def op_rename_dir(self, c, op):
        src, dst = c.abs(op["src"]), c.abs(op["dst"])
        if not os.path.isdir(src) or os.path.lexists(dst) or (op["dst"] + "/").startswith(op["src"] + "/"):
            return False
        if not self._parent_ok(c, op["dst"]):
            return False
        os.rename(src, dst)
        # The folder's items are new at its new place: work inside the folders that now hold it,
        # and each item a change of its new path (another client may put an item there too).
        self.touch(c, op["dst"])
        for d, dn, fs in os.walk(dst):
            for name in dn + fs:
                self.touch(c, "/" + os.path.relpath(os.path.join(d, name), c.folder))
        return True

    op_move_dir = op_rename_dir

    def op_delete(self, c, op):
        full = c.abs(op["path"])
        if not os.path.lexists(full):
            return False
        self.kill_versions(c, op["path"])
        if os.path.isdir(full) and not os.path.islink(full):
            shutil.rmtree(full)
        else:
            os.remove(full)
        return True

    op_delete_dir = op_delete

    def op_mkdir(self, c, op):
        full = c.abs(op["path"])
        if os.path.lexists(full) or not self._parent_ok(c, op["path"]):
            return False
        os.mkdir(full)
        self.touch(c, op["path"])
        return True

    def op_kind_change(self, c, op):
        """The item at path becomes the other kind: a file a folder (with a file in it), a folder
        a file."""
        full = c.abs(op["path"])
        if os.path.isdir(full):
            self.kill_versions(c, op["path"])
            shutil.rmtree(full)
            data = content(op)
            self._write(full, data, False)
            self.record(c, op["path"], data)
        elif os.path.isfile(full):
            self.kill_versions(c, op["path"])
            os.remove(full)
            os.mkdir(full)
            self.touch(c, op["path"])
            data = content(op)
            self._write(os.path.join(full, "inner.txt"), data, False)
            self.record(c, op["path"] + "/inner.txt", data)
        else:
            return False
        return True

    def op_hardlink(self, c, op):
        src, dst = c.abs(op["src"]), c.abs(op["dst"])
        if not os.path.isfile(src) or os.path.lexists(dst) or not self._parent_ok(c, op["dst"]):
            return False
        os.link(src, dst)
        self.touch(c, op["dst"])
        return True

    def op_once(self, c, op):
        if c.alive():
            return False
        rc, _ = c.once(timeout=ONCE_TIMEOUT, expect_ok=False)
        self.last_rc[c.name] = rc
        return True

    def op_start(self, c, op):
        if c.alive():
            return False
        c.start()
        self.started[c.name] = time.monotonic()
        return True

    def _check_alive(self, c):
        if c.proc is not None and c.long_running and not c.alive():
            raise Violation("crash", "%s exited (%d) while it should keep syncing\n%s" %
                            (c.name, c.proc.returncode, c.report(c.out)))

    def op_stop(self, c, op):
        """SIGTERM to a running client that has had half a second to start (stop_at_start sends
        it at once)."""
        self._check_alive(c)
        if not c.alive():
            return False
        time.sleep(max(0.0, self.started.get(c.name, 0) + 0.5 - time.monotonic()))
        c.stop()
        if c.proc.returncode != 0:
            raise Violation("crash", "%s exited %d on SIGTERM\n%s" % (c.name, c.proc.returncode, c.report(c.out)))
        return True

    def op_stop_at_start(self, c, op):
        """SIGTERM at the earliest moment a program can take it: the client starts with it held
        back (as the loader's time before any code of the client runs) and it is sent at once, so
        it is pending from the client's first instruction. Delivered during the loader's own
        time it would kill any program."""
        if c.alive():
            return False
        c.start(held_signals=(signal.SIGTERM,))
        c.stop()
        if c.proc.returncode != 0:
            raise Violation("crash", "%s exited %d on a SIGTERM right after its start\n%s" %
                            (c.name, c.proc.returncode, c.report(c.out)))
        return True

    def op_kill(self, c, op):
        self._check_alive(c)
        if not c.alive():
            return False
        c.kill()
        return True

    def op_pause(self, c, op):
        for x in self.clients:
            self._check_alive(x)
        time.sleep(op["ms"] / 1000.0)
        return True

    def op_fault_drop(self, c, op):
        self.admin("fault", "*", op["prefix"], "drop", "0", str(op["count"]))
        return True

    def op_fault_500(self, c, op):
        self.admin("fault", "*", op["prefix"], "status", "500", str(op["count"]))
        return True

    def op_fault_lose(self, c, op):
        # The next commit is applied, but its reply never reaches the client.
        self.admin("fault", "POST", "/", "lose", "7", str(op["count"]))
        return True

    def op_fault_push(self, c, op):
        # Push polls whose reply (with the keys it took) is lost.
        self.admin("fault", "GET", "/buildconnection.do", "lose", "0", str(op["count"]))
        return True

    def op_in_flight(self, c, op):
        """A file written while its client runs and changed again (edited, saved through a
        temporary file, renamed or deleted) once the service has applied its commit but before
        the client has the reply. Another running client may write at that moment, so that this
        client's feed brings its own commit back before the reply does."""
        full = c.abs(op["path"])
        if os.path.isdir(full) or not self._parent_ok(c, op["path"]):
            return False
        if not c.alive():
            self.op_start(c, {})
        self.admin("fault", "POST", "/", "late", str(op["ms"]), "1")
        data = content(op)
        if os.path.isfile(full):
            self.kill_versions(c, op["path"])
            self._write(full, data, True)
        else:
            self._write(full, data, False)
        cid = self.record(c, op["path"], data)
        deadline = time.monotonic() + 20
        while self.world.service.tree("alice").get(op["path"]) != ("F", cid):
            self._check_alive(c)
            if time.monotonic() > deadline:
                log("op %d in_flight: the commit of %s was not seen; changed anyway" % (self.index, op["path"]))
                break
            time.sleep(0.05)
        other = self.clients[op["other"]] if op.get("other", -1) >= 0 else None
        if other is not None and other is not c and other.alive() and not os.path.lexists(other.abs(op["other_path"])) \
                and self._parent_ok(other, op["other_path"]):
            data = content(dict(op, n=op["n"] + 1))
            self._write(other.abs(op["other_path"]), data, False)
            self.record(other, op["other_path"], data)
        then = op["then"]
        if not os.path.isfile(full):
            return True
        if then == "delete":
            self.kill_versions(c, op["path"])
            os.unlink(full)
        elif then == "rename":
            if op["dst"] == op["path"] or os.path.lexists(c.abs(op["dst"])) or not self._parent_ok(c, op["dst"]):
                return True
            os.rename(full, c.abs(op["dst"]))
            self.touch(c, op["dst"])
        else:
            # The new version may be large, so that it is still being sent when the reply comes.
            again = dict(op, n=op["n"] + 2, size=op.get("size2", op["size"]))
            self.op_save_tmp(c, again) if then == "save_tmp" else self.op_edit(c, again)
        return True

    def op_kill_mid_upload(self, c, op):
        """A large file written while its client runs; the client is killed once a chunk of it is
        stored, and started again later by the run's own steps."""
        if os.path.lexists(c.abs(op["path"])) or not self._parent_ok(c, op["path"]):
            return False
        self.admin("fault", "POST", "/rest/1.0/file/chunk", "delay", "1200", "3")
        before = self.world.service.chunk_files()
        if not c.alive():
            c.start()
        data = content(op)
        self._write(c.abs(op["path"]), data, False)
        self.record(c, op["path"], data)
        def first_chunk():
            # A full-size chunk can only be the big file's.
            return any(os.path.getsize(p) == 4 * MIB for p in self.world.service.chunk_files() - before)

        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not first_chunk():
            self._check_alive(c)
            time.sleep(0.1)
        c.kill()
        return True

    # -- at rest ------------------------------------------------------------------------------

    def fingerprint(self):
        return (tuple(sorted(self.world.service.tree("alice").items())),
                tuple(tuple(sorted(c.state().items())) for c in self.clients))

    def rest(self):
        """Faults stopped, then the clients run until every one has been quiet for three
        consecutive checks; a --once of each must then change nothing and exit 0. Not at rest
        within the bound is a violation."""
        log("-- rest after op %d" % self.index)
        self.admin("clear-faults")
        for rounds in range(1, MAX_REST_ROUNDS + 1):
            for c in self.clients:
                self._check_alive(c)
                if not c.alive():
                    self.op_start(c, {})
            prev, quiet, deadline = None, 0, time.monotonic() + REST_WAIT
            while quiet < QUIET_CHECKS and time.monotonic() < deadline:
                time.sleep(1)
                for c in self.clients:
                    self._check_alive(c)
                fp = self.fingerprint()
                quiet = quiet + 1 if fp == prev else 0
                prev = fp
            for c in self.clients:
                self.op_stop(c, {})
            before = self.fingerprint()
            for c in self.clients:
                rc = c.once(timeout=ONCE_TIMEOUT, expect_ok=False)[0]
                if rc == DEFERRED:
                    # The folder was emptied: the client holds the deletion until the user confirms
                    # it, as a user would here.
                    rc = c.once(timeout=ONCE_TIMEOUT, expect_ok=False, extra=["--confirm-deletions"])[0]
                self.last_rc[c.name] = rc
            if quiet >= QUIET_CHECKS and self.fingerprint() == before and \
                    all(rc == 0 for rc in self.last_rc.values()):
                self.check()
                return
            log("-- not at rest yet (round %d, exit codes %s)" % (rounds, self.last_rc))
        tree = self.world.service.tree("alice")
        diffs = "\n".join("%s vs server:\n%s" % (c.name, e2e_driver.diff(c.state(), tree, c.name, "server"))
                          for c in self.clients)
        waiting = {n: rc for n, rc in self.last_rc.items() if rc != 0}
        raise Violation("waits" if waiting else "never-at-rest",
                        "not at rest after %d rounds (last --once exit codes %s)\n%s\n%s" %
                        (MAX_REST_ROUNDS, self.last_rc, diffs,
                         "\n".join(c.report() for c in self.clients if self.last_rc.get(c.name))))

    def check(self):
        tree = self.world.service.tree("alice")
        for c in self.clients:
            got = c.state()
            if got != tree:
                raise Violation("diverged", "%s's folder differs from the server tree:\n%s" %
                                (c.name, e2e_driver.diff(got, tree, c.name, "server")))
        present = {v[1] for v in tree.values() if v[0] == "F"}
        lost = []
        for cid, (i, who, path) in sorted(self.versions.items(), key=lambda kv: kv[1][0]):
            if cid not in self.dead and cid not in present:
                lost.append("  %s written by %s at op %d (content %s)" % (path, who, i, cid[:12]))
        if lost:
            raise Violation("lost", "versions written by a client are on no client nor the server:\n%s\n"
                            "server tree:\n%s\nthe operations on these names:\n%s" %
                            ("\n".join(lost), self._tree_text(tree),
                             self._ops_on([p for p in (line.split(" written by")[0].strip() for line in lost)])))
        bad = []
        # A copy that was there at the last rest may since have moved with its folder or been
        # edited, and a client may write under such a name itself: neither is a new copy.
        old = {os.path.basename(p) for p in self.rest_tree if CONFLICT_MARK in os.path.basename(p)}
        for path, item in tree.items():
            name = os.path.basename(path)
            if CONFLICT_MARK in name and name not in old and name not in self.changed:
                key = stem_key(path)
                # A copy of a copy made since the last rest (the first copy is new too) comes of
                # the same conflict: three clients, or two that each made a copy in one second.
                while CONFLICT_MARK in key and key not in old and key not in self.changed:
                    key = stem_key(key)
                writers = self.changed.get(key, set()) or self._shortened_writers(name, key)
                if writers:
                    # A folder that one client replaced or deleted while another worked inside it
                    # is a conflict of both: one of them keeps the name, the other a copy.
                    writers = writers | self.below.get(key, set())
                if len(writers) < 2:
                    bad.append("  %s: only %s changed %s since the last rest" %
                               (path, ", ".join(sorted(writers)) or "no client", key))
                elif item[0] == "F" and item[1] not in self.versions:
                    bad.append("  %s: content %s that no client wrote" % (path, item[1][:12]))
        if bad:
            raise Violation("conflict", "conflict copies without a conflict:\n%s" % "\n".join(bad))
        self.check_outside()
        self.check_modes_and_cache()
        self.rest_tree = tree
        self.changed = {}
        self.below = {}
        log("-- at rest and checked: %d items, %d versions (%d replaced)" %
            (len(tree), len(self.versions), len(self.dead)))

    def _shortened_writers(self, copy_name, key):
        """The writers of a long name whose conflict copy had its stem shortened to fit: copy_name
        keeps a prefix of the stem, the marker and the extension."""
        stem, ext = os.path.splitext(key) if "." in key.lstrip(".") else (key, "")
        # Two clients may each make a copy of one name within the same second: the copy of that
        # copy, shortened too, keeps only the start of the first copy's marker.
        for k in range(len(CONFLICT_MARK) - 1, 0, -1):
            if stem.endswith(CONFLICT_MARK[:k]):
                stem = stem[:-k]
                break
        writers = set()
        for name, who in self.changed.items():
            if (name != key and _would_overflow(name) and name.startswith(stem) and name.endswith(ext) and
                    len(name) > len(key)):
                writers |= who
        return writers

    def _ops_on(self, paths):
        names = {os.path.basename(p) for p in paths} | {os.path.basename(os.path.dirname(p)) for p in paths}
        names.discard("")
        lines = []
        for i, op in self.history:
            touched = [op.get(k) for k in ("path", "src", "dst") if op.get(k)]
            if not touched or any(set(t.split("/")) & names for t in touched):
                lines.append("  %d %s %s" % (i, NAMES[op["c"]] if "c" in op else "-",
                                             json.dumps({k: v for k, v in op.items() if k not in ("c", "n")},
                                                        ensure_ascii=False)))
        return "\n".join(lines)

    def _tree_text(self, tree):
        return "\n".join("  %s %s" % (p, e2e_driver._fmt(v)) for p, v in sorted(tree.items())[:40])

    def check_modes_and_cache(self):
        """Every file has the mode a new file of the user gets (the tester makes them all under
        its umask, and a download or a conflict copy must not differ), and at rest the cache of
        files deleted on the server is empty again."""
        mask = os.umask(0)
        os.umask(mask)
        want = 0o666 & ~mask
        bad = []
        for c in self.clients:
            for d, dn, fs in os.walk(c.folder):
                for f in fs:
                    st = os.lstat(os.path.join(d, f))
                    if stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) != want:
                        bad.append("  %s: mode %o, not %o" % (os.path.join(d, f), stat.S_IMODE(st.st_mode), want))
            cache = os.path.join(c.home, "data", "com.halvex.Vorlen", "Cache")
            if os.path.isdir(cache):
                bad += ["  %s: still in the cache at rest" % os.path.join(cache, f) for f in os.listdir(cache)]
        if bad:
            raise Violation("files", "files with a wrong mode, or a cache not cleaned:\n%s" % "\n".join(sorted(bad)))

    def check_outside(self):
        """Nothing beside a client's own folders: its home holds only what the tester put there
        and the client's Vorlen, data, cache, state and runtime folders; config holds the
        preferences file alone and TMPDIR stays empty."""
        # The preferences file is the one documented item of the config folder.
        prefs = os.path.join("com.halvex.Vorlen", "defaults.json")
        allowed = {"Vorlen", "data", "cache", "state", "runtime", "config", "tmp", "vorlen.log", ".write.tmp"}
        bad = []
        for c in self.clients:
            for name in os.listdir(c.home):
                if name not in allowed and not name.endswith(".out"):
                    bad.append(os.path.join(c.home, name))
            for sub in ("config", "tmp"):
                root = os.path.join(c.home, sub)
                for d, _, fs in os.walk(root):
                    bad += [os.path.join(d, f) for f in fs
                            if not (sub == "config" and os.path.relpath(os.path.join(d, f), root) == prefs)]
        for name in os.listdir(self.work):
            if name not in {"service", "scratch"} | set(NAMES):
                bad.append(os.path.join(self.work, name))
        if bad:
            raise Violation("outside", "written outside the clients' own folders:\n  %s" % "\n  ".join(sorted(bad)))


# ---------------------------------------------------------------------------------------------
# The generator: picks each operation from the clients' folders as they are


class Generator:
    def __init__(self, seed, nclients, without, large=False):
        self.rng = random.Random(seed)
        self.nclients = nclients
        self.large = large
        self.kinds = [k for k in WEIGHTS if k not in without]
        self.n = seed * 100000

    def _items(self, run, c):
        files, dirs = [], []
        for d, dn, fs in os.walk(c.folder):
            rel = "/" + os.path.relpath(d, c.folder) if d != c.folder else ""
            dn[:] = [x for x in dn if x not in e2e_driver.IGNORED_NAMES]
            dirs += [rel + "/" + x for x in dn]
            files += [rel + "/" + x for x in fs if x not in e2e_driver.IGNORED_NAMES]
        return sorted(files), sorted(dirs)

    def _path(self, files=None):
        r = self.rng
        if files and r.random() < 0.4:
            return r.choice(files)
        return r.choice(DIRS) + "/" + r.choice(FILES)

    def next(self, run):
        r = self.rng
        self.n += 2
        ci = r.randrange(self.nclients)
        c = run.clients[ci]
        files, dirs = self._items(run, c)
        kind = r.choices(self.kinds, [WEIGHTS[k] for k in self.kinds])[0]
        op = {"op": kind, "c": ci, "n": self.n}
        size = r.choice(SIZES)
        if self.large and kind in LARGE_KINDS and r.random() < LARGE_SHARE:
            size = r.choice(LARGE_SIZES)
        if kind == "create":
            op.update(path=self._path(), size=size)
        elif kind in ("edit", "same_second", "keep_mtime") and files:
            op.update(path=r.choice(files), size=size)
        elif kind == "save_tmp":
            p = self._path(files)
            op.update(path=p, tmp=".~%s.tmp" % os.path.basename(p), size=size)
        elif kind in ("rename", "move") and files:
            # To a name that is free in this client's folder.
            src = r.choice(files)
            folder = (os.path.dirname(src) if kind == "rename" else r.choice(DIRS + dirs)).rstrip("/")
            free = [folder + "/" + f for f in FILES if folder + "/" + f not in files]
            op.update(src=src, dst=r.choice(free) if free else folder + "/" + "x %d.txt" % self.n)
        elif kind == "rename_over" and len(files) > 1:
            # Over another file, mostly in the same folder (and so often of the same size and second).
            src = r.choice(files)
            same = [f for f in files if os.path.dirname(f) == os.path.dirname(src) and f != src]
            op.update(src=src, dst=r.choice(same if same and r.random() < 0.7 else [f for f in files if f != src]))
        elif kind in ("rename_dir", "move_dir") and dirs:
            src = r.choice(dirs)
            parent = os.path.dirname(src) if kind == "rename_dir" else r.choice(DIRS[:4])
            op.update(src=src, dst=(parent.rstrip("/") + "/" + r.choice(["d1", "d2", "文档", "新", "sub"])))
        elif kind == "delete" and files:
            op.update(path=r.choice(files))
        elif kind == "delete_dir" and dirs:
            op.update(path=r.choice(dirs))
        elif kind == "mkdir":
            op.update(path=r.choice(DIRS[1:] + ["/d2/x", "/新"]))
        elif kind == "kind_change" and (files or dirs):
            op.update(path=r.choice(files + dirs), size=size)
        elif kind == "hardlink" and files:
            op.update(src=r.choice(files), dst=self._path())
        elif kind == "case_name" and files:
            p = r.choice(files)
            op.update(path=os.path.dirname(p).rstrip("/") + "/" + os.path.basename(p).swapcase(), size=size)
        elif kind == "nfd_name":
            name = r.choice(["café.txt", "Ångström.md", "é"])
            form = r.choice(["NFC", "NFD"])
            op.update(path=r.choice(DIRS) + "/" + unicodedata.normalize(form, name), size=size)
        elif kind == "long_name":
            op.update(path=r.choice(DIRS[:3]) + "/" + r.choice(LONG_NAMES), size=size)
        elif kind == "pause":
            op.update(ms=r.choice([300, 1000, 2500]))
        elif kind in ("fault_drop", "fault_500"):
            op.update(prefix=r.choice(["/", "/rest/"]), count=r.randint(1, 6))
        elif kind in ("fault_lose", "fault_push"):
            op.update(count=r.randint(1, 2))
        elif kind == "in_flight":
            then = r.choice(["edit", "edit", "save_tmp", "delete", "rename"])
            other = r.randrange(self.nclients) if r.random() < 0.5 else -1
            path = self._path(files)
            op.update(path=path, size=r.choice(SIZES), size2=r.choice(SIZES[-2:] + LARGE_SIZES),
                      ms=r.choice([1500, 3000]), then=then,
                      tmp=".~%s.tmp" % os.path.basename(path), dst=os.path.dirname(path).rstrip("/") + "/" + r.choice(FILES),
                      other=other, other_path=self._path())
        elif kind == "kill_mid_upload":
            op.update(path=r.choice(DIRS) + "/big %d.bin" % self.n, size=9 * MIB)
        elif kind in SYNC_KINDS or kind == "kill":
            pass
        else:
            # Nothing for this kind to act on yet: make something instead.
            op.update(op="create", path=self._path(), size=size)
        return op


# ---------------------------------------------------------------------------------------------
# Running, replaying, shrinking


def _on_alarm(signum, frame):
    raise OutOfTime()


def execute(ops, nclients, budget, keep, generate=None, keep_failed=True):
    """Runs ops (or, with generate=(generator, count, per_round), generated ones) and rests at the
    end. Returns (None, ops) or (violation, ops run up to it)."""
    work = tempfile.mkdtemp(prefix="vorlen-conv-")
    os.chmod(work, 0o700)
    done, failure = [], None
    signal.signal(signal.SIGALRM, _on_alarm)
    signal.alarm(budget)
    try:
        run = Run(work, nclients)
        if generate:
            gen, count, per_round = generate
            for i in range(count):
                op = gen.next(run)
                done.append(op)
                log("op %d: %s" % (i, json.dumps(op, ensure_ascii=False)))
                run.apply(op)
                if (i + 1) % per_round == 0 and i + 1 < count:
                    done.append({"op": "rest"})
                    run.apply(done[-1])
        else:
            for op in ops:
                done.append(op)
                log("op: %s" % json.dumps(op, ensure_ascii=False))
                run.apply(op)
        if not done or done[-1]["op"] != "rest":
            done.append({"op": "rest"})
            run.apply(done[-1])
    except Violation as e:
        failure = e
    except Failure as e:
        failure = Violation("error", str(e))
    except OutOfTime:
        failure = Violation("never-at-rest", "the run passed its time budget of %d s" % budget)
    except Exception:
        failure = Violation("tester", traceback.format_exc())
    finally:
        signal.alarm(0)
        e2e_driver.stop_all()
        if not keep and (failure is None or not keep_failed):
            shutil.rmtree(work, ignore_errors=True)
        else:
            log("folders kept in %s" % work)
    return failure, done


def report(failure, ops, out_dir, label):
    text = json.dumps(ops, ensure_ascii=False, indent=None)
    print("VIOLATION %s: %s" % (label, failure))
    print("operation list (%d operations; replay with --replay FILE):\n%s" % (len(ops), text))
    if out_dir:
        os.makedirs(out_dir, exist_ok=True)
        path = os.path.join(out_dir, "%s-%s.json" % (label, failure.kind))
        with open(path, "w") as f:
            json.dump({"clients": NCLIENTS[0], "violation": failure.kind, "ops": ops}, f, ensure_ascii=False)
        print("kept in %s" % path)


NCLIENTS = [2]


def shrink(ops, kind, nclients, budget, replays):
    """Removes chunks of operations (halves down to single ones) while the shorter list still
    fails the same check in at least one of `replays` replays."""
    def fails(candidate):
        for i in range(replays):
            f, _ = execute(candidate, nclients, budget, False, keep_failed=False)
            if f is not None and f.kind == kind:
                return True
        return False

    chunk = max(1, len(ops) // 2)
    while chunk >= 1:
        i, changed = 0, False
        while i < len(ops):
            candidate = ops[:i] + ops[i + chunk:]
            if candidate and fails(candidate):
                log("shrink: %d -> %d operations" % (len(ops), len(candidate)))
                ops, changed = candidate, True
            else:
                i += chunk
        if not changed:
            chunk //= 2
    return ops


def parse_seeds(text):
    if "-" in text:
        a, b = text.split("-", 1)
        return list(range(int(a), int(b) + 1))
    return [int(x) for x in text.split(",")]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seed", type=int)
    ap.add_argument("--seeds", help="A-B or A,B,C: one run per seed")
    ap.add_argument("--minutes", type=float, help="random seeds until this time is up")
    ap.add_argument("--replay", help="a JSON file of operations (a list, or an object with 'ops')")
    ap.add_argument("--shrink", action="store_true", help="with --replay: find a shorter failing list")
    ap.add_argument("--replays", type=int, default=5)
    ap.add_argument("--clients", type=int, default=None, help="2 or 3 (default: by seed)")
    ap.add_argument("--ops", type=int, default=24, help="operations per run (default 24)")
    ap.add_argument("--round", type=int, default=12, help="operations between rests (default 12)")
    ap.add_argument("--without", action="append", default=[], metavar="KIND", help="leave an operation kind out")
    ap.add_argument("--budget", type=int, default=300, help="seconds one run may take (default 300)")
    ap.add_argument("--large", action="store_true",
                    help="generated runs also write files of 5 and 12 MiB (about one write in seven)")
    ap.add_argument("--out", help="folder for failing runs' operation lists")
    ap.add_argument("--keep", action="store_true", help="keep the folders of passed runs too")
    ap.add_argument("--kinds", action="store_true", help="print the operation kinds")
    opts = ap.parse_args()
    if opts.kinds:
        print("\n".join(WEIGHTS))
        return 0
    unknown = [k for k in opts.without if k not in WEIGHTS]
    if unknown:
        ap.error("no such operation kind: %s (--kinds lists them)" % ", ".join(unknown))
    for tool in ("vorlen-server", "vlcid", "vorlen-sync"):
        if not os.access(bin_path(tool), os.X_OK):
            print("convergence.py: skipped: %s is not built yet (%s)" % (tool, bin_path(tool)))
            return SKIP
    signal.signal(signal.SIGTERM, lambda s, f: sys.exit(128 + s))

    if opts.replay:
        with open(opts.replay) as f:
            data = json.load(f)
        ops = data["ops"] if isinstance(data, dict) else data
        n = opts.clients or (data.get("clients", 2) if isinstance(data, dict) else 2)
        n = max(n, 1 + max([op.get("c", 0) for op in ops] + [1]))
        NCLIENTS[0] = n
        failure, done = execute(ops, n, opts.budget, opts.keep)
        if failure is None:
            print("replay passed (%d operations)" % len(ops))
            print("1 passed, 0 failed")
            return 0
        report(failure, done, opts.out, "replay")
        if opts.shrink:
            small = shrink(done, failure.kind, n, opts.budget, opts.replays)
            print("shrunk to %d operations (fails %s in at least one of %d replays):\n%s" %
                  (len(small), failure.kind, opts.replays, json.dumps(small, ensure_ascii=False)))
            if opts.out:
                with open(os.path.join(opts.out, "shrunk-%s.json" % failure.kind), "w") as f:
                    json.dump({"clients": n, "violation": failure.kind, "ops": small}, f, ensure_ascii=False)
        print("0 passed, 1 failed")
        return 1

    if opts.seed is not None:
        seeds = [opts.seed]
    elif opts.seeds:
        seeds = parse_seeds(opts.seeds)
    elif opts.minutes:
        seeds = None
    else:
        ap.error("give --seed, --seeds, --minutes or --replay")
    started = time.monotonic()
    passed = failed = 0
    rng = random.Random()
    while True:
        if seeds is not None:
            if not seeds:
                break
            seed = seeds.pop(0)
        else:
            if time.monotonic() - started >= opts.minutes * 60:
                break
            seed = rng.randrange(1, 10 ** 6)
        n = opts.clients or (2 + seed % 2)
        NCLIENTS[0] = n
        log("=== seed %d: %d clients, %d operations%s%s" %
            (seed, n, opts.ops, " with large files" if opts.large else "",
             (" without " + ", ".join(opts.without)) if opts.without else ""))
        t0 = time.monotonic()
        failure, done = execute(None, n, opts.budget, opts.keep,
                                (Generator(seed, n, set(opts.without), opts.large), opts.ops, opts.round))
        if failure is None:
            passed += 1
            log("=== seed %d passed in %.0f s" % (seed, time.monotonic() - t0))
        else:
            failed += 1
            report(failure, done, opts.out, "seed-%d" % seed)
    if opts.minutes:
        print("seeds: %d, violations: %d" % (passed + failed, failed))
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
