#!/usr/bin/python3
"""A remote tape server for tests that answers from a plan and can misbehave.

It speaks the rmt line protocol on standard input and output over a file
(like the real server) unless the plan says otherwise. Environment:

  FAKERMT_PLAN  a file with one reply per line, used in order, one per
                command received; a line "-" (or a plan that has run out)
                gives the normal answer. Other lines are Python expressions
                of bytes (b'A3\\nabc', b'd' * 512) sent as they are, except:
                  "sleep S"         wait S seconds, then answer normally
                  "pieces S BYTES"  BYTES in 1-byte pieces, S seconds apart
                  "last BYTES"      BYTES, then end
                  "part N"          write only the first N bytes of a
                                    write's data, and say so
                  "exit"            end at once, answering nothing
                  "always BYTES"    BYTES to this and every later command
  FAKERMT_LOG   a file that receives every command exactly as it came
  FAKERMT_SPLIT when set, each connection takes the plan's lines up to a
                line "===" and leaves the rest of the file to the next one;
                a connection that finds the file empty answers normally
  FAKERMT_SHORT when set to N, a normal read or write moves at most N bytes
                and says so, as a server that takes and gives its data in
                pieces
  FAKERMT_BAD   "OFFSET" or "OFFSET TIMES": a normal read that starts at
                byte OFFSET of the file is answered "E5" (input/output
                error) and moves nothing, every time or the first TIMES
                times: a bad spot of the medium
"""

import os
import sys
import time

inp = sys.stdin.buffer
out = sys.stdout.buffer
log = open(os.environ["FAKERMT_LOG"], "ab", buffering=0) if os.environ.get("FAKERMT_LOG") else None
plan = []
if os.environ.get("FAKERMT_PLAN"):
    with open(os.environ["FAKERMT_PLAN"]) as f:
        plan = [line.rstrip("\n") for line in f]
    if os.environ.get("FAKERMT_SPLIT"):
        at = plan.index("===") if "===" in plan else len(plan)
        plan, rest = plan[:at], plan[at + 1 :]
        with open(os.environ["FAKERMT_PLAN"], "w") as f:
            f.write("".join(line + "\n" for line in rest))
fd = None
short = int(os.environ["FAKERMT_SHORT"]) if os.environ.get("FAKERMT_SHORT") else None
always = None
bad = os.environ.get("FAKERMT_BAD", "").split()
bad_at = int(bad[0]) if bad else None
bad_left = int(bad[1]) if len(bad) > 1 else None


def line():
    text = inp.readline()
    if log:
        log.write(text)
    if not text:
        sys.exit(0)
    return text.rstrip(b"\n").decode("latin-1")


def send(data):
    out.write(data)
    out.flush()


def error(e):
    send(b"E%d\n%s\n" % (e.errno or 5, os.strerror(e.errno or 5).encode()))


def normal(cmd, args, data):
    global fd, bad_left
    try:
        if cmd == "O":
            fd = os.open(args[0], int(args[1]), 0o666)
            send(b"A0\n")
        elif cmd == "C":
            os.close(fd)
            fd = None
            send(b"A0\n")
        elif cmd == "R":
            if bad_at is not None and os.lseek(fd, 0, os.SEEK_CUR) == bad_at and bad_left != 0:
                if bad_left is not None:
                    bad_left -= 1
                raise OSError(5, "Input/output error")
            got = os.read(fd, min(int(args[0]), short or int(args[0])))
            send(b"A%d\n" % len(got) + got)
        elif cmd == "W":
            send(b"A%d\n" % os.write(fd, data[:short] if short else data))
        elif cmd == "L":
            send(b"A%d\n" % os.lseek(fd, int(args[1]), int(args[0])))
        else:
            send(b"E22\nGarbage command\n")
            sys.exit(0)
    except OSError as e:
        error(e)


ARGS = {"O": 2, "L": 2, "R": 1, "W": 1, "C": 1, "X": 1}

while True:
    first = inp.read(1)
    if log:
        log.write(first)
    if not first:
        break
    cmd = first.decode("latin-1")
    n = ARGS.get(cmd, 1)
    args = [line() for _ in range(n)]
    data = b""
    if cmd == "W":
        data = inp.read(int(args[0]))
        if log:
            log.write(data)
    step = always or (plan.pop(0) if plan else "-")
    if step.startswith("always "):
        step = always = step[7:]
    if step == "exit":
        sys.exit(0)
    if step.startswith("sleep "):
        time.sleep(float(step.split()[1]))
        step = "-"
    if step.startswith("part "):
        send(b"A%d\n" % os.write(fd, data[: int(step.split()[1])]))
        continue
    if step.startswith("last "):
        send(eval(step[5:], {"__builtins__": {}}))
        sys.exit(0)
    if step.startswith("pieces "):
        _, delay, text = step.split(" ", 2)
        for b in eval(text, {"__builtins__": {}}):
            send(bytes([b]))
            time.sleep(float(delay))
        continue
    if step == "-":
        if cmd == "X":
            sys.exit(0)
        normal(cmd, args, data)
    else:
        send(eval(step, {"__builtins__": {}}))
