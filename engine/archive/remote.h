// Archives on another host: a remote shell runs the remote tape server
// there, and the engine speaks its line protocol over two pipes.  A remote
// descriptor is 128 plus the connection number; every operation hands a
// lower descriptor to the plain system call.
#pragma once

#include <sys/types.h>

// At most this many connections are open at a time.
constexpr int RMT_MAXCONN = 4;
constexpr int RMT_FDBASE = 128;

// The name has the form [user@]host:/path.
bool _rmt_dev(const char* name);
bool isrmt(int fd);

int rmtopen(const char* name, int oflags, ...);
int rmtcreat(const char* name, mode_t mode);
ssize_t rmtread(int fd, void* buf, size_t count);
ssize_t rmtwrite(int fd, const void* buf, size_t count);
off_t rmtlseek(int fd, off_t offset, int whence);
int rmtclose(int fd);
int rmtaccess(const char* name, int mode);
int rmtioctl(int fd, unsigned long request, ...);
int rmtdup(int fd);
int rmtfcntl(int fd, int cmd, ...);
int rmtisatty(int fd);

// False once the connection behind a remote descriptor has ended (a
// protocol or pipe failure): nothing more can come through it.
bool rmt_connected(int fd);

// fd is a remote archive whose server answered the last command with an
// error of its device: the request reached the device and failed there, so
// asking again only brings the same answer.
bool rmt_refused(int fd);

// The device's own remote shell goes first in the list of shells to try.
void rmt_prefer_shell(const char* path);

// A double-buffering child took the connection over: this process lets go
// of its pipe ends without a word to the server and without stopping the
// shell, which the child goes on using.
void rmt_forget(int fd);

// Back to the state of a fresh process (tests open many connections).
void reset_remote();
