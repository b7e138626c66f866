#!/usr/bin/env python3
"""Times the engine's clone pipe against GNU tar, rsync, cp and cpio.

Three source trees are made once on a real disk (never tmpfs) and copied by
each tool in turn, the tools alternating run by run and the destination
removed before every run. Each run is one `bash -c` pipeline; waiting for it
with wait4() gives the user and system time of every process of the pipeline
together and the peak resident size of the largest of them.

Everything is set through the environment (see bench/README.md); run it
through bench/run.sh, which builds the engine first.
"""

import hashlib
import math
import os
import random
import shlex
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import toolbench  # noqa: E402


def env_int(name, default):
    value = os.environ.get(name, "")
    return int(value) if value else default


QEL = os.environ.get("QEL", os.path.join(ROOT, "build", "engine", "qel"))
BENCH_DIR = os.environ.get("BENCH_DIR", os.path.join(ROOT, "build", "bench-data"))
RUNS = env_int("BENCH_RUNS", 5)
SMALL_FILES = env_int("BENCH_SMALL_FILES", 100000)
BIG_FILES = env_int("BENCH_BIG_FILES", 4)
BIG_MB = env_int("BENCH_BIG_MB", 300)
MIXED_SOURCE = os.environ.get("BENCH_MIXED_SOURCE", "/usr/share")
# Trees of particular shapes, each made to load one part of the engines:
# hard-link farms, a sparse image, a flat folder (with and without a second
# folder of hard links), a package tree of many folders, chains of folders
# of several depths and many empty folders. `shapes` names them all.
SHAPES = ["farm", "farm2x", "sparse", "flat", "flatlinks", "pkg",
          "deep50", "deep100", "deep200", "deep400", "folders"]
TREES = [t for name in os.environ.get("BENCH_TREES", "small,big,mixed").split(",")
         for t in (SHAPES if name == "shapes" else [name]) if t]
TOOLS = os.environ.get("BENCH_TOOLS", "qel,tar,rsync,cp,cpio").split(",")
FARM_FILES = env_int("BENCH_FARM_FILES", 20000)
FARM_FOLDERS = env_int("BENCH_FARM_FOLDERS", 200)
SPARSE_MB = env_int("BENCH_SPARSE_MB", 4096)
SPARSE_PIECES = env_int("BENCH_SPARSE_PIECES", 64)
FLAT_FILES = env_int("BENCH_FLAT_FILES", 100000)
FLAT_LINKS = env_int("BENCH_FLAT_LINKS", 20000)
PKG_TOP = env_int("BENCH_PKG_TOP", 120)
PKG_SUB = env_int("BENCH_PKG_SUB", 170)
PKG_FILES = env_int("BENCH_PKG_FILES", 3)
DEEP_FOLDERS = env_int("BENCH_DEEP_FOLDERS", 5000)
FOLDERS_TOP = env_int("BENCH_FOLDERS_TOP", 400)
FOLDERS_SUB = env_int("BENCH_FOLDERS_SUB", 500)
# The chains of folders load the extract side's check of every path; their
# whole pipe is timed only on request (it takes as long as that side).
DEEP_PIPE = os.environ.get("BENCH_DEEP_PIPE", "0") == "1"
# Copies made over the last copy of the same tool, without removing it.
OVER_COPY = os.environ.get("BENCH_OVER_COPY", "0") == "1"
OVER_TREES = os.environ.get("BENCH_OVER_TREES", "flat,pkg").split(",")
OVER_RUNS = env_int("BENCH_OVER_RUNS", RUNS)
DROP_CACHES = os.environ.get("BENCH_DROP_CACHES", "0") == "1"
WARM = os.environ.get("BENCH_WARM", "1") == "1"
CHECK = os.environ.get("BENCH_CHECK", "1") == "1"
RESULTS = os.environ.get("BENCH_RESULTS", os.path.join(BENCH_DIR, "results.md"))
CREATE_BUF = os.environ.get("BENCH_CREATE_BUF", "16k")
EXTRACT_BUF = os.environ.get("BENCH_EXTRACT_BUF", "64k")

# The exclusions the clone tool always passes to the create side; none of
# them matches in the trees made here, but each name is checked against them.
CLONE_EXCLUDES = [
    "./private/var/db/BootCache.playlist", "./.fseventsd/*",
    "./private/var/db/volinfo.database", "./System/Library/Extensions.kextcache",
    "./System/Library/Extensions.mkext", "./private/var/vm/*", "./private/tmp/*",
    "./var/log/*", ".Spotlight-V100",
]

MEMORY_LIMIT_MIB = 64
# tar/qel (median wall times) the engine pipe is to reach on each tree.
TARGET = {"small": 1.5, "big": 1.5, "mixed": 1.3, "farm": 1.5, "farm2x": 1.5,
          "sparse": 1.2, "flat": 1.0, "flatlinks": 1.0, "pkg": 1.0, "folders": 1.0}
# The create side's time on the farm of twice the size against the farm's,
# and the extract side's below a chain twice as deep, at most.
GROWTH_LIMIT = 2.3
# The extract side's time below a chain of 400 folders against 100, at most:
# an entry's cost is not to grow with the depth of its folder.
DEPTH_LIMIT = 1.6
RSYNC_TARGET = 2.0
# The clone tool against its own engine pipe (BENCH_CLONE_TOOL=1, the
# default): the engines inside the tool take at most this much longer.
CLONE_TOOL = os.environ.get("BENCH_CLONE_TOOL", "1") == "1"
TOOL_LIMIT = 1.10
STALL_LIMIT_MS = 100
TOOL_BENCH = toolbench.ToolBench(ROOT, BENCH_DIR, env_int("BENCH_TOOL_PRIORITY", 4), CLONE_EXCLUDES)
TIME = "/usr/bin/time"
# Each side of the pipes alone, against a saved archive: 1 to time them too.
SIDES = os.environ.get("BENCH_SIDES", "1") == "1"
# Incremental updates of the small tree after a few changes, as the clone
# tool runs them (-n with the marker of the last clone); QEL_BASE names
# another build of the engine (today's, say) to time against QEL.
INCREMENTAL = os.environ.get("BENCH_INCREMENTAL", "1") == "1"
INCR_CHANGES = env_int("BENCH_INCR_CHANGES", 100)
QEL_BASE = os.environ.get("QEL_BASE", "")

# The tree comparison of the engine's tests: owners, times, links, hard-link
# groups, contents and the user.qel.* attributes of every entry.
sys.path.insert(0, os.path.join(ROOT, "engine", "tests", "tools"))
import treecompare  # noqa: E402


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def fs_type(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True,
                          text=True, check=True).stdout.strip()


def check_real_disk(path):
    kind = fs_type(path)
    if kind in ("tmpfs", "ramfs") and os.environ.get("BENCH_ALLOW_TMPFS") != "1":
        sys.exit(f"{path} is on {kind}; set BENCH_DIR to a folder on a real disk")
    return kind


# ---------------------------------------------------------------- the trees

def stamp_ok(tree, stamp):
    try:
        with open(tree + ".stamp") as f:
            return f.read() == stamp
    except OSError:
        return False


def start_tree(tree, stamp):
    """False when tree was made already for stamp; else clears it for making."""
    if stamp_ok(tree, stamp):
        return False
    shutil.rmtree(tree, ignore_errors=True)
    return True


def write_stamp(tree, stamp):
    with open(tree + ".stamp", "w") as f:
        f.write(stamp)


def make_small(tree):
    """SMALL_FILES files of 0..16 KiB spread over three levels of folders."""
    stamp = f"small {SMALL_FILES}\n"
    if not start_tree(tree, stamp):
        return
    rng = random.Random(1)
    noise = rng.randbytes(1 << 16)
    per_leaf = 100
    leaves = max(1, (SMALL_FILES + per_leaf - 1) // per_leaf)
    made = 0
    for leaf in range(leaves):
        d = os.path.join(tree, f"d{leaf // 100:02d}", f"e{(leaf // 10) % 10}", f"f{leaf % 10}")
        os.makedirs(d, exist_ok=True)
        for i in range(per_leaf):
            if made == SMALL_FILES:
                break
            size = rng.choice((0, 17, 300, 900, 2048, 2500, 4096, 7000, 12000, 16384))
            start = rng.randrange(0, len(noise) - size) if size < len(noise) else 0
            with open(os.path.join(d, f"file{i:03d}.dat"), "wb") as f:
                f.write(noise[start:start + size])
            made += 1
        if leaf % 50 == 0:
            os.symlink(f"file000.dat", os.path.join(d, "link"))
    write_stamp(tree, stamp)


def make_big(tree):
    """BIG_FILES files of BIG_MB MiB of incompressible data."""
    stamp = f"big {BIG_FILES} {BIG_MB}\n"
    if not start_tree(tree, stamp):
        return
    os.makedirs(tree)
    rng = random.Random(2)
    block = rng.randbytes(1 << 20)
    for n in range(BIG_FILES):
        with open(os.path.join(tree, f"big{n}.bin"), "wb") as f:
            for m in range(BIG_MB):
                # Every MiB differs so that nothing below can deduplicate it.
                f.write(hashlib.sha256(f"{n}/{m}".encode()).digest() + block[32:])
        # One odd size: the tail of the file is not a whole block.
        with open(os.path.join(tree, f"big{n}.bin"), "ab") as f:
            f.write(block[:1000 + n])
    write_stamp(tree, stamp)


def make_mixed(tree):
    """A copy of a real mixed tree (by default /usr/share)."""
    stamp = f"mixed {MIXED_SOURCE}\n"
    if not start_tree(tree, stamp):
        return
    subprocess.run(["cp", "-a", MIXED_SOURCE, tree], check=True)
    write_stamp(tree, stamp)


def small_files(rng, noise, folder, names, largest):
    for name in names:
        size = rng.randrange(0, largest + 1)
        start = rng.randrange(0, len(noise) - size)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(noise[start:start + size])


def make_farm(tree, files, folders):
    """A hard-link farm as snapshot backups and package stores have it:
    `files` files of 0..16 KiB in `folders` folders under a/, then two
    copies made of hard links (cp -al a b, cp -al a c)."""
    stamp = f"farm {files} {folders}\n"
    if not start_tree(tree, stamp):
        return
    rng = random.Random(3)
    noise = rng.randbytes(1 << 17)
    per = -(-files // folders)
    for k in range(folders):
        d = os.path.join(tree, "a", f"d{k:04d}")
        os.makedirs(d)
        count = max(0, min(per, files - k * per))
        small_files(rng, noise, d, [f"f{i:04d}" for i in range(count)], 16384)
    for copy in ("b", "c"):
        subprocess.run(["cp", "-al", "a", copy], cwd=tree, check=True)
    write_stamp(tree, stamp)


def make_sparse(tree):
    """A disk image: one file of SPARSE_MB MiB that holds SPARSE_PIECES
    pieces of 1 MiB of random data at spread offsets (4 KiB aligned), the
    rest holes, the end too."""
    stamp = f"sparse {SPARSE_MB} {SPARSE_PIECES}\n"
    if not start_tree(tree, stamp):
        return
    os.makedirs(tree)
    size, piece = SPARSE_MB << 20, 1 << 20
    stride = size // max(1, SPARSE_PIECES)
    if stride < 2 * piece + 4096:
        sys.exit(f"BENCH_SPARSE_MB {SPARSE_MB} leaves no room for holes between {SPARSE_PIECES} pieces")
    rng = random.Random(4)
    with open(os.path.join(tree, "disk.img"), "wb") as f:
        f.truncate(size)
        for i in range(SPARSE_PIECES):
            f.seek(i * stride + rng.randrange(0, (stride - 2 * piece) // 4096) * 4096)
            f.write(rng.randbytes(piece))
    write_stamp(tree, stamp)


def make_flat(tree, links):
    """FLAT_FILES files of 0..4 KiB in one folder (a/); with `links`, a
    second folder (b/) of that many hard links to files of the first."""
    stamp = f"flat {FLAT_FILES} {links}\n"
    if not start_tree(tree, stamp):
        return
    rng = random.Random(5)
    noise = rng.randbytes(1 << 16)
    names = [f"f{i:06d}.dat" for i in range(FLAT_FILES)]
    os.makedirs(os.path.join(tree, "a"))
    small_files(rng, noise, os.path.join(tree, "a"), names, 4096)
    if links:
        os.makedirs(os.path.join(tree, "b"))
        for i, name in enumerate(rng.sample(names, min(links, len(names)))):
            os.link(os.path.join(tree, "a", name), os.path.join(tree, "b", f"l{i:06d}.dat"))
    write_stamp(tree, stamp)


def make_pkg(tree):
    """A package tree: PKG_TOP folders of PKG_SUB folders each, every one of
    those holding PKG_FILES files of 0..4 KiB."""
    stamp = f"pkg {PKG_TOP} {PKG_SUB} {PKG_FILES}\n"
    if not start_tree(tree, stamp):
        return
    rng = random.Random(6)
    noise = rng.randbytes(1 << 16)
    for i in range(PKG_TOP):
        for j in range(PKG_SUB):
            d = os.path.join(tree, f"pkg{i:03d}", f"mod{j:03d}")
            os.makedirs(d)
            small_files(rng, noise, d, [f"file{k}.txt" for k in range(PKG_FILES)], 4096)
    write_stamp(tree, stamp)


def make_deep(tree, depth):
    """A chain of `depth` folders (d/d/.../d) and below it DEEP_FOLDERS
    folders holding one file of 0..4 KiB each."""
    stamp = f"deep {depth} {DEEP_FOLDERS}\n"
    if not start_tree(tree, stamp):
        return
    rng = random.Random(7)
    noise = rng.randbytes(1 << 16)
    bottom = os.path.join(tree, *(["d"] * depth))
    os.makedirs(bottom)
    for i in range(DEEP_FOLDERS):
        d = os.path.join(bottom, f"f{i:05d}")
        os.mkdir(d)
        small_files(rng, noise, d, ["file"], 4096)
    write_stamp(tree, stamp)


def make_folders(tree):
    """FOLDERS_TOP folders of FOLDERS_SUB empty folders each."""
    stamp = f"folders {FOLDERS_TOP} {FOLDERS_SUB}\n"
    if not start_tree(tree, stamp):
        return
    for i in range(FOLDERS_TOP):
        top = os.path.join(tree, f"t{i:03d}")
        os.makedirs(top)
        for j in range(FOLDERS_SUB):
            os.mkdir(os.path.join(top, f"e{j:03d}"))
    write_stamp(tree, stamp)


MAKERS = {"small": make_small, "big": make_big, "mixed": make_mixed,
          "farm": lambda t: make_farm(t, FARM_FILES, FARM_FOLDERS),
          "farm2x": lambda t: make_farm(t, 2 * FARM_FILES, 2 * FARM_FOLDERS),
          "sparse": make_sparse,
          "flat": lambda t: make_flat(t, 0),
          "flatlinks": lambda t: make_flat(t, FLAT_LINKS),
          "pkg": make_pkg, "folders": make_folders}


def deep_depth(tree):
    """The depth of a chain tree named deepN, else None."""
    if tree.startswith("deep") and tree[4:].isdigit() and int(tree[4:]) > 0:
        return int(tree[4:])
    return None


def maker(tree):
    if tree in MAKERS:
        return MAKERS[tree]
    depth = deep_depth(tree)
    if depth:
        return lambda t: make_deep(t, depth)
    return None


def describe(tree):
    files = dirs = other = 0
    size = 0
    for top, dnames, fnames in os.walk(tree):
        dirs += len(dnames)
        for n in fnames:
            st = os.lstat(os.path.join(top, n))
            if os.path.isfile(os.path.join(top, n)) and not os.path.islink(os.path.join(top, n)):
                files += 1
                size += st.st_size
            else:
                other += 1
    return f"{files} files, {dirs} folders, {other} others, {size / 2**20:.0f} MiB"


# ---------------------------------------------------------------- the tools

def qel_pipe(src, dst, engine=None):
    excl = " ".join(f"-X {shlex.quote(p)}" for p in CLONE_EXCLUDES)
    q = shlex.quote(engine or QEL)
    return (f"cd {shlex.quote(src)} && {q} -camF {excl} -b {CREATE_BUF} . | "
            f"(cd {shlex.quote(dst)} && {q} -xjvvvvvvvvvF -b {EXTRACT_BUF} -ua 2>&1) >/dev/null")


def qel_incremental(engine, src, dst, marker, out):
    """The clone tool's incremental update: -n with the marker of the last
    clone, the nine exclusions and the update's tenth."""
    excl = " ".join(f"-X {shlex.quote(p)}" for p in CLONE_EXCLUDES + ["*/BootX"])
    q = shlex.quote(engine)
    return (f"cd {shlex.quote(src)} && {q} -camF -n {shlex.quote(marker)} {excl} -b {CREATE_BUF} . | "
            f"(cd {shlex.quote(dst)} && {q} -xjvvvvvvvvvF -b {EXTRACT_BUF} -ua 2>&1) >{shlex.quote(out)}")


def tar_pipe(src, dst):
    return f"tar -C {shlex.quote(src)} -cf - . | tar -C {shlex.quote(dst)} -xpf -"


def rsync_copy(src, dst):
    return f"rsync -aH {shlex.quote(src + '/')} {shlex.quote(dst + '/')}"


def cp_copy(src, dst):
    return f"cp -a {shlex.quote(src + '/.')} {shlex.quote(dst + '/')}"


def cpio_copy(src, dst):
    return (f"cd {shlex.quote(src)} && find . -depth -print0 | "
            f"cpio -0pdm --quiet {shlex.quote(dst)}")


# "base": the same pipe with the engine QEL_BASE (today's build, say).
COMMANDS = {"qel": qel_pipe, "base": lambda src, dst: qel_pipe(src, dst, QEL_BASE),
            "tar": tar_pipe, "rsync": rsync_copy, "cp": cp_copy, "cpio": cpio_copy}


def saved(tree, kind):
    return os.path.join(BENCH_DIR, "archives", f"{tree}.{kind}")


# Each side alone: creating into a pipe to cat (tar skips reading the files
# when its archive is /dev/null itself) and extracting a saved archive.
def engines():
    """The engines timed on each side alone: QEL, and QEL_BASE when the
    tools name "base"; each extracts the archive it made itself."""
    out = {"qel": QEL}
    if "base" in TOOLS:
        out["base"] = QEL_BASE
    return out


def side_commands(tree):
    excl = " ".join(f"-X {shlex.quote(p)}" for p in CLONE_EXCLUDES)
    ta = shlex.quote(saved(tree, "tar"))
    create, extract = {}, {}
    for label, engine in engines().items():
        q, qa = shlex.quote(engine), shlex.quote(saved(tree, label))
        create[label] = (lambda q: lambda src, dst:
                         f"cd {shlex.quote(src)} && {q} -camF {excl} -b {CREATE_BUF} . | cat >/dev/null")(q)
        extract[label] = (lambda q, qa: lambda src, dst:
                          (f"cd {shlex.quote(dst)} && {q} -xjvvvvvvvvvF -b {EXTRACT_BUF} -ua "
                           f"< {qa} >/dev/null 2>&1"))(q, qa)
    create["tar"] = lambda src, dst: f"tar -C {shlex.quote(src)} -cf - . | cat >/dev/null"
    extract["tar"] = lambda src, dst: f"tar -C {shlex.quote(dst)} -xpf - < {ta}"
    return {"create": create, "extract": extract}


def save_archives(tree, src, env):
    os.makedirs(os.path.dirname(saved(tree, "qel")), exist_ok=True)
    excl = " ".join(f"-X {shlex.quote(p)}" for p in CLONE_EXCLUDES)
    for label, engine in engines().items():
        subprocess.run(f"cd {shlex.quote(src)} && {shlex.quote(engine)} -camF {excl} -b {CREATE_BUF} . "
                       f"> {shlex.quote(saved(tree, label))}", shell=True, check=True, env=env)
    subprocess.run(f"tar -C {shlex.quote(src)} -cf {shlex.quote(saved(tree, 'tar'))} .",
                   shell=True, check=True, env=env)


def time_rounds(tree, src, dst, commands, env, failures, label="", check=None, allocated=None,
                runs=RUNS, over=False, reads=None):
    """Runs every command `runs` times in rotating order; the samples by name.
    The first copies are compared with the source when `check` (by default
    those of the whole pipes); `allocated` (a dict) gets the space each
    first copy takes on the disk. With `over`, each tool copies onto its
    own last copy, which stays (dst is then a folder of one per tool).
    `reads` names, by tool, the file a command reads instead of the source
    (its saved archive): that file is the one brought into the cache."""
    names = list(commands)
    samples = {t: [] for t in names}
    if check is None:
        check = not label
    for run in range(runs):
        order = names[run % len(names):] + names[:run % len(names)]
        for tool in order:
            into = os.path.join(dst, tool) if over else dst
            warm = reads[tool] if reads else src
            if over:
                settle(warm)
            else:
                fresh_destination(warm, dst)
            rc, wall, user, sys_, rss = timed(commands[tool](src, into), env)
            log(f"   run {run + 1} {label}{tool:6s} wall {wall:7.2f}s user {user:6.2f}s "
                f"sys {sys_:6.2f}s peak {rss / 1024:7.1f} MiB exit {rc}")
            if rc != 0:
                failures.append(f"{tree}/{label}{tool} run {run + 1}: exit status {rc}")
            samples[tool].append((wall, user, sys_, rss))
            if run == 0 and allocated is not None:
                allocated[label + tool] = allocated_bytes(into)
            if run == 0 and CHECK and check:
                diffs = compare_trees(src, into)
                if tool in ("qel", "base"):
                    diffs += faithful(src, into)
                if diffs:
                    failures.append(f"{tree}/{label}{tool}: copy differs: " + "; ".join(diffs))
                    log("   copy differs: " + "; ".join(diffs))
    return samples


def faithful(src, dst, limit=5):
    """What a clone must keep beyond what every tool keeps: owners, links,
    hard-link groups and the Mac attributes."""
    problems, _ = treecompare.compare(src, dst)
    # The folder copied into keeps its own time.
    return [p for p in problems if not p.startswith(". ")][:limit]


def timed(cmd, env):
    """Runs cmd in bash; returns exit status, wall, user and system seconds
    and the peak resident size (KiB) of the largest process of the command.

    GNU time does the waiting: a resident peak counts from the fork, so a
    process forked straight from this (large) Python would inherit its size.
    """
    out = os.path.join(BENCH_DIR, "time.out")
    t0 = time.monotonic()
    proc = subprocess.run([TIME, "-o", out, "-f", "%x %U %S %M", "bash", "-c", cmd], env=env)
    wall = time.monotonic() - t0
    with open(out) as f:
        fields = f.read().split()[-4:]
    rc = int(fields[0]) if proc.returncode == 0 else proc.returncode
    return rc, wall, float(fields[1]), float(fields[2]), int(fields[3])


def run_tool(src, env, watch):
    """qelCLONE copying src onto its target; the wall time is the clone's
    own (Start to closing message), user, system and peak the program's;
    the last value holds the event loop's longest stall while the engines
    ran and the longest of the whole run (ms)."""
    steps = TOOL_BENCH.prepare(src)
    cmd, log_file = TOOL_BENCH.command(src, steps)
    rc, whole, user, sys_, rss = timed(cmd, TOOL_BENCH.env(env))
    with open(log_file, errors="replace") as f:
        text = f.read()
    watch.seconds()
    wall, during, longest = TOOL_BENCH.clone_window(text, watch.first, watch.last)
    if wall is None:
        log("   the tool did not finish its steps:\n" + text[-2000:])
        return rc or 1, whole, user, sys_, rss, (during, longest)
    return rc, wall, user, sys_, rss, (during, longest)


def tool_rounds(tree, src, env, failures):
    """The tool's own command line run bare ("pipe") and the tool running
    it ("tool"), alternating; per side the samples and the engines' lifetimes,
    and the tool's event loop stalls."""
    samples = {"pipe": [], "tool": []}
    engines = {"pipe": [], "tool": []}
    gaps = []
    copy = TOOL_BENCH.target(src)
    for run in range(RUNS):
        for side in (("pipe", "tool") if run % 2 == 0 else ("tool", "pipe")):
            fresh_destination(src, copy)
            watch = toolbench.EngineWatch(os.path.dirname(src))
            watch.start()
            if side == "tool":
                rc, wall, user, sys_, rss, gap = run_tool(src, env, watch)
                gaps.append(gap)
            else:
                rc, wall, user, sys_, rss = timed(TOOL_BENCH.pipe_command(src, copy), TOOL_BENCH.env(env))
            engines[side].append(watch.seconds())
            log(f"   run {run + 1} {side:6s} wall {wall:7.2f}s user {user:6.2f}s sys {sys_:6.2f}s "
                f"peak {rss / 1024:7.1f} MiB exit {rc} engines {engines[side][-1]:.2f}s"
                + (f" event loop stall {gaps[-1][0][0]:.0f} ms while they ran "
                   f"{thread_share(gaps[-1][0][1])}, {gaps[-1][1]:.0f} ms in the whole run"
                   if side == "tool" else ""))
            if rc != 0:
                failures.append(f"{tree}/{side} run {run + 1}: exit status {rc}")
            samples[side].append((wall, user, sys_, rss))
            if run == 0 and CHECK:
                diffs = compare_trees(src, copy) + faithful(src, copy)
                if diffs:
                    failures.append(f"{tree}/{side}: copy differs: " + "; ".join(diffs))
                    log("   copy differs: " + "; ".join(diffs))
    subprocess.run(["rm", "-rf", copy], check=True)
    med = {s: statistics.median(v) for s, v in engines.items()}
    whole = {s: statistics.median(x[0] for x in v) for s, v in samples.items()}
    ratio = whole["tool"] / whole["pipe"]
    engine_ratio = med["tool"] / med["pipe"]
    during = [g[0][0] for g in gaps]
    working = max(g[0][1] for g in gaps if g[0][0] == max(during))
    longest = [g[1] for g in gaps]
    return (f"clone tool (medians of {RUNS}): Start to closing message {whole['tool']:.2f} s against the "
            f"bare pipe's {whole['pipe']:.2f} s, tool/pipe {ratio:.2f} "
            f"({'met' if ratio <= TOOL_LIMIT else 'MISSED'}: at most {TOOL_LIMIT:.2f}); the engines "
            f"alone inside the tool {med['tool']:.2f} s, bare {med['pipe']:.2f} s ({engine_ratio:.2f}); "
            f"the event loop stood still at most {max(during):.0f} ms while the engines ran "
            f"{thread_share(working)} "
            f"({'met' if max(during) <= STALL_LIMIT_MS else 'MISSED'}: at most {STALL_LIMIT_MS} ms; "
            f"median of the runs' longest {statistics.median(during):.0f} ms), at most "
            f"{max(longest):.0f} ms in the whole run (the start's and the completion's own commands)\n")


def thread_share(working_ms):
    """What the loop's thread did in its longest stall; the sampler notes
    only stalls of 50 ms or more, so a run without one has no share."""
    if math.isnan(working_ms):
        return "(no stall of 50 ms or more)"
    return f"(its thread working {working_ms:.0f} ms of it, waiting the rest)"


def over_rounds(tree, src, env, failures):
    """Each tool copies the tree once into a folder of its own, then
    OVER_RUNS times again onto that copy, the tools alternating."""
    top = os.path.join(BENCH_DIR, "over", tree)
    subprocess.run(["rm", "-rf", top], check=True)
    commands = {t: COMMANDS[t] for t in TOOLS}
    for tool in commands:
        into = os.path.join(top, tool)
        os.makedirs(into)
        rc = subprocess.run(["bash", "-c", commands[tool](src, into)], env=env).returncode
        if rc != 0:
            failures.append(f"{tree}/over {tool}: the first copy exited {rc}")
    samples = time_rounds(tree, src, top, commands, env, failures, "over ", check=False,
                          runs=OVER_RUNS, over=True)
    for tool in commands:
        diffs = compare_trees(src, os.path.join(top, tool)) if CHECK else []
        if diffs:
            failures.append(f"{tree}/over {tool}: copy differs: " + "; ".join(diffs))
    subprocess.run(["rm", "-rf", top], check=True)
    return samples


def allocated_bytes(root):
    """The disk space the files below root take (st_blocks * 512)."""
    total = 0
    for top, dnames, fnames in os.walk(root):
        for n in fnames:
            total += os.lstat(os.path.join(top, n)).st_blocks * 512
    return total


def fresh_destination(src, dst):
    """Removes the last copy, then settles (below)."""
    if os.path.lexists(dst):
        subprocess.run(["rm", "-rf", dst], check=True)
    os.makedirs(dst)
    settle(src)


def settle(src):
    """Writes out what the last copy left; what the next command reads (a
    tree or an archive) starts cold (BENCH_DROP_CACHES=1) or wholly in the
    file cache, whatever the tool before dropped: with several saved
    archives of a large tree the first one made may have left the cache."""
    os.sync()
    if DROP_CACHES:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    elif WARM:
        subprocess.run(f"find {shlex.quote(src)} -type f -print0 | xargs -0 -r cat >/dev/null",
                       shell=True, check=True)


def compare_trees(src, dst, limit=5):
    """Differences that matter for a clone: names, types, sizes, modes,
    modification times, link targets and file contents of a sample."""
    problems = []

    def entries(root):
        out = {}
        for top, dnames, fnames in os.walk(root):
            for n in dnames + fnames:
                p = os.path.join(top, n)
                out[os.path.relpath(p, root)] = os.lstat(p)
        return out

    a, b = entries(src), entries(dst)
    for name in sorted(set(a) - set(b))[:limit]:
        problems.append(f"missing {name}")
    for name in sorted(set(b) - set(a))[:limit]:
        problems.append(f"extra {name}")
    sampled = 0
    for name in sorted(set(a) & set(b)):
        s, d = a[name], b[name]
        p = os.path.join(src, name)
        if s.st_mode != d.st_mode:
            problems.append(f"mode {name}: {s.st_mode:o} vs {d.st_mode:o}")
        elif os.path.islink(p):
            if os.readlink(p) != os.readlink(os.path.join(dst, name)):
                problems.append(f"link target {name}")
        elif os.path.isfile(p):
            if s.st_size != d.st_size:
                problems.append(f"size {name}: {s.st_size} vs {d.st_size}")
            elif int(s.st_mtime) != int(d.st_mtime):
                problems.append(f"mtime {name}")
            elif sampled < 200 or s.st_size > 2**26 or s.st_blocks * 512 < s.st_size:
                sampled += 1
                if not same_content(p, os.path.join(dst, name)):
                    problems.append(f"content {name}")
        if len(problems) >= limit:
            break
    return problems


def same_content(a, b):
    if os.path.getsize(a) > 2**26:
        return subprocess.run(["cmp", "-s", a, b]).returncode == 0
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


# ---------------------------------------------------------------- incremental

def change_tree(root, count, seed):
    """Changes `count` files of the tree as a user would between two clones:
    a quarter each rewritten, renamed, given another mode, moved into
    another folder. The same seed makes the same changes in two copies."""
    files, folders = [], []
    for top, dnames, fnames in os.walk(root):
        dnames.sort()
        folders.append(top)
        files.extend(os.path.join(top, n) for n in sorted(fnames)
                     if not os.path.islink(os.path.join(top, n)))
    rng = random.Random(seed)
    for i, path in enumerate(rng.sample(files, count)):
        kind = i % 4
        if kind == 0:
            with open(path, "ab") as f:
                f.write(b"changed\n")
        elif kind == 1:
            os.rename(path, path + f".r{seed}")
        elif kind == 2:
            os.chmod(path, 0o600 if os.stat(path).st_mode & 0o044 else 0o644)
        else:
            into = rng.choice(folders)
            os.rename(path, os.path.join(into, f"moved{seed}-{i}-{os.path.basename(path)}"))


def record_completion(marker):
    """What the clone tool writes into its marker when its run completed:
    the moment, keeping the marker's time (the run's start)."""
    st = os.stat(marker)
    now = time.time_ns()
    with open(marker, "w") as f:
        f.write(f"completed {now // 1000000000}.{now % 1000000000:09d}\n")
    os.utime(marker, ns=(st.st_atime_ns, st.st_mtime_ns))


def carried(out):
    with open(out, "rb") as f:
        return sum(1 for line in f if line.startswith(b"VL:"))


def incremental_rounds(tree, src, env, failures):
    """Each engine gets a copy of the tree of its own, cloned in full once
    (which stamps it as that build stamps), then RUNS rounds: the same
    changes in every copy, and the update timed, the engines alternating.
    Ours must leave every path of the source on its target; what today's
    build misses is told."""
    engines = {"qel": QEL}
    if QEL_BASE:
        engines["base"] = QEL_BASE
    work = {}
    for label, engine in engines.items():
        top = os.path.join(BENCH_DIR, "incremental", label)
        subprocess.run(["rm", "-rf", top], check=True)
        os.makedirs(top)
        copy, dst = os.path.join(top, "src"), os.path.join(top, "dst")
        subprocess.run(["cp", "-a", src, copy], check=True)
        os.makedirs(dst)
        marker, started = os.path.join(top, "marker"), os.path.join(top, "started")
        open(started, "w").close()
        full = qel_pipe(copy, dst).replace(shlex.quote(QEL), shlex.quote(engine))
        rc = subprocess.run(["bash", "-c", full], env=env).returncode
        if rc != 0:
            failures.append(f"{tree}/incremental {label}: the full clone exited {rc}")
        record_completion(started)
        os.rename(started, marker)
        work[label] = (engine, copy, dst, marker, started, os.path.join(top, "out"))
    samples = {label: [] for label in engines}
    moved = {label: [] for label in engines}
    missed = {}
    labels = list(engines)
    for run in range(RUNS):
        for label in labels:
            change_tree(work[label][1], INCR_CHANGES, run + 1)
        for label in labels[run % len(labels):] + labels[:run % len(labels)]:
            engine, copy, dst, marker, started, out = work[label]
            if DROP_CACHES:
                with open("/proc/sys/vm/drop_caches", "w") as f:
                    f.write("3\n")
            open(started, "w").close()
            rc, wall, user, sys_, rss = timed(qel_incremental(engine, copy, dst, marker, out), env)
            record_completion(started)
            os.rename(started, marker)
            moved[label].append(carried(out))
            log(f"   run {run + 1} incremental {label:5s} wall {wall:7.2f}s user {user:6.2f}s "
                f"sys {sys_:6.2f}s peak {rss / 1024:7.1f} MiB exit {rc} entries {moved[label][-1]}")
            if rc != 0:
                failures.append(f"{tree}/incremental {label} run {run + 1}: exit status {rc}")
            samples[label].append((wall, user, sys_, rss))
    for label in labels:
        engine, copy, dst, *_ = work[label]
        problems, _ = treecompare.compare(copy, dst, source_paths=True)
        if label == "qel" and problems:
            failures.append(f"{tree}/incremental: copy differs: " + "; ".join(problems[:5]))
        missed[label] = len(problems)
    subprocess.run(["rm", "-rf", os.path.join(BENCH_DIR, "incremental")], check=True)
    rows = []
    for label in labels:
        wall, user, sys_ = (statistics.median(x[i] for x in samples[label]) for i in range(3))
        rows.append([label, f"{wall:.2f}", f"{user:.2f}", f"{sys_:.2f}",
                     f"{max(x[3] for x in samples[label]) / 1024:.1f}",
                     f"{statistics.median(moved[label]):.0f}", str(missed[label])])
    table = fmt_table(rows, ["engine", "wall s", "user s", "sys s", "peak MiB", "entries carried",
                             "source paths differing after"])
    note = ""
    if "base" in samples:
        ratio = (statistics.median(x[0] for x in samples["qel"])
                 / statistics.median(x[0] for x in samples["base"]))
        note = f"incremental qel/base {ratio:.2f} (medians of wall time)\n"
    return (f"incremental update after {INCR_CHANGES} changes (medians of {RUNS}; "
            f"base: {QEL_BASE or '-'}):\n\n{table}\n\n{note}")


# ---------------------------------------------------------------- the report

def medians(samples):
    """Per tool: median wall, user and system time, highest peak (KiB)."""
    return {t: [statistics.median(x[i] for x in v) for i in range(3)] + [max(x[3] for x in v)]
            for t, v in samples.items() if v}


def timed_line(med):
    """qel 1.02 s (cpu 2.10 s, peak 20.8 MiB), tar ..., tar/qel 1.44"""
    parts = [f"{t} {m[0]:.2f} s (cpu {m[1] + m[2]:.2f} s, peak {m[3] / 1024:.1f} MiB)"
             for t, m in med.items()]
    for t in med:
        if t != "qel" and "qel" in med:
            parts.append(f"{t}/qel {med[t][0] / med['qel'][0]:.2f}")
    return ", ".join(parts)


def summary(figures):
    """One row per tree: the pipes, each side alone and the copies over the
    last copy, wall seconds qel / tar, and the peaks."""
    if len(figures) < 2:
        return ""
    rows = []
    pair = lambda m: (f"{m['qel'][0]:.2f} / {m['tar'][0]:.2f}" if "qel" in m and "tar" in m else "-")
    ratio = lambda m, t: (f"{m[t][0] / m['qel'][0]:.2f}" if "qel" in m and t in m else "-")
    peak = lambda m: f"{m['qel'][3] / 1024:.1f}" if "qel" in m else "-"
    for tree, f in figures.items():
        create, extract = f["sides"].get("create", {}), f["sides"].get("extract", {})
        rows.append([tree, pair(f["pipe"]), ratio(f["pipe"], "tar"), peak(f["pipe"]),
                     pair(create), ratio(create, "tar"), peak(create),
                     pair(extract), ratio(extract, "tar"), peak(extract),
                     pair(f["over"]), ratio(f["over"], "tar")]
                    + ([ratio(f["pipe"], "base"), ratio(create, "base"), ratio(extract, "base")]
                       if "base" in TOOLS else []))
    header = (["tree", "pipe qel / tar s", "tar/qel", "qel peak MiB",
               "create alone qel / tar s", "tar/qel", "qel peak MiB",
               "extract alone qel / tar s", "tar/qel", "qel peak MiB",
               "over the last copy qel / tar s", "tar/qel"]
              + (["pipe base/qel", "create base/qel", "extract base/qel"] if "base" in TOOLS else []))
    return "### Summary (wall seconds, medians)\n\n" + fmt_table(rows, header) + "\n"


def growth_report(figures):
    """How the sides' costs grow with the tree: the farm at twice its size
    (create side), and the chains of folders by depth (extract side)."""
    out = []
    side = lambda tree, s: figures.get(tree, {}).get("sides", {}).get(s, {})
    farm, farm2 = side("farm", "create"), side("farm2x", "create")
    if farm and farm2:
        rows = []
        for t in farm:
            if t in farm2:
                r = farm2[t][0] / farm[t][0]
                mark = f" ({'met' if r <= GROWTH_LIMIT else 'MISSED'}: at most {GROWTH_LIMIT})" if t == "qel" else ""
                cpu, cpu2 = farm[t][1] + farm[t][2], farm2[t][1] + farm2[t][2]
                rows.append([t, f"{farm[t][0]:.2f}", f"{farm2[t][0]:.2f}", f"{r:.2f}{mark}",
                             f"{cpu:.2f}", f"{cpu2:.2f}", f"{cpu2 / cpu:.2f}" if cpu else "-",
                             f"{farm[t][3] / 1024:.1f}", f"{farm2[t][3] / 1024:.1f}"])
        out.append("create side alone, farm and the farm of twice its size:\n\n" + fmt_table(
            rows, ["tool", "farm s", "farm2x s", "farm2x/farm", "farm cpu s", "farm2x cpu s",
                   "cpu farm2x/farm", "farm peak MiB", "farm2x peak MiB"]) + "\n")
    deep = sorted((deep_depth(t), t) for t in figures if deep_depth(t) and side(t, "extract"))
    if deep:
        tools = list(side(deep[0][1], "extract"))
        rows = []
        for i, (depth, tree) in enumerate(deep):
            ext = side(tree, "extract")
            row = [str(depth)] + [f"{ext[t][0]:.2f}" if t in ext else "-" for t in tools]
            prev = side(deep[i - 1][1], "extract") if i else {}
            for t in tools:
                if t in prev and t in ext:
                    r = ext[t][0] / prev[t][0]
                    twice = depth == 2 * deep[i - 1][0]
                    mark = (f" ({'met' if r <= GROWTH_LIMIT else 'MISSED'}: at most {GROWTH_LIMIT})"
                            if t == "qel" and twice else "")
                    row.append(f"{r:.2f}{mark}")
                else:
                    row.append("-")
            row.append(f"{ext['qel'][3] / 1024:.1f}" if "qel" in ext else "-")
            rows.append(row)
        out.append("extract side alone below a chain of folders, by depth (each ratio against the "
                   "depth before):\n\n" + fmt_table(
                       rows, ["depth"] + [f"{t} s" for t in tools] + [f"{t} ratio" for t in tools]
                       + ["qel peak MiB"]) + "\n")
        by_depth = dict(deep)
        if 100 in by_depth and 400 in by_depth:
            shallow, deeper = side(by_depth[100], "extract"), side(by_depth[400], "extract")
            rows = []
            for t in tools:
                if t in shallow and t in deeper:
                    r = deeper[t][0] / shallow[t][0]
                    mark = f" ({'met' if r <= DEPTH_LIMIT else 'MISSED'}: at most {DEPTH_LIMIT})" if t == "qel" else ""
                    rows.append([t, f"{shallow[t][0]:.2f}", f"{deeper[t][0]:.2f}", f"{r:.2f}{mark}"])
            out.append("extract side alone, 400 levels against 100:\n\n" + fmt_table(
                rows, ["tool", "deep100 s", "deep400 s", "deep400/deep100"]) + "\n")
    return "### Growth\n\n" + "\n".join(out) if out else ""


def fmt_table(rows, header):
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
    sep = "|" + "|".join("-" * (w + 2) for w in widths) + "|"
    return "\n".join([line(header), sep] + [line(r) for r in rows])


def main():
    os.makedirs(BENCH_DIR, exist_ok=True)
    kind = check_real_disk(BENCH_DIR)
    for t in TOOLS:
        if t not in COMMANDS:
            sys.exit(f"unknown tool {t}; known: {', '.join(COMMANDS)}")
    if not os.access(TIME, os.X_OK):
        sys.exit(f"{TIME} is missing (Debian package time; tools/deps.sh installs it)")
    if "qel" in TOOLS and not os.access(QEL, os.X_OK):
        sys.exit(f"no engine at {QEL} (build first or set QEL)")
    if "base" in TOOLS and not QEL_BASE:
        sys.exit("the tool base is the pipe of QEL_BASE; set it")
    if QEL_BASE and not os.access(QEL_BASE, os.X_OK):
        sys.exit(f"no engine at {QEL_BASE} (QEL_BASE)")
    if CLONE_TOOL and TOOL_BENCH.missing():
        sys.exit(f"no {TOOL_BENCH.missing()} (build the clone tool first, or BENCH_CLONE_TOOL=0)")
    env = dict(os.environ)
    env["QELEXECLOG"] = os.path.join(BENCH_DIR, "qelexeclog")
    env["LC_ALL"] = "C"

    log(f"bench folder {BENCH_DIR} ({kind}), {os.cpu_count()} cores, {RUNS} runs, "
        f"load average {', '.join(f'{x:.1f}' for x in os.getloadavg())}")
    report = []
    failures = []
    figures = {}
    for tree in TREES:
        if not maker(tree):
            sys.exit(f"unknown tree {tree}; known: {', '.join(MAKERS)}, deepN (a chain of N folders), "
                     f"shapes ({','.join(SHAPES)})")
    for tree in TREES:
        src = os.path.join(BENCH_DIR, "src", tree)
        os.makedirs(os.path.dirname(src), exist_ok=True)
        log(f"== tree {tree}: making {src}")
        maker(tree)(src)
        what = describe(src)
        log(f"   {what}")
        dst = os.path.join(BENCH_DIR, "dst", tree)
        pipe = DEEP_PIPE or not deep_depth(tree)
        allocated = {} if tree == "sparse" else None
        samples = {}
        if pipe:
            samples = time_rounds(tree, src, dst, {t: COMMANDS[t] for t in TOOLS}, env, failures,
                                  allocated=allocated)
        sides = {}
        if SIDES:
            save_archives(tree, src, env)
            for side, commands in side_commands(tree).items():
                # Without the pipe, the extract side's first copies are
                # the ones compared with the source.
                reads = ({t: saved(tree, t) for t in commands}
                         if side == "extract" else None)
                sides[side] = time_rounds(tree, src, dst, commands, env, failures, side + " ",
                                          check=side == "extract" and not pipe,
                                          allocated=allocated if side == "extract" else None,
                                          reads=reads)
            for archive_kind in list(engines()) + ["tar"]:
                os.unlink(saved(tree, archive_kind))
        subprocess.run(["rm", "-rf", dst], check=True)
        over = over_rounds(tree, src, env, failures) if OVER_COPY and tree in OVER_TREES else {}
        tool_note = tool_rounds(tree, src, env, failures) if CLONE_TOOL and pipe else ""
        if INCREMENTAL and tree == "small":
            tool_note += incremental_rounds(tree, src, env, failures)
        med = medians(samples)
        figures[tree] = {"pipe": med, "sides": {k: medians(v) for k, v in sides.items()},
                         "over": medians(over)}
        base = med["qel"][0] if "qel" in med else None
        rows = []
        for t in med:
            wall, user, sys_, rss = med[t]
            ratio = f"{wall / base:.2f}" if base else "-"
            rows.append([t, f"{wall:.2f}", f"{user:.2f}", f"{sys_:.2f}", f"{rss / 1024:.1f}", ratio])
        table = (fmt_table(rows, ["tool", "wall s", "user s", "sys s", "peak MiB", "tool/qel"]) if rows
                 else "(whole pipes not timed: BENCH_DEEP_PIPE=1 times them)")
        note = ""
        if "qel" in med and "tar" in med:
            ok_time = med["tar"][0] >= TARGET.get(tree, 1.0) * med["qel"][0]
            ok_mem = med["qel"][3] <= MEMORY_LIMIT_MIB * 1024
            note = (f"tar/qel {med['tar'][0] / med['qel'][0]:.2f} "
                    f"({'met' if ok_time else 'MISSED'}: at least {TARGET.get(tree, 1.0):.1f}), "
                    f"qel peak {med['qel'][3] / 1024:.1f} MiB "
                    f"({'met' if ok_mem else 'MISSED'}: at most {MEMORY_LIMIT_MIB} MiB)\n")
        if "qel" in med and "rsync" in med:
            r = med["rsync"][0] / med["qel"][0]
            note += f"rsync/qel {r:.2f} ({'met' if r >= RSYNC_TARGET else 'MISSED'}: at least {RSYNC_TARGET:.1f})\n"
        if "qel" in med and "base" in med:
            note += f"base/qel {med['base'][0] / med['qel'][0]:.2f} (today's engine: {QEL_BASE})\n"
        for side, side_samples in sides.items():
            note += f"{side} side alone: " + timed_line(medians(side_samples)) + "\n"
        if over:
            note += (f"over the tool's own last copy (medians of {OVER_RUNS}): "
                     + timed_line(medians(over)) + "\n")
        if allocated is not None:
            note += (f"allocated on the disk (st_blocks * 512): source {allocated_bytes(src) / 2**20:.1f} MiB, "
                     + ", ".join(f"{t} copy {n / 2**20:.1f} MiB" for t, n in allocated.items()) + "\n")
        note += tool_note
        block = f"### {tree}: {what}\n\n{table}\n\n{note}"
        report.append(block)
        print("\n" + block, flush=True)
    for part in (summary(figures), growth_report(figures)):
        if part:
            report.append(part)
            print("\n" + part, flush=True)

    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    head = (f"{os.cpu_count()} cores, load average {load} at the end, file system {kind}, "
            f"{RUNS} runs per tool, medians of wall, user and system time, highest peak of "
            f"the largest process.\n")
    with open(RESULTS, "w") as f:
        f.write(head + "\n" + "\n".join(report))
        if failures:
            f.write("\nProblems:\n" + "".join(f"- {x}\n" for x in failures))
    print(head)
    print(f"results written to {RESULTS}")
    if failures:
        print("problems:\n" + "\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
