// The operator terminal with queries and replies redirected to files:
// menus, confirmations and the media change.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "devlist.h"
#include "fileinfo.h"
#include "operator.h"
#include "services_state.h"

namespace {

class Operator : public ServicesTest {
  protected:
    void SetUp() override
    {
        ServicesTest::SetUp();
        reset_operator();
        out_path = state.dir.file("queries");
        in_path = state.dir.file("replies");
        write_file(out_path, "");
        info.qel_ttyout = (char *)out_path.c_str();
        info.qel_ttyin = (char *)in_path.c_str();
    }
    void TearDown() override { reset_operator(); }
    // Runs body in a child process, whose error stream goes to a file;
    // the child's exit status.
    template <typename Body> int in_child(Body body)
    {
        // Forking keeps a body that ends the run from taking the test process with it, so the test
        // can read the exit status and the child's error file afterwards.
        pid_t pid = fork();
        if (pid == 0) {
            errfp = fopen(state.dir.file("child.err").c_str(), "w");
            body();
            // _exit(0) makes a body that returns report 0, and the child skips the exit handlers
            // it copied from the test process.
            _exit(0);
        }
        int ws = 0;
        waitpid(pid, &ws, 0);
        // A child killed by a signal has no exit status, so it gives -1, which no test expects.
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
    std::string child_errors() { return read_file(state.dir.file("child.err")); }
    void replies(const std::string &text) { write_file(in_path, text); }
    std::string queries()
    {
        // Prompts may still sit in the output buffer, so they are flushed before the file is read.
        tty_flush();
        return read_file(out_path);
    }
    std::string out_path, in_path;
};

TEST_F(Operator, MenuTakesTheDefaultOrAnAllowedLetter)
{
    // Four replies: an empty line takes the default 'C', 'x' is not allowed and is asked again,
    // 'N' is taken, and 'q' comes back lowercase as typed.
    replies("\nx\nN\nq\n");
    EXPECT_EQ(response("(C)ontinue  (N)ew device  (Q)uit", 'C', "QqCcNn"), 'C');
    EXPECT_EQ(response("(C)ontinue  (N)ew device  (Q)uit", 'C', "QqCcNn"), 'N');
    EXPECT_EQ(response("(C)ontinue  (N)ew device  (Q)uit", 'C', "QqCcNn"), 'q');
    std::string prompt = "qel: [Q120] (C)ontinue  (N)ew device  (Q)uit [default: C] >> ";
    // The rejected 'x' leaves a bell before the third prompt, so three answers cost four prompts.
    EXPECT_EQ(queries(), prompt + prompt + "\a" + prompt + prompt);
}

TEST_F(Operator, TooManyWrongAnswersEndTheRun)
{
    std::string wrong;
    // Twelve wrong answers are enough for the child to give up with status 2 and an E196 message.
    for (int i = 0; i < 12; i++)
        wrong += "x\n";
    replies(wrong);
    EXPECT_EQ(in_child([] { response("menu", 'C', "Cc"); }), 2);
    EXPECT_NE(child_errors().find("[E196] error - attempt limit exceeded ... QEL terminated"),
              std::string::npos);
}

TEST_F(Operator, ConfirmationAsksOnlyWhenTold)
{
    struct bstat st = {};
    finfo f;
    finfo_init(&f, (char *)"docs/a", &st);
    // With neither wflag nor uqflag set, confirmed() answers 1 and asks nothing.
    EXPECT_EQ(confirmed("extract", &f), 1);
    EXPECT_EQ(queries(), "");

    flags.wflag = 1;
    flags.uqflag = 1;
    // The replies trace as y→1, n→0, empty line→0 and g→1; 'g' also clears both flags, so the
    // fifth call asks nothing and only four prompts appear.
    replies("y\nn\n\ng\n");
    EXPECT_EQ(confirmed("extract", &f), 1);
    EXPECT_EQ(confirmed("extract", &f), 0);
    EXPECT_EQ(confirmed("extract", &f), 0);
    EXPECT_EQ(confirmed("extract", &f), 1);
    EXPECT_EQ(flags.wflag, 0);
    EXPECT_EQ(flags.uqflag, 0);
    EXPECT_EQ(confirmed("extract", &f), 1);
    std::string q = "extract docs/a: please confirm [y/n/g] ";
    EXPECT_EQ(queries(), q + q + q + q);
}

TEST_F(Operator, LongRepliesAreCutAndLongTextIsKept)
{
    // A 300-character line read into 16 bytes gives 15 characters and a terminator; the rest of
    // that line is dropped, so the next read returns "next".
    replies(std::string(300, 'a') + "\nnext\n");
    char buf[16];
    EXPECT_EQ(tty_read(buf, sizeof buf), 15);
    EXPECT_EQ(std::string(buf), std::string(15, 'a'));
    EXPECT_EQ(tty_read(buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "next");
    std::string big(2000, 'z');
    // 2000 characters plus '|' come out whole.
    tty_printf("%s|", big.c_str());
    EXPECT_EQ(queries(), big + "|");
}

TEST_F(Operator, MediaChangeCyclesThroughTheDevicesThenAsks)
{
    savedev("/dev/a");
    savedev("/dev/b");
    firstdev();
    char next[64];
    // Volume 2 from /dev/a moves to the next saved device, /dev/b, without a question.
    tty_newmedia(2, "/dev/a", next, sizeof next);
    EXPECT_STREQ(next, "/dev/b");
    EXPECT_EQ(queries(), "");

    replies("\n");
    qel_mode = 'x';
    // Volume 3 from /dev/b wraps round to /dev/a; in mode 'x' this asks for a load (A121) and then
    // the menu, and the empty reply takes Continue.
    tty_newmedia(3, "/dev/b", next, sizeof next);
    EXPECT_STREQ(next, "/dev/a");
    EXPECT_EQ(queries(), "qel: [A121] load volume 3 - press ENTER to continue on device "
                         "'/dev/a'\a\n"
                         "qel: [Q120] (C)ontinue  (N)ew device  (Q)uit [default: C] >> ");
}

TEST_F(Operator, NewDeviceAndLabelWhenCreating)
{
    // 'N' asks for a device (Q195, default the current one); in mode 'c' a Continue/Label menu
    // follows, and 'L' asks for the label, which sets label_arg and Lflag.
    replies("N\n/dev/other\nL\nmonday\n");
    qel_mode = 'c';
    char next[64];
    tty_newmedia(2, "/dev/a", next, sizeof next);
    EXPECT_STREQ(next, "/dev/other");
    EXPECT_STREQ(info.label_arg, "monday");
    EXPECT_EQ(flags.Lflag, 1);
    std::string q = queries();
    EXPECT_NE(q.find("[Q195] enter new device name [default: /dev/a] >> "), std::string::npos);
    EXPECT_NE(q.find("(C)ontinue  (L)abel [default: C] >> "), std::string::npos);
    EXPECT_NE(q.find("[A242] enter label for volume 2: "), std::string::npos);
}

TEST_F(Operator, NoQuestionWhenMountCommandsChangeTheMedia)
{
    info.qel_mountcmd = (char *)"/bin/true";
    char next[64] = "junk";
    // next starts as "junk" to show that a mount command clears it to "" and asks nothing.
    tty_newmedia(2, "/dev/a", next, sizeof next);
    EXPECT_STREQ(next, "");
    EXPECT_EQ(queries(), "");
}

TEST_F(Operator, RepliesRefusedInBackground)
{
    flags.Bflag = 1;
    // In background mode the read for a reply ends the child with status 2 and an E070 message.
    EXPECT_EQ(in_child([] {
                  char buf[8];
                  tty_read(buf, sizeof buf);
              }),
              2);
    EXPECT_NE(child_errors().find("[E070] interaction needed, aborted by -B option"),
              std::string::npos);
}

} // namespace
