// A fresh engine for tests of the services, with the streams captured, the
// device-table reader and the -f names reset, and environment variables set
// per test.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "devlist.h"
#include "engine_state.h"
#include "params.h"

class ServicesTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        reset_params();
        reset_devlist();
        info.qel_qeltab = (char *)"/dev/null";
    }
    std::string errors() { return state.err.text(); }
    std::string log() { return state.log.text(); }

    EngineState state;
};

// Sets (or, with none, removes) an environment variable for the life of
// the object.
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
