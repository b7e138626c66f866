// A fresh engine state for tests that call the library directly: options
// and messages reset, limits set, and the error and log streams captured.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "messages.h"
#include "options.h"
#include "params.h"

class EngineState : public ::testing::Test {
  protected:
    void SetUp() override
    {
        reset_options();
        reset_messages();
        reset_params();
        info.qel_name = (char *)"qel";
        info.qel_qeltab = (char *)"/dev/null";
        info.max_warnings = 1000;
        info.max_errors = 500;
        errfp = tmpfile();
        logfp = tmpfile();
    }
    void TearDown() override
    {
        fclose(errfp);
        fclose(logfp);
        reset_options();
    }
    static std::string contents(FILE *fp)
    {
        fflush(fp);
        std::string text;
        rewind(fp);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
            text.append(buf, n);
        fseek(fp, 0, SEEK_END);
        return text;
    }
    std::string errors() { return contents(errfp); }
    std::string log() { return contents(logfp); }
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

  private:
    std::string name_, old_;
    bool had_ = false;
};
