// The sample application that other tests launch: what it records and how
// it ends.
#include "TestProcess.h"

#include "support/SampleAppRecord.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <sys/wait.h>

namespace
{

TEST(SampleApp, RecordsStartAndLifetime)
{
    TempDir work;
    TempDir records;
    SampleAppOptions options;
    options.record = records / "record";
    // The application ends by itself after this, so the checks for an empty end and a living
    // process must run before then.
    options.lifetime = "0.5";
    options.workDir = work.Path();
    // Blanks, an empty argument, quotes, a backslash and bytes above 0x7f must each come back from
    // the record unchanged.
    options.args = {"plain", "with blank", "", "  leading and trailing  ", "quote\"s 'and' \\",
                    "key=value", "\xe4\xb8\xad\xe6\x96\x87"};
    TestProcess app = TestProcess::SampleApp(options);

    SampleAppRecord record;
    ASSERT_TRUE(record.Load(options.record));
    EXPECT_EQ(record.pid, app.Pid());
    EXPECT_EQ(record.cwd, work.Path());
    EXPECT_EQ(record.args, options.args);
    EXPECT_EQ(record.ended, "");
    EXPECT_TRUE(ProcessAlive(app.Pid()));

    // Waits without reaping, so the pid still exists as a zombie for the next check and Reap can
    // still fetch the exit status.
    ASSERT_TRUE(app.WaitEndedNotReaped(10000));
    EXPECT_FALSE(ProcessAlive(app.Pid())) << "a zombie counts as ended";
    ASSERT_TRUE(record.Load(options.record));
    EXPECT_EQ(record.ended, "timeout");
    EXPECT_EQ(record.args, options.args) << "the end line disturbed the start record";
    const int status = app.Reap();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ListDirectory(records.Path()), std::vector<std::string>{"record"})
        << "a temporary file was left behind";
}

TEST(SampleApp, WithoutRecordQuitsOnRequest)
{
    TempDir work;
    TempDir out;
    SampleAppOptions options;
    options.workDir = work.Path();
    // Kept outside the working directory, which must still be empty at the end.
    options.outputFile = out / "output";
    TestProcess app = TestProcess::SampleApp(options);

    // Give it time to reach its wait, then ask it to quit.
    EXPECT_FALSE(app.WaitEndedNotReaped(300));
    kill(app.Pid(), SIGTERM);
    const int status = app.Reap();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(out / "output"), "");
    EXPECT_TRUE(ListDirectory(work.Path()).empty());
}

TEST(SampleAppRecord, LoadGivesUpWhenNoRecordAppears)
{
    TempDir dir;
    SampleAppRecord record;
    EXPECT_FALSE(record.Load(dir / "never", 100));
    // A file that exists but names no pid counts as no record, so Load waits out its time and
    // fails.
    dir.Write("no-pid", "cwd=/\narg=x\n");
    EXPECT_FALSE(record.Load(dir / "no-pid", 100));
}

TEST(SampleAppRecord, ProcessAliveIsFalseForNonsense)
{
    // To kill() these values mean the caller's process group and every process it may signal, so a
    // bare kill(pid, 0) would take them for living processes.
    EXPECT_FALSE(ProcessAlive(0));
    EXPECT_FALSE(ProcessAlive(-1));
    EXPECT_TRUE(ProcessAlive(getpid()));
}

} // namespace
