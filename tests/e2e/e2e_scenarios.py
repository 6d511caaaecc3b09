"""The end-to-end scenarios, from the most basic on. Each one builds its own world (service, users,
clients), acts, and ends with every folder equal to its account's server tree and every written
content present. A scenario raises Failure when an expectation does not hold."""

import os
import random
import time

from e2e_driver import Failure, log, wait_for

SCENARIOS = []
MIB = 1024 * 1024


def scenario(fn):
    SCENARIOS.append((fn.__name__, fn))
    return fn


def blob(seed, size):
    return random.Random(seed).randbytes(size)


def text(s):
    return s.encode("utf-8")


def two_clients(w, user="alice"):
    w.user(user)
    w.service.start()
    return w.client("A", user), w.client("B", user)


def full_tree(c, tag):
    """A folder tree of nested, CJK and space-containing names, an empty file and an empty folder."""
    c.write("/文档/报告 2024.txt", text("年度报告 %s\n" % tag))
    c.write("/文档/会议 记录/第一次.md", text("# 第一次会议 %s\n" % tag))
    c.write("/照片/旅行/第 1 天/img 01.bin", blob(tag + "img1", 200_000))
    c.write("/照片/旅行/第 1 天/img 02.bin", blob(tag + "img2", 70_000))
    c.write("/a/b/c/d/e/深 层.txt", text("deep %s" % tag))
    c.write("/空文件.txt", b"")
    c.write("/notes.txt", text("plain ascii %s" % tag))
    c.mkdir("/空 文件夹")
    for i in range(30):
        c.write("/批量/文件 %02d.dat" % i, blob("%s-%d" % (tag, i), 1000 + i * 37))


@scenario
def empty_client_joins_full_account(w):
    a, b = two_clients(w)
    full_tree(a, "join")
    a.once()
    w.check([a])
    b.once()
    w.check()


@scenario
def changes_on_either_side(w):
    a, b = two_clients(w)
    full_tree(a, "base")
    a.write("/docs/a.txt", text("a v1"))
    a.write("/docs/b.txt", text("b v1"))
    a.write("/docs/c.txt", text("c v1"))
    a.write("/docs/d.txt", text("d v1"))
    a.write("/old/x/1.txt", text("old 1"))
    a.write("/old/2.txt", text("old 2"))
    a.write("/proj/src/main.c", text("int main(void) { return 0; }\n"))
    a.write("/proj/src/util 工具.h", text("#pragma once\n"))
    w.settle()
    w.check()

    log("changes on A")
    a.write("/docs/a.txt", text("a v2, longer than before"))
    a.write("/新建/子 目录/n.txt", text("新文件"))
    a.delete("/docs/b.txt")
    a.delete("/old")
    a.move("/docs/c.txt", "/docs/c 改名.txt")
    a.move("/照片", "/相册")
    a.move("/docs/d.txt", "/归档/d.txt")
    a.move("/proj/src", "/归档/src")
    a.mkdir("/另一个 空")
    a.write("/空文件.txt", text("不再是空的"))
    w.settle()
    w.check()

    log("changes on B")
    b.write("/相册/旅行/第 1 天/img 01.bin", blob("edited", 150_000))
    b.delete("/归档/src/main.c")
    b.move("/归档", "/存档")
    b.move("/新建/子 目录", "/存档/子 目录")
    b.write("/B 的 文件.txt", text("来自 B"))
    b.write("/docs/a.txt", b"")
    b.delete("/另一个 空")
    b.move("/a/b/c", "/c 上移")
    w.settle()
    w.check()


@scenario
def multi_chunk_file(w):
    a, b = two_clients(w)
    big = bytearray(blob("big", 9 * MIB))
    a.write("/大文件/视频 1.bin", bytes(big))
    a.write("/大文件/正好 4 MiB.bin", blob("four", 4 * MIB))
    a.write("/大文件/4 MiB + 1.bin", blob("fourplus", 4 * MIB + 1))
    # Above the one-request limit (10 MiB): a transaction of four chunks.
    a.write("/大文件/13 MiB.bin", blob("thirteen", 13 * MIB + 5))
    w.settle()
    w.check()

    log("B changes the middle chunk and shortens the last one")
    big[5 * MIB:5 * MIB + 100] = b"\0" * 100
    del big[8 * MIB + 10:]
    b.write("/大文件/视频 1.bin", bytes(big))
    w.settle()
    w.check()


@scenario
def concurrent_edits_keep_both(w):
    a, b = two_clients(w)
    a.write("/共同/计划 书.txt", text("初稿"))
    a.write("/共同/无扩展名", text("v0"))
    w.settle()
    w.check()

    a.write("/共同/计划 书.txt", text("A 的修改"))
    b.write("/共同/计划 书.txt", text("B 的修改，不一样"), concurrent=True)
    a.write("/共同/无扩展名", text("A without extension"))
    b.write("/共同/无扩展名", text("B without extension"), concurrent=True)
    a.write("/同时新建.txt", text("A 新建"))
    b.write("/同时新建.txt", text("B 新建，内容不同"), concurrent=True)
    a.once()
    b.once()
    a.once()
    w.check()


@scenario
def selective_sync_excluded_and_taken_back(w):
    a, b = two_clients(w)
    a.write("/保留/一.txt", text("stays in sync"))
    a.write("/照片 旧/相册/a.bin", blob("sel-a", 120_000))
    a.write("/照片 旧/说明.txt", text("old photos"))
    w.settle()
    w.check()

    log("A leaves /照片 旧 out of syncing")
    a.once(extra=["--exclude", "/照片 旧/"])
    a.excluded.add("/照片 旧")
    if os.path.exists(a.abs("/照片 旧")):
        raise Failure("A still has the folder it excluded")
    b.once()
    for path in ("/照片 旧/说明.txt", "/照片 旧/相册/a.bin"):
        if path not in w.service.tree("alice") or path not in b.state():
            raise Failure("%s left the server or B when A excluded its folder" % path)
    w.check()

    log("B edits inside the excluded folder; A goes on syncing the rest without it")
    b.write("/照片 旧/说明.txt", text("edited by B meanwhile"))
    b.write("/照片 旧/相册/新 的.bin", blob("sel-new", 50_000))
    b.once()
    a.write("/保留/二.txt", text("A's own change while the folder is excluded"))
    a.once()  # the stored exclusion holds without the option
    if os.path.exists(a.abs("/照片 旧")):
        raise Failure("the excluded folder came back to A without being taken back")
    b.once()
    w.check()

    log("A takes the folder back: it returns with B's edits")
    a.once(extra=["--sync-all"])
    a.excluded.clear()
    w.check()


@scenario
def shared_folder_lifecycle(w):
    w.user("alice")
    w.user("bob")
    w.service.start()
    a = w.client("A", "alice")
    b = w.client("B", "bob")
    a.write("/私人.txt", text("only alice"))
    a.once()

    nsid = w.service.admin("create-share", "alice", "/Team").strip()
    w.mounts["alice"].add("/Team")
    w.service.admin("invite", nsid, "bob")
    b.once()
    w.check([b], model=False)
    w.service.admin("join", nsid, "bob", "/来自 alice")
    w.mounts["bob"].add("/来自 alice")
    a.write("/Team/计划.txt", text("团队计划"))
    a.write("/Team/子 目录/data.bin", blob("team", 300_000))
    a.once()
    b.once()
    w.check([b], model=False)
    got = b.state()
    for path, theirs in (("/来自 alice/计划.txt", "/Team/计划.txt"),
                         ("/来自 alice/子 目录/data.bin", "/Team/子 目录/data.bin")):
        if got.get(path) != a.state().get(theirs):
            raise Failure("bob's %s is %s, not alice's %s" % (path, got.get(path), theirs))
    if "/私人.txt" in got:
        raise Failure("bob received a file outside the shared folder")

    log("bob writes into the shared folder, alice edits it")
    cid = b.write("/来自 alice/bob 的 文件.txt", text("bob 写的"))
    w.model_of("alice").write("/Team/bob 的 文件.txt", cid, False)
    b.once()
    a.once()
    a.write("/Team/计划.txt", text("团队计划 第二版"))
    a.once()
    b.once()
    w.check([a])
    w.check([b], model=False)
    if b.state().get("/来自 alice/计划.txt") != a.state().get("/Team/计划.txt"):
        raise Failure("alice's edit of the shared file did not reach bob")

    log("bob leaves")
    w.service.admin("leave", nsid, "bob")
    w.mounts["bob"].discard("/来自 alice")
    b.once()
    w.check([b], model=False)
    # bob may keep a copy of his own, but nothing of the shared tree itself.
    if any(line[0] == nsid for line in w.service.tree_lines("bob")):
        raise Failure("bob's tree still lists items of the shared folder after leaving")
    a.once()
    w.check([a])


@scenario
def push_delivers_without_waiting(w):
    a, b = two_clients(w)
    a.write("/起点.txt", text("start"))
    a.once()
    a.start()
    b.start()
    w.wait_converged()
    # One change first, by whatever way it comes, so that both push channels are surely up.
    a.write("/推送/预热.txt", text("warm-up"))
    w.wait_converged(timeout=90)

    cid = a.write("/推送/新 文件.txt", text("推送测试 %f" % time.time()))
    wait_for(lambda: w.service.tree("alice").get("/推送/新 文件.txt") == ("F", cid), 60,
             "A's commit of the new file")
    t0 = time.monotonic()
    # The processor's fallback wake-up is every 30 s; push must bring the change well before.
    bound = 20
    wait_for(lambda: b.state().get("/推送/新 文件.txt") == ("F", cid), bound,
             "B to receive A's change by push (the bound is below the 30-second wake-up)")
    log("B had A's change %.1f s after the commit" % (time.monotonic() - t0))
    w.wait_converged()
    a.stop()
    b.stop()
    w.check()


@scenario
def server_errors_and_dropped_connections(w):
    a, b = two_clients(w)
    full_tree(a, "faults")
    w.settle()
    a.start()
    b.start()
    w.wait_converged()

    log("the service answers 500s, drops connections and corrupts downloads for a while")
    w.service.admin("fault", "*", "/", "status", "500", "12")
    w.service.admin("fault", "*", "/rest/", "drop", "0", "8")
    w.service.admin("fault", "GET", "/rest/1.0/file", "corrupt", "0", "3")
    a.write("/故障/a 1.txt", text("written during faults"))
    a.write("/故障/big.bin", blob("faultbig", 6 * MIB))
    b.write("/故障 B/b 1.txt", text("B during faults"))
    b.move("/批量", "/批量 移动")
    a.delete("/notes.txt")
    w.wait_converged(timeout=180)
    a.stop()
    b.stop()
    w.check()


@scenario
def expired_sessions_and_tokens(w):
    a, b = two_clients(w)
    a.write("/开始.txt", text("start"))
    w.settle()
    a.start()
    w.wait_converged([a])
    steps = [
        ("sessions expired", [("expire-sessions", "alice")]),
        ("sessions revoked", [("expire-sessions", "alice", "--revoke")]),
        ("file-service tokens expired", [("expire-tokens", "alice", "selvo")]),
        ("access tokens expired", [("expire-tokens", "alice", "access"), ("expire-sessions", "alice")]),
        ("every token expired and sessions revoked",
         [("expire-tokens", "alice", "all"), ("expire-sessions", "alice", "--revoke")]),
    ]
    for i, (what, commands) in enumerate(steps):
        log(what)
        for cmd in commands:
            w.service.admin(*cmd)
        a.write("/过期/%d %s.txt" % (i, what), text(what))
        w.wait_converged([a], timeout=90)
    a.stop()

    log("B without a password file, after every token expired: refused, folder untouched")
    w.service.admin("expire-tokens", "alice", "all")
    w.service.admin("expire-sessions", "alice", "--revoke")
    before = b.state()
    rc, out = b.once(expect_ok=False, password=False, timeout=60)
    if rc == 0:
        raise Failure("B synced with a refused credential and no password file:\n" + out)
    if b.state() != before:
        raise Failure("B's folder changed although it could not sign in")
    b.once()
    w.check()


@scenario
def service_stopped_mid_upload(w):
    a, b = two_clients(w)
    a.write("/起点.txt", text("start"))
    a.once()
    a.start()
    w.wait_converged([a])
    # Each chunk request waits a while, so the service stops with the transaction half done.
    w.service.admin("fault", "POST", "/rest/1.0/file/chunk", "delay", "1500", "20")
    before = w.service.chunk_files()
    a.write("/上传中/大 文件.bin", blob("midupload", 14 * MIB))
    wait_for(lambda: w.service.chunk_files() - before, 90, "the first chunk of the upload to be stored")
    w.service.stop()
    a.write("/上传中/离线时写的.txt", text("written while the service was down"))
    w.service.start()
    w.service.admin("clear-faults")
    w.wait_converged([a], timeout=150)
    a.stop()
    b.once()
    w.check()


def _new_file_under(root, known, min_size):
    """A regular file below root, not in known, of at least min_size bytes."""
    for dirpath, _, files in os.walk(root):
        for f in files:
            p = os.path.join(dirpath, f)
            if p in known or p.endswith(".out"):
                continue
            try:
                if os.path.getsize(p) >= min_size:
                    return p
            except OSError:
                pass
    return None


def _files_under(root):
    return {os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs}


@scenario
def client_killed_mid_upload(w):
    a, b = two_clients(w)
    a.write("/起点.txt", text("start"))
    a.once()
    a.start()
    w.wait_converged([a])
    # Each chunk of the transaction waits a while, so A dies with some chunks stored.
    w.service.admin("fault", "POST", "/rest/1.0/file/chunk", "delay", "1500", "20")
    before = w.service.chunk_files()
    a.write("/kill/上传 中.bin", blob("killup", 14 * MIB))
    wait_for(lambda: w.service.chunk_files() - before, 90, "the first chunk of A's upload to be stored")
    a.kill()
    w.service.admin("clear-faults")
    a.once()
    b.once()
    w.check()


@scenario
def client_killed_mid_commit(w):
    a, b = two_clients(w)
    a.write("/起点.txt", text("start"))
    a.once()
    a.start()
    w.wait_converged([a])
    # The next metadata message after the upload is the commit: the service holds it, A dies
    # meanwhile, and the service applies it afterwards without A hearing the answer.
    w.service.admin("fault", "POST", "/", "delay", "4000", "1")
    before = w.service.chunk_files()
    a.write("/kill/提交 中.txt", text("killed while committing"))
    wait_for(lambda: w.service.chunk_files() - before, 60, "the content of A's new file to be stored")
    a.kill()
    w.service.admin("clear-faults")
    a.once()
    b.once()
    w.check()


@scenario
def client_killed_mid_download(w):
    a, b = two_clients(w)
    a.write("/起点.txt", text("start"))
    w.settle()
    b.start()
    w.wait_converged([b])
    # The first download attempt ends after half the body; the retries wait, and B dies meanwhile
    # with a partial file on disk.
    w.service.admin("fault", "GET", "/rest/1.0/file", "truncate", "0", "1")
    w.service.admin("fault", "GET", "/rest/1.0/file", "delay", "5000", "5")
    known = _files_under(b.home) | {b.log_file}
    a.write("/kill/下载 中.bin", blob("killdown", 9 * MIB))
    a.once()
    partial = wait_for(lambda: _new_file_under(b.home, known, MIB), 90, "B to write part of the download")
    log("B is writing %s" % os.path.relpath(partial, b.home))
    b.kill()
    w.service.admin("clear-faults")
    b.once()
    a.once()
    w.check()


@scenario
def rename_over_same_size_file_same_second(w):
    a, b = two_clients(w)
    # Same size and modification times within one second: the renamed file looks like the one it
    # replaces in everything but its content.
    paths = ["/链/1.txt", "/链/2.txt", "/链/3.txt", "/换/x.txt", "/换/y.txt"]
    for i, path in enumerate(paths):
        a.write(path, text("same-size content no. %d" % i))
    second = int(time.time()) - 5
    for i, path in enumerate(paths):
        os.utime(a.abs(path), ns=(second * 10**9 + i * 1000, second * 10**9 + i * 1000))
    w.settle()
    w.check()

    log("A renames 2.txt over 3.txt and 1.txt over 2.txt, and swaps x.txt and y.txt through a third name")
    a.move("/链/2.txt", "/链/3.txt")
    a.move("/链/1.txt", "/链/2.txt")
    a.move("/换/x.txt", "/换/交换中.tmp")
    a.move("/换/y.txt", "/换/x.txt")
    a.move("/换/交换中.tmp", "/换/y.txt")
    w.settle()
    w.check()


@scenario
def file_becomes_folder_and_back(w):
    a, b = two_clients(w)
    a.write("/变/甲.txt", text("a file first"))
    a.write("/变/乙/里面.txt", text("a folder first"))
    a.write("/批/丙", text("file, then a folder in the same batch"))
    a.write("/批/丁/内/深.txt", text("folder, then a file in the same batch"))
    w.settle()
    w.check()

    log("between two runs: the file becomes a folder, the folder a file")
    a.delete("/变/甲.txt")
    a.write("/变/甲.txt/现在是文件夹.txt", text("now inside a folder"))
    a.delete("/变/乙")
    a.write("/变/乙", text("now a file"))
    w.settle()
    w.check()

    log("and back")
    a.delete("/变/甲.txt")
    a.write("/变/甲.txt", text("a file again"))
    a.delete("/变/乙")
    a.mkdir("/变/乙")
    w.settle()
    w.check()

    log("in one batch: created and replaced by the other kind before the client runs")
    a.delete("/批/丙")
    a.mkdir("/批/丙/空")
    a.delete("/批/丁")
    a.write("/批/丁", text("a file where the folder was"))
    a.write("/批/新", text("new file, replaced at once"))
    a.delete("/批/新")
    a.write("/批/新/文件.txt", text("by a folder"))
    w.settle()
    w.check()


@scenario
def kind_conflict_between_clients(w):
    a, b = two_clients(w)
    a.write("/类/起点.txt", text("start"))
    w.settle()

    # A's items reach the server first and keep their paths; B's go to conflict copies beside them.
    a.write("/类/甲/里面.txt", text("A made a folder with a file"))
    b.write("/类/甲", text("B made a file of the same name"), concurrent=True)
    a.write("/类/乙.txt", text("A made a file"))
    b.mkdir("/类/乙.txt", concurrent=True)
    b.write("/类/乙.txt/浅.txt", text("B made a folder of the same name"), concurrent=True)
    b.write("/类/乙.txt/子/深.txt", text("with a deeper file"), concurrent=True)
    b.mkdir("/类/乙.txt/空", concurrent=True)
    a.once()
    b.once()
    a.once()
    w.check()


@scenario
def folder_deleted_while_other_adds_inside(w):
    a, b = two_clients(w)
    a.write("/留下.txt", text("keeps the folder from looking emptied"))
    a.write("/删一/a.txt", text("a"))
    a.write("/删一/子/b.txt", text("b"))
    a.write("/删一/旁/c.txt", text("c"))
    a.mkdir("/删一/子/空")
    a.write("/删二/d.txt", text("d"))
    a.write("/删二/子/e.txt", text("e"))
    a.write("/删二/子/f.txt", text("f"))
    w.settle()
    w.check()

    log("A deletes both folders; B adds a file in one and edits a file in the other")
    a.delete("/删一")
    a.delete("/删二")
    b.write("/删一/子/新.txt", text("added by B"), concurrent=True)
    b.write("/删二/子/e.txt", text("edited by B"), concurrent=True)
    a.once()
    b.once()
    a.once()
    w.check()


@scenario
def folder_renamed_while_other_edits_inside(w):
    a, b = two_clients(w)
    a.write("/改/x.txt", text("x v1"))
    a.write("/改/子/y.txt", text("y v1"))
    a.write("/改/z.bin", blob("rename-z", 30_000))
    a.write("/改二/w.txt", text("w v1"))
    w.settle()
    w.check()

    log("A renames /改 (the update shows the move) and /改二 (rewriting its only file, so it does not)")
    a.move("/改", "/改名")
    a.move("/改二", "/改二名", seen_as_move=False)
    a.write("/改二名/w.txt", text("w rewritten by A after the rename"))
    b.write("/改/x.txt", text("x edited by B"), concurrent=True)
    b.write("/改/子/新.txt", text("added by B"), concurrent=True)
    b.write("/改二/w.txt", text("w edited by B"), concurrent=True)
    b.write("/改二/新.txt", text("added by B too"), concurrent=True)
    a.once()
    b.once()
    a.once()
    w.check()


@scenario
def conflict_on_255_byte_name(w):
    a, b = two_clients(w)
    # Names of 255 bytes; the copy's 32 more bytes force the stem shorter, and a cut by bytes would
    # fall inside a CJK (3-byte) and an emoji (4-byte) character.
    names = ["/长名/" + "n" * 251 + ".txt",
             "/长名/ab" + "长" * 83 + ".txt",
             "/长名/x" + "\U0001F600" * 62 + "abc.md"]
    for path in names:
        if len(os.path.basename(path).encode("utf-8")) != 255:
            raise Failure("the scenario's name is not 255 bytes: %s" % path)
    a.write("/长名/起点.txt", text("start"))
    w.settle()

    for i, path in enumerate(names):
        a.write(path, text("A's version %d" % i))
        b.write(path, text("B's different version %d" % i), concurrent=True)
    a.once()
    b.once()
    a.once()
    w.check()
