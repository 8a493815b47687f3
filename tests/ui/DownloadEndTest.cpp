// The end of a download as the window shows it: the rate at the last byte is
// the whole download's average, however short the download was, and from
// the last byte until the run completes the status says that the update is
// being finished. Time comes from a clock the tests move by hand.
#include "WindowFixture.h"

#include "support/ScreenGrab.h"
#include "ui/FormatSize.h"

#include <functional>
#include <string>
#include <vector>

namespace
{
IceUtil::Time g_now;
IceUtil::Time FakeClock()
{
    return g_now;
}

class DownloadEndTest : public WindowFixture
{
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        g_now = IceUtil::Time::seconds(1000000);
        Frame().SetClock(FakeClock);
    }

    // The user's Yes at the first file of a run.
    void Consent(const std::string& path, Ice::Long size, Ice::Long total)
    {
        TestDialogHook::Instance().Answer(wxID_YES);
        ASSERT_TRUE(Frame().OnPatchStart(path, size, 0, total));
        ASSERT_TRUE(Frame().IsStarted());
    }
};

IceUtil::Time Ms(Ice::Long ms)
{
    return IceUtil::Time::milliSeconds(ms);
}

TEST_F(DownloadEndTest, RateAtTheLastByteIsTheWholeDownloadsAverage)
{
    const IceUtil::Time none = Ms(-1);
    const struct
    {
        const char* name;
        std::vector<Ice::Long> files; // sizes, downloaded one after the other
        IceUtil::Time lastByte;       // since the Yes; the bytes come evenly
        IceUtil::Time emptyFile;      // an empty file's start and end, since the Yes
        const char* rate;
    } cases[] = {
        // Over the clock's one millisecond: 1000 * 1000 B/s, / 1024 = 976.5625 KB/s.
        {"one file in no time", {1000}, Ms(0), none, " 976.56 KB/s"},
        // 2048 * 1000 / 1 = 2048000 B/s, / 1048576 = 1.953 MB/s.
        {"within a millisecond", {2048}, IceUtil::Time::microSeconds(400), none, " 1.95 MB/s"},
        // 3 MiB * 1000 / 120 = 26214400 B/s = 25 MB/s.
        {"three files in 120 ms", {1048576, 1048576, 1048576}, Ms(120), none, " 25.00 MB/s"},
        // Whole milliseconds: 254976 * 1000 / 249 = 1024000 B/s = 1000 KB/s.
        {"just under a quarter second", {254976}, IceUtil::Time::microSeconds(249999), none, " 1000.00 KB/s"},
        // 1024 * 1000 / 250 = 4096 B/s.
        {"a quarter second", {1024}, Ms(250), none, " 4.00 KB/s"},
        // 3 MiB in 3 s.
        {"two files in three seconds", {1048576, 2097152}, Ms(3000), none, " 1.00 MB/s"},
        // The download ended at 200 ms: 2 MiB * 1000 / 200 = 10 MiB/s, not
        // 2 MiB over 900 ms.
        {"an empty file later keeps the download's rate", {2097152}, Ms(200), Ms(900), " 10.00 MB/s"},
        // 1000 * 1000 / 10 = 100000 B/s = 97.66 KB/s, not 3.25 KB/s over 300 ms.
        {"an empty file after a quarter second", {1000}, Ms(10), Ms(300), " 97.66 KB/s"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Ice::Long total = 0;
        for (Ice::Long size : c.files)
            total += size;
        const IceUtil::Time yes = g_now;
        Ice::Long updated = 0;
        for (std::size_t i = 0; i < c.files.size(); ++i)
        {
            const std::string path = "dir/file" + std::to_string(i) + ".bin";
            if (i == 0)
                Consent(path, c.files[i], total);
            else
                ASSERT_TRUE(Frame().OnPatchStart(path, c.files[i], updated, total));
            // Half the file, then the rest.
            for (const Ice::Long part : {c.files[i] / 2, c.files[i] - c.files[i] / 2})
            {
                updated += part;
                g_now = yes + IceUtil::Time::microSeconds(c.lastByte.toMicroSeconds() * updated / total);
                ASSERT_TRUE(Frame().OnPatchProgress(part, c.files[i], updated, total));
                if (updated < total && g_now - yes < Ms(250))
                {
                    EXPECT_EQ(Frame().GetRateText()->GetLabel(), " 0.0 KB/s") << "more to come at " << updated;
                }
            }
            ASSERT_TRUE(Frame().OnPatchEnd());
        }
        if (c.emptyFile >= Ms(0))
        {
            g_now = yes + c.emptyFile;
            ASSERT_TRUE(Frame().OnPatchStart("dir/empty.txt", 0, total, total));
            ASSERT_TRUE(Frame().OnPatchEnd());
        }
        EXPECT_EQ(Frame().GetRateText()->GetLabel().utf8_string(), c.rate);
        EXPECT_EQ(Frame().GetReceivedText()->GetLabel(), " " + FormatSize(total) + " / " + FormatSize(total));

        // The next run starts afresh.
        Frame().ShowReady();
        g_now += IceUtil::Time::seconds(10);
    }
}

// The status after each operation of a run, as the patch library makes them:
// a file's start, its progress and its end; then the run's completion.
TEST_F(DownloadEndTest, FromTheLastByteTheStatusSaysTheUpdateIsFinishing)
{
    const char* const patching = " Patching...";
    const char* const finishing = " Finishing...";
    const struct
    {
        const char* name;
        std::function<bool(PatchFrame&)> operation;
        const char* status;
        bool newStatus; // on the screen when the operation returns
    } steps[] = {
        {"the first file's start", [](PatchFrame& f) { return f.OnPatchStart("a.bin", 600, 0, 1000); }, patching,
         true},
        {"half of it", [](PatchFrame& f) { return f.OnPatchProgress(300, 600, 300, 1000); }, patching, false},
        {"the rest of it", [](PatchFrame& f) { return f.OnPatchProgress(600, 600, 600, 1000); }, patching, false},
        {"its end", [](PatchFrame& f) { return f.OnPatchEnd(); }, patching, false},
        {"the last file's start", [](PatchFrame& f) { return f.OnPatchStart("b.bin", 400, 600, 1000); }, patching,
         false},
        {"the last byte", [](PatchFrame& f) { return f.OnPatchProgress(400, 400, 1000, 1000); }, finishing, true},
        {"the last file's end", [](PatchFrame& f) { return f.OnPatchEnd(); }, finishing, false},
        {"an empty file's start", [](PatchFrame& f) { return f.OnPatchStart("empty.txt", 0, 1000, 1000); },
         finishing, false},
        {"its end", [](PatchFrame& f) { return f.OnPatchEnd(); }, finishing, false},
        {"the run completed", [](PatchFrame& f) { f.ShowCompleted(); return true; }, "Completed", true},
    };
    TestDialogHook::Instance().Answer(wxID_YES);
    wxStaticText* const message = Bar().GetMessageText();
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        const wxImage before = Frame().IsShown() ? GrabScreen(message->GetScreenRect()) : wxImage();
        g_now += Ms(100);
        EXPECT_TRUE(step.operation(Frame()));
        EXPECT_EQ(message->GetLabel().utf8_string(), step.status);
        if (step.newStatus && before.IsOk())
        {
            // The X server shows the new status, as GTK would paint it.
            const wxImage after = GrabScreen(message->GetScreenRect());
            EXPECT_GT(DifferentPixels(before, after), 10) << "the new status is on the screen";
            Frame().UpdateTexts();
            Settle([] { return false; }, 120);
            EXPECT_EQ(DifferentPixels(after, GrabScreen(message->GetScreenRect())), 0)
                << "the status was painted whole";
        }
    }
    EXPECT_EQ(Bar().GetGauge()->GetValue(), 100);
}

TEST_F(DownloadEndTest, FinishingIsInTheUsersLanguage)
{
    ChineseTexts chinese;
    if (!chinese.Use())
        GTEST_SKIP() << "the zh_CN.UTF-8 locale is not installed";
    // A window made under the locale, as the launcher makes it.
    delete m_frame;
    m_frame = new PatchFrame("Update...", wxDefaultPosition, wxSize(300, 200),
                             wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);
    Frame().SetClock(FakeClock);
    Consent("a.bin", 10, 10);
    EXPECT_TRUE(Frame().OnPatchProgress(10, 10, 10, 10));
    EXPECT_EQ(Bar().GetMessageText()->GetLabel().utf8_string(),
              " \xe6\xad\xa3\xe5\x9c\xa8\xe5\xae\x8c\xe6\x88\x90\xe6\x9b\xb4\xe6\x96\xb0...");

    // The window goes before the locale does.
    delete m_frame;
    m_frame = nullptr;
}
} // namespace
