// The progress window's background under a Chinese locale. There GTK's
// default input method is XIM, which needs an X window for the focused
// widget: the panel gets a native child window of its own, and the
// top-level window's background no longer shows through it. Unless the
// panel paints the background itself, the X server shows black there and
// old value texts stay on it.
#include "WindowFixture.h"

#include "support/ScreenGrab.h"

#include <wx/intl.h>

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace
{
// GTK picks its default input method once and keeps it until its
// "gtk-im-module" setting changes; setting it (to "none chosen") makes the
// windows created afterwards use the default for the locale now in force.
// GTK's headers are not part of the build, hence the lookup.
void LetGtkChooseInputMethodAgain()
{
    using GetSettings = void* (*)();
    using SetProperties = void (*)(void* object, const char* first, ...);
    const auto getSettings = reinterpret_cast<GetSettings>(dlsym(RTLD_DEFAULT, "gtk_settings_get_default"));
    const auto setProperties = reinterpret_cast<SetProperties>(dlsym(RTLD_DEFAULT, "g_object_set"));
    ASSERT_TRUE(getSettings && setProperties);
    setProperties(getSettings(), "gtk-im-module", static_cast<const char*>(nullptr), static_cast<void*>(nullptr));
}

// A progress window shown the way a run shows it, with a long value
// replaced by a short one (what is left of the long one must go).
class ShownRun
{
public:
    ShownRun()
        : m_frame(new PatchFrame("Update...", wxDefaultPosition, wxSize(300, 200),
                                 wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER))
    {
        m_frame->Show(true);
        m_frame->Update();
        m_frame->ShowCurrentFile("dir/first.bin");
        Settle([this] { return m_frame->IsShownOnScreen(); });
        m_frame->OnPatchProgress(0, 0, 31616000000LL, 31616000000LL);
        m_frame->OnPatchProgress(0, 0, 1, 2);
    }
    ~ShownRun() { delete m_frame; }

    // The panel as the X server shows it.
    wxImage Panel() const
    {
        wxWindow* const panel = m_frame->GetReceivedText()->GetParent();
        return GrabScreen(panel->GetScreenRect());
    }

private:
    PatchFrame* const m_frame;
};

int BlackPixels(const wxImage& image)
{
    int black = 0;
    for (int y = 0; y < image.GetHeight(); ++y)
        for (int x = 0; x < image.GetWidth(); ++x)
            black += image.GetRed(x, y) + image.GetGreen(x, y) + image.GetBlue(x, y) == 0;
    return black;
}

class LocaleBackgroundTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The launcher leaves the choice of input method to GTK.
        const char* const module = std::getenv("GTK_IM_MODULE");
        if (module)
        {
            m_savedModule = module;
            unsetenv("GTK_IM_MODULE");
        }
        TestDialogHook::Instance().Reset();
    }

    void TearDown() override
    {
        m_locale.reset();
        LetGtkChooseInputMethodAgain();
        if (!m_savedModule.empty())
            setenv("GTK_IM_MODULE", m_savedModule.c_str(), 1);
    }

    // As the launcher sets it up for a Chinese system; false when this
    // system cannot run the locale.
    bool UseChineseLocale()
    {
        wxLogNull noWarningsForMissingCatalogs;
        if (!wxLocale::IsAvailable(wxLANGUAGE_CHINESE_SIMPLIFIED))
            return false;
        m_locale.reset(new wxLocale);
        m_locale->Init(wxLANGUAGE_CHINESE_SIMPLIFIED, wxLOCALE_LOAD_DEFAULT);
        LetGtkChooseInputMethodAgain();
        return true;
    }

    std::unique_ptr<wxLocale> m_locale;
    std::string m_savedModule;
};

TEST_F(LocaleBackgroundTest, PanelLooksAsInTheDefaultLocale)
{
    LetGtkChooseInputMethodAgain();
    wxImage reference;
    {
        ShownRun run;
        reference = run.Panel();
    }
    ASSERT_TRUE(reference.IsOk()) << "cannot read the screen";
    ASSERT_EQ(BlackPixels(reference), 0);

    if (!UseChineseLocale())
        GTEST_SKIP() << "the zh_CN.UTF-8 locale is not installed";
    ShownRun run;
    const wxImage chinese = run.Panel();
    ASSERT_TRUE(chinese.IsOk()) << "cannot read the screen";
    ASSERT_EQ(chinese.GetSize(), reference.GetSize());
    EXPECT_EQ(BlackPixels(chinese), 0);
    EXPECT_EQ(DifferentPixels(chinese, reference), 0);
}
} // namespace
