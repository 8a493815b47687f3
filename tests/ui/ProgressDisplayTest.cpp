// What the progress operations show, the size format, the percentage, the
// transfer rate and the update question.
#include "WindowFixture.h"

#include "ui/FormatSize.h"

#include <Ice/Ice.h>

#include <functional>
#include <limits>

namespace
{
using ProgressDisplayTest = WindowFixture;

const char* const kQuestion = "There is new version for this software,\nDo you want to update it?";

// A clock the tests move by hand.
IceUtil::Time g_now = IceUtil::Time::seconds(1000000);
// Reads g_now at each call, so a test that moves g_now changes what the window sees at its next
// reading without setting the clock again.
IceUtil::Time FakeClock()
{
    return g_now;
}

// A snapshot of what the window shows, held by value so that a look taken before an operation can
// be compared with one taken after. The percentage text is not part of it; tests check it against
// the gauge.
struct Look
{
    wxString status;
    int gauge;
    wxString currentFile;
    wxString received;
    wxString rate;
};

Look LookOf(PatchFrame& frame)
{
    GaugeStatusBar& bar = *frame.GetGaugeStatusBar();
    return {bar.GetMessageText()->GetLabel(), bar.GetGauge()->GetValue(), frame.GetCurrentFileText()->GetLabel(),
            frame.GetReceivedText()->GetLabel(), frame.GetRateText()->GetLabel()};
}

// "-" in an expectation: the item keeps what it showed before.
const wxString kSame = "-";
// No gauge value is negative, so this cannot be mistaken for an expected position.
const int kSameGauge = -1;

TEST_F(ProgressDisplayTest, SimpleOperations)
{
    struct Case
    {
        const char* name;
        // Gives the operation's own answer, which must be true. ShowCompleted() has no answer to
        // pass on, so its entry returns true itself.
        std::function<bool(PatchFrame&)> operation;
        Look expected;
    };
    // Calculating and ready clear the whole window: gauge at 0 and all three values empty. The
    // start of the file list resets only status and gauge, and the other operations touch a single
    // item or none.
    const Case cases[] = {
        {"ShowCalculating", [](PatchFrame& f) { return f.ShowCalculating(); }, {" Calculating", 0, "", "", ""}},
        {"ShowReady", [](PatchFrame& f) { return f.ShowReady(); }, {"Ready...", 0, "", "", ""}},
        {"ShowCurrentFile nested", [](PatchFrame& f) { return f.ShowCurrentFile("dir/sub/file.bin"); },
         {kSame, kSameGauge, " file.bin", kSame, kSame}},
        {"ShowCurrentFile plain", [](PatchFrame& f) { return f.ShowCurrentFile("plain.txt"); },
         {kSame, kSameGauge, " plain.txt", kSame, kSame}},
        {"ShowCurrentFile UTF-8", [](PatchFrame& f) { return f.ShowCurrentFile("d/\xe6\x95\xb0\xe6\x8d\xae.bin"); },
         {kSame, kSameGauge, wxString::FromUTF8(" \xe6\x95\xb0\xe6\x8d\xae.bin"), kSame, kSame}},
        {"ShowFileListStart", [](PatchFrame& f) { return f.ShowFileListStart(); },
         {" Retrieving file list...", 0, kSame, kSame, kSame}},
        {"ShowFileListProgress", [](PatchFrame& f) { return f.ShowFileListProgress(63); },
         {kSame, 63, kSame, kSame, kSame}},
        {"ShowCompleted", [](PatchFrame& f) { f.ShowCompleted(); return true; },
         {"Completed", kSameGauge, kSame, kSame, kSame}},
        {"OnPatchEnd", [](PatchFrame& f) { return f.OnPatchEnd(); }, {kSame, kSameGauge, kSame, kSame, kSame}},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Something in every item, so each change and each keep shows.
        Bar().SetMessage("old status");
        Bar().SetProgress(42);
        Frame().GetCurrentFileText()->SetLabel(" old file");
        Frame().GetReceivedText()->SetLabel(" old amount");
        Frame().GetRateText()->SetLabel(" old rate");
        // Taken after the old values are set, since it is what the "keeps" entries are compared
        // with.
        const Look before = LookOf(Frame());

        EXPECT_TRUE(c.operation(Frame()));

        const Look after = LookOf(Frame());
        const Look& e = c.expected;
        EXPECT_EQ(after.status, e.status == kSame ? before.status : e.status);
        EXPECT_EQ(after.gauge, e.gauge == kSameGauge ? before.gauge : e.gauge);
        // Built from the gauge's actual value, so the two must agree even when an operation leaves
        // both alone: 42 must still read "42%".
        EXPECT_EQ(Bar().GetPercentText()->GetLabel(), wxString::Format("%d%%", after.gauge));
        EXPECT_EQ(after.currentFile, e.currentFile == kSame ? before.currentFile : e.currentFile);
        EXPECT_EQ(after.received, e.received == kSame ? before.received : e.received);
        EXPECT_EQ(after.rate, e.rate == kSame ? before.rate : e.rate);
        // Only the user's consent brings up the window; none of these operations may.
        EXPECT_FALSE(Frame().IsShown());
    }
}

TEST(FormatSizeTest, UnitsArePowersOf1024)
{
    const struct
    {
        Ice::Long bytes;
        const char* text;
    } cases[] = {
        {0, "0.00 B"},
        {1023, "1023.00 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048575, "1024.00 KB"},
        {1048576, "1.00 MB"},
        {1073741823, "1024.00 MB"},
        {1073741824, "1.00 GB"},
        {1099511627776, "1024.00 GB"},
        {-1, "-1.00 B"},
        {-1048576, "-1048576.00 B"},
        {std::numeric_limits<Ice::Long>::max(), "8589934592.00 GB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
}

// A total of zero or less counts as complete and gives 100, which also avoids a division by zero.
// Otherwise the percentage is cut, not rounded: 999 of 1000 is 99.9 and shows 99, so 100 appears
// only when everything is there.
TEST_F(ProgressDisplayTest, PercentageAndReceivedAmounts)
{
    const struct
    {
        Ice::Long updated;
        Ice::Long total;
        int percent;
    } cases[] = {
        {5, 0, 100},
        {0, 0, 100},
        {5, -7, 100},
        {1, 3, 33},
        {0, 10, 0},
        {10, 10, 100},
        {1536, 1048576, 0},
        {999, 1000, 99},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.updated << " of " << c.total);
        // The first two arguments stay at 17 and 99 throughout and must not show in any result:
        // gauge and amounts follow the last two alone.
        EXPECT_TRUE(Frame().OnPatchProgress(17, 99, c.updated, c.total));
        EXPECT_EQ(Bar().GetGauge()->GetValue(), c.percent);
        EXPECT_EQ(Bar().GetPercentText()->GetLabel(), wxString::Format("%d%%", c.percent));
        EXPECT_EQ(Frame().GetReceivedText()->GetLabel(),
                  " " + FormatSize(c.updated) + " / " + FormatSize(c.total));
    }

    // The loop builds its expected text with FormatSize() itself; this line fixes the finished
    // text as a literal.
    Frame().OnPatchProgress(0, 0, 1536, 1048576);
    EXPECT_EQ(Frame().GetReceivedText()->GetLabel(), " 1.50 KB / 1.00 MB");
}

// The update question.
class UpdateQuestionTest : public LaunchedAppFixture
{
protected:
    // The base class comes first because Frame() is used below. The clock is a global shared by
    // the tests, so it is set back here, and it must be in place before a patch start reads it.
    void SetUp() override
    {
        LaunchedAppFixture::SetUp();
        g_now = IceUtil::Time::seconds(1000000);
        Frame().SetClock(FakeClock);
    }

    // Counts the boxes seen since the hook was last reset, so a test that asks twice has to reset
    // it in between. The size is asserted first because the next lines read entry 0.
    void ExpectAskedOnce()
    {
        ASSERT_EQ(TestDialogHook::Instance().Seen().size(), 1u);
        EXPECT_EQ(TestDialogHook::Instance().Seen()[0].message, kQuestion);
        EXPECT_EQ(TestDialogHook::Instance().Seen()[0].caption, "Update");
    }
};

TEST_F(UpdateQuestionTest, NoLeavesEverythingAsItWas)
{
    const Look before = LookOf(Frame());
    // The answer must be in place before OnPatchStart(), which asks and returns only once the
    // question is answered.
    TestDialogHook::Instance().Answer(wxID_NO);

    EXPECT_FALSE(Frame().OnPatchStart("dir/first.bin", 2048, 0, 1048576));

    ExpectAskedOnce();
    EXPECT_FALSE(Frame().IsShown());
    EXPECT_FALSE(Frame().IsStarted());
    const Look after = LookOf(Frame());
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(after.gauge, before.gauge);
    EXPECT_EQ(after.currentFile, before.currentFile);
    EXPECT_EQ(after.received, before.received);
    EXPECT_EQ(after.rate, before.rate);
    EXPECT_EQ(m_stopRequests, 0);

    // The launched application was not asked to quit.
    wxMilliSleep(200);
    // The pause before this gives a wrongly stopped process time to end; checked at once, it could
    // still be alive by chance.
    EXPECT_TRUE(ProcessAlive(m_pid));
    EXPECT_EQ(Record().ended, "");

    // The next run asks again.
    TestDialogHook::Instance().Reset();
    TestDialogHook::Instance().Answer(wxID_NO);
    // The refusal is not remembered. The hook was reset just before, so the count of one below is
    // this second question alone.
    EXPECT_FALSE(Frame().OnPatchStart("dir/first.bin", 2048, 0, 1048576));
    ExpectAskedOnce();
}

TEST_F(UpdateQuestionTest, ClosingTheQuestionDeclines)
{
    TestDialogHook::Instance().Answer(wxID_CANCEL); // what Escape or the close button give

    EXPECT_FALSE(Frame().OnPatchStart("dir/first.bin", 2048, 0, 1048576));

    ExpectAskedOnce();
    // Any answer but Yes has to decline; here it is checked for Cancel, with the same outcome as
    // No.
    EXPECT_FALSE(Frame().IsShown());
    EXPECT_FALSE(Frame().IsStarted());
    wxMilliSleep(200);
    EXPECT_TRUE(ProcessAlive(m_pid));
}

TEST_F(UpdateQuestionTest, YesStopsTheApplicationShowsTheWindowAndStartsTheClock)
{
    TestDialogHook::Instance().Answer(wxID_YES);

    EXPECT_TRUE(Frame().OnPatchStart("dir/sub/first.bin", 2048, 1536, 1048576));

    ExpectAskedOnce();
    EXPECT_EQ(m_stopRequests, 1);
    // The process must be gone by the time OnPatchStart() returns, with no pause here, so the call
    // waits for the application to end before files are replaced.
    EXPECT_FALSE(ProcessAlive(m_pid));
    EXPECT_EQ(Record().ended, "quit");
    EXPECT_TRUE(Frame().IsShown());
    EXPECT_TRUE(Frame().IsStarted());
    // The first progress comes from the question's own call.
    Look look = LookOf(Frame());
    EXPECT_EQ(look.status, " Patching...");
    // At the consent no time has passed to divide by, so a fixed text is shown. It has one
    // decimal, unlike the later rates with two.
    EXPECT_EQ(look.rate, " 0.0 KB/s");
    EXPECT_EQ(look.currentFile, " first.bin");
    EXPECT_EQ(look.received, " 1.50 KB / 1.00 MB");
    // 1536 * 100 / 1048576 is 0.146, cut to 0.
    EXPECT_EQ(look.gauge, 0);

    // Not yet a quarter of a second: the rate stays.
    g_now += IceUtil::Time::milliSeconds(249);
    // Only the rate is held back; amounts and gauge follow at once: 3000000 / 1048576 = 2.86,
    // 10000000 / 1048576 = 9.54, and 30 percent.
    EXPECT_TRUE(Frame().OnPatchProgress(100, 2048, 3000000, 10000000));
    look = LookOf(Frame());
    EXPECT_EQ(look.rate, " 0.0 KB/s");
    EXPECT_EQ(look.received, " 2.86 MB / 9.54 MB");
    EXPECT_EQ(look.gauge, 30);

    // Less than a whole second counts: 3000000 * 1000 / 999 = 3003003 B/s,
    // / 1048576 = 2.8639 MB/s.
    g_now += IceUtil::Time::milliSeconds(750);
    EXPECT_TRUE(Frame().OnPatchProgress(100, 2048, 3000000, 10000000));
    EXPECT_EQ(Frame().GetRateText()->GetLabel(), " 2.86 MB/s");

    // 2000 ms: 3000000 * 1000 / 2000 = 1500000 B/s, / 1048576 = 1.4305 MB/s.
    g_now += IceUtil::Time::milliSeconds(1001);
    // The steps add up since the consent: 249 + 750 + 1001 = 2000 ms.
    EXPECT_TRUE(Frame().OnPatchProgress(200, 2048, 3000000, 10000000));
    EXPECT_EQ(Frame().GetRateText()->GetLabel(), " 1.43 MB/s");

    // The next file neither asks again nor restarts the clock: 4000000 bytes
    // over the same 2000 ms, 2000000 B/s, / 1048576 = 1.9073 MB/s.
    EXPECT_TRUE(Frame().OnPatchEnd());
    // While the started state lasts, a patch start returns true without asking and shows its file
    // and progress right away: 4000000 of 10000000 is 40 percent.
    EXPECT_TRUE(Frame().OnPatchStart("second.bin", 4096, 4000000, 10000000));
    ExpectAskedOnce();
    look = LookOf(Frame());
    EXPECT_EQ(look.rate, " 1.91 MB/s");
    EXPECT_EQ(look.status, " Patching...") << "a file's end is not the download's end";
    EXPECT_EQ(look.currentFile, " second.bin");
    EXPECT_EQ(look.gauge, 40);
    EXPECT_TRUE(Frame().IsStarted());

    // Back to the idle look ends the started state.
    EXPECT_TRUE(Frame().ShowReady());
    // The started state decides whether the next patch start asks, so leaving it set would let a
    // later run begin without consent.
    EXPECT_FALSE(Frame().IsStarted());
    look = LookOf(Frame());
    EXPECT_EQ(look.status, "Ready...");
    EXPECT_EQ(look.rate, "");
}

// The rate is found in two cuts: elapsed time to whole milliseconds, then bytes * 1000 /
// milliseconds to whole bytes per second. Only then is it formatted, so 1000 bytes in 333 ms
// become 3003 B/s and " 2.93 KB/s".
TEST_F(UpdateQuestionTest, RateIsTheAverageSinceTheConsentToTheMillisecond)
{
    const Ice::Long max = std::numeric_limits<Ice::Long>::max();
    // In order of time since the consent; below 250 ms the rate stays as the
    // consent left it.
    const struct
    {
        IceUtil::Time since; // the consent
        Ice::Long updated;
        const char* rate;
    } cases[] = {
        {IceUtil::Time::milliSeconds(0), 5000, " 0.0 KB/s"},
        {IceUtil::Time::microSeconds(249999), 1000000, " 0.0 KB/s"},
        // 1024 * 1000 / 250 = 4096 B/s = 4.00 KB/s.
        {IceUtil::Time::milliSeconds(250), 1024, " 4.00 KB/s"},
        // 1000 * 1000 / 333 = 3003 B/s, / 1024 = 2.9326 KB/s.
        {IceUtil::Time::milliSeconds(333), 1000, " 2.93 KB/s"},
        // Whole milliseconds only: 1000 * 1000 / 333 again.
        {IceUtil::Time::microSeconds(333999), 1000, " 2.93 KB/s"},
        // 3 MB in 1.5 s: 3145728 * 1000 / 1500 = 2097152 B/s = 2.00 MB/s.
        {IceUtil::Time::milliSeconds(1500), 3145728, " 2.00 MB/s"},
        // Three days: 1296000 * 1000 / 259200000 = 5 B/s.
        {IceUtil::Time::milliSeconds(259200000), 1296000, " 5.00 B/s"},
    };
    TestDialogHook::Instance().Answer(wxID_YES);
    ASSERT_TRUE(Frame().OnPatchStart("a.bin", 1, 0, max));
    // The hand-moved clock stands still during the call above, so this is exactly the time the
    // window took as its start.
    const IceUtil::Time consent = g_now;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.since.toMicroSeconds() << " us, " << c.updated << " bytes");
        // Set from the consent each time, not added to the last case, so each row of the table
        // gives the full elapsed time.
        g_now = consent + c.since;
        // The amounts go up and down between cases, from 1000000 to 1024 for example. The rate
        // must come from the current amount and the time since the consent, with nothing carried
        // over from the previous call.
        EXPECT_TRUE(Frame().OnPatchProgress(0, 0, c.updated, max));
        EXPECT_EQ(Frame().GetRateText()->GetLabel().utf8_string(), c.rate);
    }
}

TEST_F(UpdateQuestionTest, CalculatingAlsoEndsTheStartedState)
{
    TestDialogHook::Instance().Answer(wxID_YES);
    ASSERT_TRUE(Frame().OnPatchStart("a.bin", 1, 0, 1));
    ASSERT_TRUE(Frame().IsStarted());
    EXPECT_TRUE(Frame().ShowCalculating());
    // ShowCalculating() has to end the state by itself, without a ShowReady() before it.
    EXPECT_FALSE(Frame().IsStarted());

    // So the next patch start asks again.
    TestDialogHook::Instance().Reset();
    TestDialogHook::Instance().Answer(wxID_NO);
    // The same arguments were accepted without fail above; only the ended state makes this call
    // ask, and the No then refuses it.
    EXPECT_FALSE(Frame().OnPatchStart("a.bin", 1, 0, 1));
    ExpectAskedOnce();
}
} // namespace
