#include "ui/ScreenRefresher.h"

#include <wx/event.h>
#include <wx/evtloop.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/time.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

#ifdef __WXGTK3__
#include <dlfcn.h>
#endif

namespace
{
const long kMapWaitMs = 1000;

#ifdef __WXGTK3__
// The few GTK calls wx has no counterpart for. GTK's headers are not part of
// the build (wx keeps them to itself), so the calls are looked up in the GTK
// library that wx has already loaded; without them Refresh() falls back to
// wxWindow::Update().
struct GtkCalls
{
    void (*containerCheckResize)(void* container) = nullptr;
    void* (*widgetGetWindow)(void* widget) = nullptr;
    void (*windowProcessUpdates)(void* window, int updateChildren) = nullptr;
    int (*windowGetState)(void* window) = nullptr;
    void* (*windowGetDisplay)(void* window) = nullptr;
    void (*displaySync)(void* display) = nullptr;
    bool complete = false;
};

template <typename Function>
bool Resolve(Function& function, const char* name)
{
    function = reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
    return function != nullptr;
}

const GtkCalls& Gtk()
{
    static const GtkCalls calls = [] {
        GtkCalls c;
        c.complete = Resolve(c.containerCheckResize, "gtk_container_check_resize") &&
                     Resolve(c.widgetGetWindow, "gtk_widget_get_window") &&
                     Resolve(c.windowProcessUpdates, "gdk_window_process_updates") &&
                     Resolve(c.windowGetState, "gdk_window_get_state") &&
                     Resolve(c.windowGetDisplay, "gdk_window_get_display") &&
                     Resolve(c.displaySync, "gdk_display_sync");
        return c;
    }();
    return calls;
}

const int kGdkWindowStateWithdrawn = 1;
#endif

// Any window with `window` as its top-level parent.
bool BelongsTo(const wxObject* object, const wxTopLevelWindow* window)
{
    // Not wxDynamicCast: its compile-time check casts whatever it is given.
    const wxWindow* child = dynamic_cast<const wxWindow*>(object);
    return child && wxGetTopLevelParent(const_cast<wxWindow*>(child)) == window;
}

void UpdateTree(wxWindow* window)
{
    window->Update();
    for (wxWindow* child : window->GetChildren())
        UpdateTree(child);
}
} // namespace

ScreenRefresher::ScreenRefresher(wxTopLevelWindow* window)
    : m_window(window),
      m_waitedForMap(false),
      m_onScreen(false),
      m_yielding(false),
      m_closeRequested(false),
      m_paints(0)
{
    wxEvtHandler::AddFilter(this);
}

ScreenRefresher::~ScreenRefresher()
{
    wxEvtHandler::RemoveFilter(this);
}

void ScreenRefresher::Watch(wxStaticText* text, Pace pace)
{
    m_texts.push_back({text, text->GetLabel(), pace == Pace::Now});
}

void ScreenRefresher::Watch(wxGauge* gauge)
{
    m_gauges.emplace_back(gauge, gauge->GetValue());
}

ScreenRefresher::Changes ScreenRefresher::TakeChanges()
{
    Changes changes;
    for (WatchedText& text : m_texts)
    {
        const wxString& label = text.control->GetLabel();
        if (label != text.shown)
        {
            text.shown = label;
            changes.text = true;
            changes.urgent = changes.urgent || text.urgent;
        }
    }
    for (auto& gauge : m_gauges)
    {
        const int value = gauge.first->GetValue();
        if (value != gauge.second)
        {
            gauge.second = value;
            changes.gauge = true;
        }
    }
    return changes;
}

bool ScreenRefresher::UrgentTextChanged() const
{
    for (const WatchedText& text : m_texts)
        if (text.urgent && text.control->GetLabel() != text.shown)
            return true;
    return false;
}

void ScreenRefresher::Refresh(Pace pace)
{
    // Most calls of a fast download come within a frame of the last picture
    // and change nothing that must not wait: they leave at once.
    if (pace == Pace::Frame && m_onScreen && Clock::now() - m_lastPicture < kFrameInterval && m_window->IsShown() &&
        !UrgentTextChanged())
        return;

    if (m_beforePicture)
        m_beforePicture();
    const Changes changes = TakeChanges();
    if (!m_window->IsShown())
    {
        m_waitedForMap = false;
        m_onScreen = false;
        m_waiting = Changes();
        return;
    }
    m_waiting.text = m_waiting.text || changes.text;
    m_waiting.gauge = m_waiting.gauge || changes.gauge;
    const bool waiting = m_waiting.text || m_waiting.gauge;
    const bool atOnce = !m_onScreen || changes.urgent || (pace == Pace::Now && waiting);
    // Also with nothing new: once a frame the toolkit takes in exposures and
    // the window manager's requests.
    if (!atOnce && Clock::now() - m_lastPicture < kFrameInterval)
        return;

    LetToolkitRun();
    if (!m_waitedForMap)
    {
        // Drawing before the X server has mapped the window is lost. Waited
        // for once per showing: a window manager that takes longer only
        // delays the first picture.
        m_waitedForMap = true;
        const wxLongLong deadline = wxGetLocalTimeMillis() + kMapWaitMs;
        while (!IsMapped() && wxGetLocalTimeMillis() < deadline)
        {
            wxMilliSleep(1);
            LetToolkitRun();
        }
    }
    PaintNow(!m_onScreen || m_waiting.gauge);
    ++m_paints;
    m_waiting = Changes();
    m_onScreen = IsMapped();
    m_lastPicture = Clock::now();
}

bool ScreenRefresher::TakeCloseRequest()
{
    const bool requested = m_closeRequested;
    m_closeRequested = false;
    return requested;
}

int ScreenRefresher::FilterEvent(wxEvent& event)
{
    if (!m_yielding || !BelongsTo(event.GetEventObject(), m_window))
        return Event_Skip;

    const wxEventType type = event.GetEventType();
    if (type == wxEVT_CLOSE_WINDOW)
    {
        if (static_cast<wxCloseEvent&>(event).CanVeto())
            m_closeRequested = true;
        // Closing is the window's decision, made outside the toolkit's
        // dispatch.
        return Event_Ignore;
    }
    if (const wxKeyEvent* const key = dynamic_cast<wxKeyEvent*>(&event))
    {
        // wx sends a key press to the window as a char hook first, and as a
        // key down only when that is skipped.
        if ((type == wxEVT_CHAR_HOOK || type == wxEVT_KEY_DOWN) && key->GetKeyCode() == WXK_ESCAPE)
            m_closeRequested = true;
        return Event_Processed;
    }
    const bool userAction = type == wxEVT_CONTEXT_MENU || type == wxEVT_HELP || type == wxEVT_NAVIGATION_KEY ||
                            dynamic_cast<wxMouseEvent*>(&event);
    // Processed, not ignored: GTK's own handling (focus moves, the size
    // grip) stays out as well.
    return userAction ? Event_Processed : Event_Skip;
}

void ScreenRefresher::LetToolkitRun()
{
    // OnInit has no event loop; a temporary one lets GTK dispatch. User
    // input is taken off the queue, for Escape, and goes no further than
    // the filter; idle time and pending wx events stay out.
    wxEventLoopGuarantor loop;
    wxEventLoopBase* const active = wxEventLoopBase::GetActive();
    if (!active || active->IsYielding())
        return;

    struct Flag
    {
        bool& value;
        explicit Flag(bool& v) : value(v) { value = true; }
        ~Flag() { value = false; }
    } yielding(m_yielding);
    active->YieldFor(wxEVT_CATEGORY_UI | wxEVT_CATEGORY_USER_INPUT);
}

bool ScreenRefresher::IsMapped() const
{
#ifdef __WXGTK3__
    const GtkCalls& gtk = Gtk();
    if (gtk.complete)
    {
        void* const gdkWindow = gtk.widgetGetWindow(m_window->GetHandle());
        return gdkWindow && !(gtk.windowGetState(gdkWindow) & kGdkWindowStateWithdrawn);
    }
#endif
    return m_window->IsShownOnScreen();
}

void ScreenRefresher::PaintNow(bool allocate)
{
#ifdef __WXGTK3__
    const GtkCalls& gtk = Gtk();
    if (gtk.complete)
    {
        void* const widget = m_window->GetHandle();
        void* const gdkWindow = gtk.widgetGetWindow(widget);
        if (!gdkWindow)
            return;
        // What the frame clock's layout and paint phases would do next frame.
        // A new text paints right in the size it has (the texts never
        // resize); the gauge's fill is only placed by a size allocation,
        // which costs about a third of the whole.
        if (allocate)
            gtk.containerCheckResize(widget);
        gtk.windowProcessUpdates(gdkWindow, 1);
        gtk.displaySync(gtk.windowGetDisplay(gdkWindow));
        return;
    }
#else
    wxUnusedVar(allocate); // only GTK places the gauge's fill apart from painting
#endif
    UpdateTree(m_window);
}
