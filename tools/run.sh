#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: a folder cloned
# through the engine pipe exactly as the clone tool runs it,
#   (cd SRC && qel -camF -b 16k .) | (cd DST && qel -xjvvvvvvvvvF -b 64k -ua)
# showing the per-file lines as they go by, then a check that the copy
# equals the source entry by entry.
#
# Usage: tools/run.sh [--keep] [FOLDER]
# Without FOLDER a sample tree is made. A folder you name is only read,
# except that the create side stamps each archived entry's backup time
# (the extended attribute user.qel.btime), as every clone does.
# Everything the run makes (the sample tree, the copy) is in one new folder
# /tmp/qelclone.XXXXXX, removed at the end unless --keep is given.
#
#        tools/run.sh --gui [--keep]
# Starts qelCLONE with two directory volumes made for the demonstration,
# "Sample Source" (the sample tree, a copy of /usr/share/doc and a large
# file) and an empty "Sample Target", listed besides the machine's own volumes. The
# command stand-ins keep their state, the tool its preferences, markers and
# last-clone stamp in the demonstration's own folder under /tmp.
# On a desktop the window opens for you. Without a display (DISPLAY and
# WAYLAND_DISPLAY empty) the whole job runs by itself on a virtual X server
# (as root): the tool starts, the sample volumes are chosen, a full clone
# runs and its closing message is answered, CLONE Watch hides the window
# behind the status item and a click on the item brings it back; then the
# copy is compared with the source, and build/demo/ holds a picture of each
# step.
set -euo pipefail
cd "$(dirname "$0")/.."

gui=0
headless=0
keep=0
folders=()
for arg in "$@"; do
    case "$arg" in
        --gui) gui=1 ;;
        --keep) keep=1 ;;
        -*) echo "run.sh: unknown option $arg (usage: tools/run.sh [--gui] [--keep] [FOLDER])" >&2; exit 2 ;;
        *) folders+=("$arg") ;;
    esac
done
set -- "${folders[@]+"${folders[@]}"}"
if [ "$gui" = 1 ]; then
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        headless=1
        if [ "$(id -u)" -ne 0 ]; then
            echo "run.sh --gui: no display; the demonstration on a virtual X server runs the tool's privileged" \
                 "steps and needs root (sudo ./tools/run.sh --gui), or start it from a desktop session" >&2
            exit 2
        fi
    fi
fi

./tools/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only the programs this job runs; ./tools/test.sh builds the tests.
if [ "$gui" = 1 ]; then
    cmake --build build -j"$(nproc)" --target qelCLONE
else
    cmake --build build -j"$(nproc)" --target qel
fi

QEL="$PWD/build/engine/qel"
COMPARE="$PWD/engine/tests/tools/treecompare.py"
work="$(mktemp -d /tmp/qelclone.XXXXXX)"
# The run's folder goes at the end, also when the run fails or is
# interrupted, unless it is to be kept.
finish() {
    if [ "$keep" = 1 ]; then
        echo "Kept $work ($(du -sh "$work" 2>/dev/null | cut -f1)); remove it with: rm -rf $work"
    else
        rm -rf "$work"
    fi
}
trap finish EXIT

make_sample() {
    local s="$1"
    mkdir -p "$s/Documents/Letters" "$s/Applications/Tool.app/Contents" "$s/Library/empty"
    printf 'Dear reader,\nthis tree was cloned by qel.\n' >"$s/Documents/Letters/hello.txt"
    head -c 3000000 /dev/urandom >"$s/Documents/photo.raw"       # big: progress lines
    head -c 1792 /dev/urandom >"$s/Documents/exactly-one-block"
    : >"$s/Documents/empty"
    truncate -s 8M "$s/Documents/sparse.img"                        # a hole with data at
    printf 'end' | dd of="$s/Documents/sparse.img" bs=1 seek=4000000 conv=notrunc status=none
    printf '#!/bin/sh\necho tool\n' >"$s/Applications/Tool.app/Contents/tool"
    chmod 4755 "$s/Applications/Tool.app/Contents/tool"
    ln -s ../Documents/Letters/hello.txt "$s/Library/hello-link"
    ln -s /nowhere/at/all "$s/Library/dangling"
    ln "$s/Documents/Letters/hello.txt" "$s/Documents/hello-hardlink"
    mkfifo "$s/Library/pipe"
    chmod 700 "$s/Library/empty"
    # Mac metadata: Finder information and a resource fork.
    python3 - "$s/Documents/Letters/hello.txt" <<'PY'
import os, sys
os.setxattr(sys.argv[1], "user.qel.finderinfo", b"TEXTqelC" + bytes(24))
os.setxattr(sys.argv[1], "user.qel.rsrc", b"resource fork " * 140)
PY
    if [ "$(id -u)" -eq 0 ]; then
        mknod "$s/Library/null" c 1 3
        chown -R 1:1 "$s/Applications"
        chown 2:3 "$s/Documents/photo.raw"
    fi
    touch -h -d '2001-03-24 12:00' "$s/Library/hello-link"
    touch -d '2009-08-28 09:41' "$s/Documents/Letters/hello.txt" "$s/Library/empty"
}

# The steps of the demonstration on the virtual display, for the program's
# automation setting (QEL_AUTOMATION).
write_demo_steps() {
    local shots="$1"
    cat <<STEPS
wait-enabled efPasswd
type efPasswd demonstration
press PushButton1
choose puSource Sample Source
choose puClone Sample Target
screenshot $shots/1-options.png
press pbClone
wait-nonempty stBytecount
screenshot $shots/2-cloning.png
wait-dialog
screenshot $shots/3-complete.png
answer action
wait-text pbClone Start
press bbStatusBar
wait-status-item
screenshot $shots/4-watch.png
click-status-item
wait-enabled bbStatusBar
screenshot $shots/5-back.png
quit
wait-dialog
answer action
STEPS
}

# The engine processes of this demonstration: those working in its volumes.
demo_engines() {
    local p cwd
    for p in $(pgrep -x qel_4 2>/dev/null); do
        cwd="$(readlink "/proc/$p/cwd" 2>/dev/null)" || continue
        case "$cwd" in "$work"/*) echo "$p" ;; esac
    done
}

hold_engines_for_picture() {
    local picture="$1" engines="" i
    for i in $(seq 3000); do
        engines="$(demo_engines)"
        [ -n "$engines" ] && break
        sleep 0.01
    done
    [ -n "$engines" ] || return 0
    sleep 0.15
    # shellcheck disable=SC2086
    kill -STOP $engines 2>/dev/null || return 0
    for i in $(seq 3000); do
        [ -s "$picture" ] && break
        sleep 0.01
    done
    # shellcheck disable=SC2086
    kill -CONT $engines 2>/dev/null
    return 0
}

if [ "$gui" = 1 ]; then
    source="$work/volumes/Sample Source"
    target="$work/volumes/Sample Target"
    mkdir -p "$source" "$target" "$work/state" "$work/config" "$work/system/etc" "$work/system/tmp"
    make_sample "$source"
    # Enough files, and one large one, that the run takes a few seconds
    # and the window has something to show while it goes.
    if [ -d /usr/share/doc ]; then
        cp -a /usr/share/doc "$source/Library/Documentation"
    fi
    head -c 300000000 /dev/urandom >"$source/Documents/film.raw"
    echo "Demonstration volumes in $work/volumes"
    export QEL_DIRECTORY_VOLUMES="$work/volumes"
    export QEL_MACTOOLS_STATE="$work/state"
    export XDG_CONFIG_HOME="$work/config"
    export QEL_SYSTEM_ROOT="$work/system"
    export QELEXECLOG="$work/qelexeclog"
    if [ "$headless" = 0 ]; then
        echo "The tool asks for your password: it runs its privileged steps through sudo."
        build/clonetool/qelCLONE
        exit $?
    fi
    shots="$PWD/build/demo"
    rm -rf "$shots"
    mkdir -p "$shots"
    write_demo_steps "$shots" >"$work/steps"
    echo "No display: the demonstration runs on a virtual X server; pictures go to $shots"
    # The engines copy these volumes in well under a second, quicker than
    # the picture of the clone in progress can be taken: once they have run
    # a moment they are held (stopped, then continued) until that picture
    # is on disk.
    hold_engines_for_picture "$shots/2-cloning.png" &
    holder=$!
    set +e
    QEL_AUTOMATION="$work/steps" QT_QPA_PLATFORM=xcb timeout 900 \
        xvfb-run -a -s "-screen 0 1280x1024x24" build/clonetool/qelCLONE 2>&1 |
        grep --line-buffered '^automation: '
    status=${PIPESTATUS[0]}
    kill "$holder" 2>/dev/null
    wait "$holder" 2>/dev/null
    set -e
    if [ "$status" -ne 0 ]; then
        echo "run.sh --gui: the demonstration stopped (exit status $status); see $shots" >&2
        exit 1
    fi
    echo
    python3 "$COMPARE" "$source" "$target"
    echo "Pictures of each step:"
    ls -1 "$shots"/*.png
    exit 0
fi

if [ $# -ge 1 ]; then
    src="$(cd "$1" && pwd)"
else
    src="$work/source"
    mkdir "$src"
    make_sample "$src"
fi
dst="$work/copy"
mkdir "$dst"

echo "Cloning $src"
echo "     into $dst"
echo
# The extract side's per-file lines hold a NUL before a link's target;
# it is shown as " -> ".
set +e
(cd "$src" && "$QEL" -camF -b 16k .) | (cd "$dst" && "$QEL" -xjvvvvvvvvvF -b 64k -ua) 2>&1 |
    sed 's/\x0/ -> /' | grep -E '^(VL:|P:|archive ID =|\*\*\*\*|Files read|Messages|.*\[[EW][0-9]+\])'
status=("${PIPESTATUS[@]}")
set -e
echo
echo "create side exit status ${status[0]}, extract side exit status ${status[1]}"
echo
python3 "$COMPARE" "$src" "$dst"
