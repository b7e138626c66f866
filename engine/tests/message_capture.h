// Catches what the engine prints through its message function while a
// test calls engine code in-process; the execution log stays off.
#pragma once
#include <cstdio>
#include <string>
#include <unistd.h>

#include "execlog.h"
#include "options.h"

class MessageCapture {
  public:
    MessageCapture()
    {
        saved_log_ = logfp;
        saved_err_ = errfp;
        saved_nolog_ = nolog;
        file_ = tmpfile();
        logfp = errfp = file_;
        nolog = 1;
    }
    ~MessageCapture()
    {
        logfp = saved_log_;
        errfp = saved_err_;
        nolog = saved_nolog_;
        fclose(file_);
    }
    // Everything printed so far; the capture starts empty again.
    std::string take()
    {
        fflush(file_);
        std::string text;
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
            text.append(buf, n);
        rewind(file_);
        if (ftruncate(fileno(file_), 0) != 0) {
        }
        return text;
    }

  private:
    FILE *file_;
    FILE *saved_log_;
    FILE *saved_err_;
    int saved_nolog_;
};
