"""The clone tool in the clone benchmark.

Two more ways to copy a tree, beside the bare engine pipe and the other
copy tools:

  pipe  the clone tool's own command line (sudo, nice, the exclusions, the
        buffer sizes of its priority level, the target entered with "&&"),
        run by the shell with its output thrown away;
  tool  qelCLONE itself, started headless (Qt's offscreen platform) and
        driven through its automation setting as a user would: the password,
        the source and the target chosen, Start, the closing message. Its
        wall time runs from the press on Start to the closing message: the
        clone's start (services paused, markers), the engines with the tool
        following their output and measuring the target once a second, and
        the completion (markers moved, last-clone stamp, services restored).

The tool's volumes are directory volumes: the trees' folder is the volumes
folder, the target a folder beside the trees. Every file the tool and its
command stand-ins write (preferences, stand-in state, markers, last-clone
stamp) stays in the bench folder.
"""

import os
import re
import shlex
import threading
import time

# Buffer size and niceness of each priority level, as the tool chooses them.
PRIORITY_ROWS = [("16k", "19"), ("32k", "9"), ("128k", "5"), ("512k", "-5"), ("1024k", "-18")]

STEPS = """wait-enabled efPasswd
type efPasswd bench
press PushButton1
choose puSource {source}
choose puClone {target}
gap-start
press pbClone
wait-dialog
gap-report
answer action
wait-text pbClone Start
quit
wait-dialog
answer action
"""


class EngineWatch(threading.Thread):
    """How long engine processes working in a folder exist: the time from
    the first one seen to the last one gone, polled every few milliseconds.
    The same measure for the bare pipe and for the pipe inside the tool
    tells whether the tool slows the engines down."""

    def __init__(self, folder, name="qel_4", interval=0.005):
        super().__init__(daemon=True)
        self.folder = os.path.realpath(folder)
        self.name = name
        self.interval = interval
        self.first = self.last = None
        self.stop_flag = threading.Event()

    def engines_running(self):
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() != self.name:
                        continue
                if os.readlink(f"/proc/{pid}/cwd").startswith(self.folder):
                    return True
            except OSError:
                continue
        return False

    def run(self):
        while not self.stop_flag.is_set():
            now = time.monotonic()
            if self.engines_running():
                if self.first is None:
                    self.first = now
                self.last = now
            time.sleep(self.interval)

    def seconds(self):
        self.stop_flag.set()
        self.join()
        if self.first is None:
            return float("nan")
        return self.last - self.first + self.interval


class ToolBench:
    def __init__(self, root, bench_dir, priority, excludes):
        self.root = root
        self.bench_dir = bench_dir
        self.priority = min(max(priority, 0), len(PRIORITY_ROWS) - 1)
        self.excludes = excludes
        self.program = os.environ.get("QELCLONE", os.path.join(root, "build", "clonetool", "qelCLONE"))
        self.engines = os.path.dirname(self.program)
        self.work = os.path.join(bench_dir, "tool")
        self.used = {}

    def missing(self):
        for path in (self.program, os.path.join(self.engines, "qel_4"), os.path.join(self.stand_ins(), "sudo")):
            if not os.access(path, os.X_OK):
                return path
        return None

    def stand_ins(self):
        return os.path.join(self.root, "build", "bin")

    def target(self, src):
        """The tool's target: a directory volume beside the trees."""
        return os.path.join(os.path.dirname(src), "target-" + os.path.basename(src))

    def env(self, base):
        env = dict(base)
        env["PATH"] = self.stand_ins() + ":" + env.get("PATH", "/usr/bin:/bin")
        return env

    def pipe_command(self, src, dst):
        """The tool's command line for a full clone at its priority level."""
        buf, nice = PRIORITY_ROWS[self.priority]
        extract = str(int(buf[:-1]) * 4)
        engine = shlex.quote(os.path.join(self.engines, "qel_4"))
        patterns = shlex.quote(os.path.join(self.engines, "qelxpat"))
        excl = " ".join(f'-X "{p}"' for p in self.excludes)
        return (f"export QELXPAT={patterns} ; cd {shlex.quote(src)} ;  if [ $? -eq 0 ]; then "
                f"{{ sudo env QELXPAT={patterns} nice -n {nice} {engine} -camF {excl} -b {buf} . ; "
                f"echo $? >/dev/null ; }} |  (cd {shlex.quote(dst)} && sudo nice -n {nice} {engine} "
                f"-xjvvvvvvvvvF -b {extract}k -ua 2>&1 ) >/dev/null; fi")

    def _used_kb(self, tree):
        if tree not in self.used:
            total = 0
            for top, dnames, fnames in os.walk(tree):
                for n in dnames + fnames:
                    total += os.lstat(os.path.join(top, n)).st_blocks * 512
            self.used[tree] = total // 1024 + 4
        return self.used[tree]

    def prepare(self, src):
        """The tool's own folders: preferences with the priority level, the
        stand-ins' state (daemon loaded, sizes of the trees so that listing
        the volumes does not measure them), the system folders."""
        for sub in ("config", "state", "system/etc", "system/tmp"):
            os.makedirs(os.path.join(self.work, sub), exist_ok=True)
        with open(os.path.join(self.work, "config", "org.qel.qelclone"), "w") as f:
            f.write(f"PriorityLevel={self.priority}\n")
        with open(os.path.join(self.work, "state", "launchctl"), "w") as f:
            f.write("com.apple.fseventsd=loaded\n")
        volumes = os.path.dirname(src)
        with open(os.path.join(self.work, "state", "df"), "w") as f:
            for name in sorted(os.listdir(volumes)):
                tree = os.path.join(volumes, name)
                if not os.path.isdir(tree):
                    continue
                used = self._used_kb(tree)
                f.write(f"{tree}={used * 4} {used} {used * 3}\n")
        steps = os.path.join(self.work, "steps")
        with open(steps, "w") as f:
            f.write(STEPS.format(source=os.path.basename(src), target=os.path.basename(self.target(src))))
        return steps

    def command(self, src, steps):
        log = os.path.join(self.work, "automation.log")
        settings = {
            "QT_QPA_PLATFORM": "offscreen",
            "QEL_AUTOMATION": steps,
            "QEL_DIRECTORY_VOLUMES": os.path.dirname(src),
            "QEL_MACTOOLS_STATE": os.path.join(self.work, "state"),
            "QEL_SYSTEM_ROOT": os.path.join(self.work, "system"),
            "XDG_CONFIG_HOME": os.path.join(self.work, "config"),
        }
        assigns = " ".join(f"{k}={shlex.quote(v)}" for k, v in settings.items())
        return f"{assigns} timeout 3600 {shlex.quote(self.program)} 2>{shlex.quote(log)}", log

    @staticmethod
    def clone_window(log_text, engines_first, engines_last):
        """Seconds from the press on Start to the closing message, and the
        longest stall of the event loop (ms) while the engines ran (the
        monotonic times of their first and last sighting)."""
        times = {}
        gap = 0.0
        for line in log_text.splitlines():
            m = re.match(r"automation: ([0-9.]+) (.*)$", line)
            if not m:
                continue
            t, what = float(m.group(1)), m.group(2)
            stall = re.match(r"stall ([0-9.]+) ms until ([0-9.]+)$", what)
            if stall and engines_first is not None:
                ms, end = float(stall.group(1)), float(stall.group(2))
                if end > engines_first and end - ms / 1000 < engines_last:
                    gap = max(gap, ms)
            elif what not in times:
                times[what] = t
        if "press pbClone" not in times or "wait-dialog" not in times:
            return None, gap
        return times["wait-dialog"] - times["press pbClone"], gap
