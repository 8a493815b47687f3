// Input during a download, as the X server delivers it: the close box (or
// the window manager's close, which Alt+F4 becomes) and Escape ask whether
// to stop; Yes stops the run, No lets it go on. Every other key and click
// does nothing to the run.
#include "WindowFixture.h"

#include <wx/eventfilter.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

namespace
{
const char* const kStopQuestion = "Do you want to stop the update?\nThe download continues next time.";
const Ice::Long kTotal = 100000000;

// The X window of `title` made by this process, found the way another client
// would find it.
Window FindOwnWindow(Display* display, const std::string& title)
{
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return 0;
    for (unsigned i = 0; i < count && !found; ++i)
    {
        char* name = nullptr;
        const bool named = XFetchName(display, children[i], &name) && name && title == name;
        if (name)
            XFree(name);
        if (!named)
            continue;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) == Success &&
            data)
        {
            if (items == 1 && static_cast<long>(*reinterpret_cast<unsigned long*>(data)) == getpid())
                found = children[i];
            XFree(data);
        }
    }
    if (children)
        XFree(children);
    return found;
}

// What a window manager sends when the user clicks the close box or presses
// Alt+F4.
void SendDeleteRequest(Display* display, Window window)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
}

// Counts what enters event processing for the window; installed after the
// window, so it sees each event before the window's own filter does.
class EventCounter : public wxEventFilter
{
public:
    explicit EventCounter(wxWindow* window) : m_window(window) { wxEvtHandler::AddFilter(this); }
    ~EventCounter() override { wxEvtHandler::RemoveFilter(this); }

    int FilterEvent(wxEvent& event) override
    {
        const wxWindow* const target = dynamic_cast<const wxWindow*>(event.GetEventObject());
        if (!target || wxGetTopLevelParent(const_cast<wxWindow*>(target)) != m_window)
            return Event_Skip;
        const wxEventType type = event.GetEventType();
        if (type == wxEVT_CLOSE_WINDOW)
            ++closes;
        else if (type == wxEVT_CHAR_HOOK || type == wxEVT_KEY_DOWN)
            ++keys;
        else if (type == wxEVT_LEFT_DOWN)
            ++clicks;
        return Event_Skip;
    }

    int closes = 0;
    int keys = 0;
    int clicks = 0;

private:
    wxWindow* const m_window;
};

// Counts what reaches the handlers of the window and of the text under the
// pointer.
struct HandlerCounter
{
    HandlerCounter(wxWindow* frame, wxWindow* text)
    {
        for (wxWindow* window : {frame, text})
        {
            window->Bind(wxEVT_CHAR_HOOK, &HandlerCounter::OnKey, this);
            window->Bind(wxEVT_KEY_DOWN, &HandlerCounter::OnKey, this);
            window->Bind(wxEVT_LEFT_DOWN, &HandlerCounter::OnClick, this);
        }
    }
    void OnKey(wxKeyEvent& event)
    {
        ++keys;
        event.Skip();
    }
    void OnClick(wxMouseEvent& event)
    {
        ++clicks;
        event.Skip();
    }
    int keys = 0;
    int clicks = 0;
};

class StopQuestionTest : public WindowFixture
{
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        m_display.reset(XOpenDisplay(nullptr));
        ASSERT_TRUE(m_display);
    }

    void TearDown() override
    {
        m_display.reset();
        WindowFixture::TearDown();
    }

    // The user's Yes to the update: the window shows and the download runs.
    void StartDownload()
    {
        TestDialogHook::Instance().Reset();
        TestDialogHook::Instance().Answer(wxID_YES);
        m_updated = 0;
        ASSERT_TRUE(Frame().OnPatchStart("dir/first.bin", 1000, m_updated, kTotal));
        ASSERT_TRUE(Frame().IsShown());
        ASSERT_TRUE(Frame().IsStarted());
        m_window = FindOwnWindow(m_display.get(), "Update...");
        ASSERT_NE(m_window, 0u) << "the progress window is not on the X server";
    }

    // The next step of the download; its answer.
    bool Progress()
    {
        m_updated += 1000;
        return Frame().OnPatchProgress(0, 0, m_updated, kTotal);
    }

    // Boxes shown since StartDownload(), its question included.
    size_t Boxes() const { return TestDialogHook::Instance().Seen().size(); }

    // Goes on downloading until `done` holds or the time is up; returns what
    // the last step answered.
    bool DownloadUntil(const std::function<bool()>& done, long timeoutMs = 3000)
    {
        bool goOn = true;
        const wxLongLong deadline = wxGetLocalTimeMillis() + timeoutMs;
        while (!done() && wxGetLocalTimeMillis() < deadline)
        {
            goOn = Progress();
            wxMilliSleep(5);
        }
        return goOn;
    }

    void ExpectStopQuestion(size_t index)
    {
        ASSERT_GT(Boxes(), index);
        EXPECT_EQ(TestDialogHook::Instance().Seen()[index].message, kStopQuestion);
        EXPECT_EQ(TestDialogHook::Instance().Seen()[index].caption, "Update");
    }

    void PressKeys(const std::string& keys)
    {
        const std::string command =
            "xdotool windowfocus --sync " + std::to_string(m_window) + " key " + keys;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    std::unique_ptr<Display, int (*)(Display*)> m_display{nullptr, XCloseDisplay};
    Window m_window = 0;
    Ice::Long m_updated = 0;
};

TEST_F(StopQuestionTest, CloseRequestsAskAndTheAnswerDecides)
{
    const struct
    {
        const char* request;
        int answer;
    } cases[] = {
        {"close box", wxID_YES},
        {"close box", wxID_NO},
        {"Escape", wxID_YES},
        {"Escape", wxID_NO},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.request << ", answer " << (c.answer == wxID_YES ? "Yes" : "No"));
        StartDownload();
        TestDialogHook::Instance().Answer(c.answer);
        if (std::string(c.request) == "Escape")
            PressKeys("Escape");
        else
            SendDeleteRequest(m_display.get(), m_window);

        // The step that finds the request asks, and answers for the user.
        const bool goOn = DownloadUntil([this] { return Boxes() > 1; });
        ExpectStopQuestion(1);
        EXPECT_EQ(goOn, c.answer != wxID_YES);

        // Asked once; every later operation of the run gives the same answer.
        EXPECT_EQ(Progress(), c.answer != wxID_YES);
        EXPECT_EQ(Frame().OnPatchEnd(), c.answer != wxID_YES);
        EXPECT_EQ(Frame().OnPatchStart("dir/second.bin", 1000, m_updated, kTotal), c.answer != wxID_YES);
        DownloadUntil([] { return false; }, 300);
        EXPECT_EQ(Boxes(), 2u);

        // The run is still the one the user agreed to, with the window whole.
        EXPECT_TRUE(Frame().IsStarted());
        EXPECT_EQ(Frame().IsStopping(), c.answer == wxID_YES);
        EXPECT_TRUE(Frame().IsShown());
        EXPECT_FALSE(wxTheApp->IsScheduledForDestruction(&Frame()));
        EXPECT_EQ(Bar().GetMessageText()->GetLabel(), " Patching...");

        // The run's end takes the window back to its idle look, stop or not.
        Frame().ReportError(PatchRun::Result());
        EXPECT_FALSE(Frame().IsStarted());
        EXPECT_FALSE(Frame().IsStopping());
        EXPECT_TRUE(Frame().OnPatchEnd()) << "no stop outlives its run";
    }
}

TEST_F(StopQuestionTest, TheQuestionIsInTheUsersLanguage)
{
    ChineseTexts chinese;
    if (!chinese.Use())
        GTEST_SKIP() << "the zh_CN.UTF-8 locale is not installed";
    StartDownload();
    TestDialogHook::Instance().Answer(wxID_NO);
    PressKeys("Escape");
    DownloadUntil([this] { return Boxes() > 1; });
    ASSERT_EQ(Boxes(), 2u);
    EXPECT_EQ(TestDialogHook::Instance().Seen()[1].message,
              "\xe6\x98\xaf\xe5\x90\xa6\xe5\x81\x9c\xe6\xad\xa2\xe6\x9b\xb4\xe6\x96\xb0\xef\xbc\x9f\n"
              "\xe4\xb8\x8b\xe6\xac\xa1\xe5\x90\xaf\xe5\x8a\xa8\xe6\x97\xb6\xe7\xbb\xa7\xe7\xbb\xad"
              "\xe4\xb8\x8b\xe8\xbd\xbd\xe3\x80\x82"); // 是否停止更新？ 下次启动时继续下载。
    EXPECT_EQ(TestDialogHook::Instance().Seen()[1].caption, "\xe6\x9b\xb4\xe6\x96\xb0"); // 更新
    Frame().ReportError(PatchRun::Result());
}

TEST_F(StopQuestionTest, CloseRequestWhileTheQuestionIsOpenIsIgnored)
{
    StartDownload();
    EventCounter counter(&Frame());
    // While the box is up, the window manager's close arrives again.
    TestDialogHook::Instance().Answer(wxID_NO, [&] {
        SendDeleteRequest(m_display.get(), m_window);
        Settle([&] { return counter.closes > 1; });
    });
    SendDeleteRequest(m_display.get(), m_window);

    const bool goOn = DownloadUntil([this] { return Boxes() > 1; });
    ExpectStopQuestion(1);
    EXPECT_TRUE(goOn);
    EXPECT_EQ(counter.closes, 2) << "both requests reached the window";

    DownloadUntil([] { return false; }, 300);
    EXPECT_EQ(Boxes(), 2u) << "one question at a time, and none afterwards";
    EXPECT_TRUE(Frame().IsShown());
    EXPECT_FALSE(wxTheApp->IsScheduledForDestruction(&Frame()));
    EXPECT_TRUE(Frame().IsStarted());
    EXPECT_TRUE(Progress());
}

TEST_F(StopQuestionTest, OtherKeysAndClicksDoNothingToTheRun)
{
    StartDownload();
    EventCounter counter(&Frame());
    HandlerCounter handlers(&Frame(), Frame().GetCurrentFileText());
    const wxPoint inside = Frame().GetCurrentFileText()->GetScreenRect().GetPosition() + wxPoint(5, 5);
    PressKeys("Return Tab space a F1 F10 ctrl+w mousemove " + std::to_string(inside.x) + " " +
              std::to_string(inside.y) + " click 1");

    // The download goes on; each step lets the toolkit see what came in.
    EXPECT_TRUE(DownloadUntil([&] { return counter.keys >= 7 && counter.clicks >= 1; }));
    EXPECT_GE(counter.keys, 7) << "the keys reached the window";
    EXPECT_GE(counter.clicks, 1) << "the click reached the window";
    EXPECT_EQ(handlers.keys, 0);
    EXPECT_EQ(handlers.clicks, 0);
    EXPECT_EQ(Boxes(), 1u) << "no question";
    EXPECT_TRUE(Frame().IsShown());
    EXPECT_TRUE(Frame().IsStarted());
    EXPECT_FALSE(Frame().IsStopping());
    EXPECT_FALSE(wxTheApp->IsScheduledForDestruction(&Frame()));

    // The run ends as it would. What came during it stays dropped; what
    // comes afterwards reaches the window, and the program's own close works.
    EXPECT_TRUE(Frame().OnPatchProgress(0, 0, kTotal, kTotal));
    Frame().ShowCompleted();
    EXPECT_EQ(Bar().GetMessageText()->GetLabel(), "Completed");
    Settle([] { return false; }, 200, true);
    EXPECT_EQ(handlers.keys, 0);
    EXPECT_EQ(handlers.clicks, 0);
    PressKeys("a");
    EXPECT_TRUE(Settle([&] { return handlers.keys > 0; }, 3000, true));
    Frame().Show(false);
    EXPECT_TRUE(Frame().Close());
    EXPECT_TRUE(wxTheApp->IsScheduledForDestruction(&Frame()));
    wxTheApp->ProcessIdle();
    m_frame = nullptr;
}
} // namespace
