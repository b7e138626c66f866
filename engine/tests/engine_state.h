// Puts the engine's run-wide records back to a fresh start for in-process
// tests, with the log stream, the error stream and the execution log
// captured.
#pragma once
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver.h"
#include "execlog.h"
#include "messages.h"
#include "run_qel.h"
#include "startup.h"

class CapturedStream {
  public:
    CapturedStream() { fp_ = open_memstream(&buf_, &len_); }
    ~CapturedStream()
    {
        if (fp_)
            fclose(fp_);
        free(buf_);
    }
    FILE *fp() { return fp_; }
    std::string text()
    {
        fflush(fp_);
        return std::string(buf_, len_);
    }

  private:
    char *buf_ = nullptr;
    size_t len_ = 0;
    FILE *fp_ = nullptr;
};

class EngineState {
  public:
    EngineState(const char *name = "qel")
    {
        reset_options();
        reset_messages();
        reset_execlog();
        memset(&einfo, 0, sizeof einfo);
        einfo.zmin = 100;
        qel_mode = '?';
        info.qel_name = strdup(name);
        info.qel_pid = 4242;
        info.qel_username = strdup("tester");
        info.max_warnings = 1000;
        info.max_errors = 500;
        log_path = dir.file("execlog");
        info.qel_execlog = strdup(log_path.c_str());
        flags.tflag = 1;  // a logged mode
        options_parsed = 1;
        logfp = log.fp();
        errfp = err.fp();
        // A message with the system's error text shows only what this test
        // made fail, never what an earlier one left behind.
        errno = 0;
    }
    ~EngineState()
    {
        logfp = errfp = stderr;
    }
    std::string execlog_text() const { return read_file(log_path); }

    ScratchDir dir;
    std::string log_path;
    CapturedStream log, err;
};
