// A stream that writes the file an entry names, opened the way extraction
// opens one: the caller opens the file and hands it to the stream.
#pragma once
#include <fcntl.h>

#include "fileinfo.h"
#include "streams.h"

inline int open_write_stream(finfo *fip)
{
    int fd = open(fip->fname, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return fd < 0 ? -1 : fip_open_on(fip, fd, 'w');
}
