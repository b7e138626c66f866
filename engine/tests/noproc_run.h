// Commands run as on a system where /proc is not mounted (a chroot, a
// rescue system, a container without it): each in a mount namespace of its
// own, with private propagation, whose /proc is an empty folder that
// nobody may write (a small tmpfs), so that no /proc/self/fd/N exists. The
// namespace goes with the command; nothing is left on the machine.
#pragma once
#include <string>

#include "pipe_run.h"

// The command (words for the shell) run without /proc.
inline std::string without_proc(const std::string &command)
{
    return "unshare -m --propagation private -- sh -c " +
           shq("mount -t tmpfs -o size=64k,mode=0555 noproc /proc && exec \"$@\"") + " sh " + command;
}

// Why commands cannot be run without /proc here (a namespace or the mount
// refused); empty where they can.
inline std::string why_no_run_without_proc(const PipeScratch &s)
{
    ShellRun probe = s.sh(without_proc("sh -c " + shq("test ! -e /proc/self/fd/0 && test -e /dev/null")));
    if (probe.status != 0)
        return "a mount namespace with /proc hidden cannot be made here (" + probe.out + ")";
    return {};
}
