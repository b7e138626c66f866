// User and group names by id, as the listings show them.
#include <gtest/gtest.h>

#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "services_state.h"
#include "namecache.h"
#include "run_qel.h"

namespace {

class NameCache : public ServicesTest {
  protected:
    // A test may put a database of its own in place: the next one, here or
    // anywhere in the process, reads the system's again.
    void TearDown() override
    {
        database_lister = system_lister;
        ur_init();
        gp_init();
    }
    void (*const system_lister)(FILE *, bool) = database_lister;
};

TEST_F(NameCache, NamesAndIdsOfTheDatabases)
{
    ur_init();
    gp_init();
    struct passwd *root = getpwuid(0);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(ur_gname(0), root->pw_name);
    EXPECT_EQ(ur_guid(root->pw_name), 0);
    struct group *rootgrp = getgrgid(0);
    ASSERT_NE(rootgrp, nullptr);
    EXPECT_STREQ(gp_gname(0), rootgrp->gr_name);

    // Every user of the database is found both ways.
    setpwent();
    int checked = 0;
    while (struct passwd *pw = getpwent()) {
        if (ur_guid(pw->pw_name) == (int)pw->pw_uid)
            checked++;
        else
            ADD_FAILURE() << pw->pw_name;
    }
    endpwent();
    EXPECT_GT(checked, 0);
}

TEST_F(NameCache, UnknownIdsShowAsNumbersAndUnknownNamesAsMinusOne)
{
    ur_init();
    gp_init();
    EXPECT_STREQ(ur_gname(3999999), "3999999");
    EXPECT_STREQ(gp_gname(3999998), "3999998");
    EXPECT_EQ(ur_guid("no-such-user-here"), -1);
    EXPECT_EQ(ur_guid(nullptr), -1);
    // The number text is one buffer per cache, overwritten by the next call.
    const char *first = ur_gname(4000001);
    ur_gname(4000002);
    EXPECT_STREQ(first, "4000002");
}

TEST_F(NameCache, ADatabaseThatDoesNotAnswerLeavesItsCacheEmpty)
{
    const unsigned normal_entry_timeout = ur_entry_timeout, normal_read_timeout = gp_read_timeout;
    ur_entry_timeout = 1;
    gp_read_timeout = 1;
    database_lister = [](FILE *out, bool) {
        fprintf(out, "0\tfirst\n");
        fflush(out);
        sleep(60);
    };
    ur_init();
    gp_init();
    database_lister = [](FILE *out, bool groups) {
        fprintf(out, "%s", groups ? "5\tstaff\n" : "7\tseven\n");
    };
    EXPECT_STREQ(ur_gname(0), "0");
    EXPECT_EQ(ur_guid("first"), -1);
    EXPECT_STREQ(gp_gname(0), "0");
    EXPECT_NE(errors().find("[W213] could not read password file"), std::string::npos);
    EXPECT_NE(errors().find("[W214] could not read group file"), std::string::npos);

    // A database that answers fills the cache again. It gets the normal
    // limits: with one second (counted in whole seconds) a busy machine
    // can make even a prompt answer late.
    ur_entry_timeout = normal_entry_timeout;
    gp_read_timeout = normal_read_timeout;
    ur_init();
    gp_init();
    EXPECT_STREQ(ur_gname(7), "seven");
    EXPECT_STREQ(gp_gname(5), "staff");
}

// A lister that is slow only because it works (or waits for the
// processor, as on a loaded machine) is not a database that hangs: its
// answer is taken, without a warning, past the per-read limit.
TEST_F(NameCache, AListerThatIsBusyPastTheLimitIsWaitedFor)
{
    const unsigned normal_entry_timeout = ur_entry_timeout;
    ur_entry_timeout = 1;
    database_lister = [](FILE *out, bool groups) {
        const time_t until = time(nullptr) + 3;
        volatile unsigned long spin = 0;
        while (time(nullptr) < until)
            spin = spin + 1;
        fprintf(out, "%s", groups ? "5\tstaff\n" : "7\tseven\n");
    };
    ur_init();
    ur_entry_timeout = normal_entry_timeout;
    EXPECT_STREQ(ur_gname(7), "seven");
    EXPECT_EQ(errors().find("[W213]"), std::string::npos) << errors();
}

// On a busy machine the engine itself can wait for the processor past its
// limit while the lister writes everything and ends. Here the lister stops
// the engine, answers and ends; the engine goes on only once its timer has
// gone off, and finds the whole answer in the pipe: it is taken.
TEST_F(NameCache, AnAnswerThatCameWhileTheEngineWaitedIsTaken)
{
    const unsigned normal_entry_timeout = ur_entry_timeout;
    ur_entry_timeout = 1;
    database_lister = [](FILE *out, bool) {
        // Stopped only once asleep in its read, so its timer is armed.
        const pid_t engine = getppid();
        while (state_of(engine) != 'S')
            usleep(1000);
        kill(engine, SIGSTOP);
        while (state_of(engine) != 'T')
            usleep(1000);
        fprintf(out, "7\tseven\n");
        fflush(out);
        if (fork() == 0) {
            close(fileno(out));
            while (!signal_pending(engine, SIGALRM))
                usleep(1000);
            kill(engine, SIGCONT);
            _exit(0);
        }
    };
    ur_init();
    ur_entry_timeout = normal_entry_timeout;
    EXPECT_STREQ(ur_gname(7), "seven");
    EXPECT_EQ(errors().find("[W213]"), std::string::npos) << errors();
}

} // namespace
