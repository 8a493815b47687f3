#include "ui/PatchFrame.h"

#include "patch/filelist/ServerPath.h"
#include "ui/FormatSize.h"
#include "ui/FrameIcon.h"
#include "ui/GaugeStatusBar.h"
#include "ui/ScreenRefresher.h"

#include <wx/icon.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/statbox.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#ifdef __WXGTK3__
#include <dlfcn.h>
#endif

namespace
{
const wxWindowID kInfoTextId = 5105;
const int kBorder = 5;
// The narrowest the row labels and values get, as the window was first laid
// out.
const int kMinLabelWidth = 80;
const int kMinValueWidth = 140;
const int kValueHeight = 20;
// The transfer rate shows once the download has run this long: an average
// over a few milliseconds says nothing while more is to come. The whole
// download's average shows however short it was.
const Ice::Long kMinRateMs = 250;

IceUtil::Time WallClock()
{
    return IceUtil::Time::now();
}

wxString Utf8(const std::string& text)
{
    return wxString::FromUTF8(text.data(), text.size());
}

// GTK's labels (as wx makes them) wrap at blanks, and every value begins
// with one: a value too long for its box would show as an empty first line
// with the text hidden below. One line cut at the box's edge shows what
// fits. GTK's headers are not part of the build, hence the lookup.
void KeepOnOneLine(wxStaticText* text)
{
#ifdef __WXGTK3__
    using SetLineWrap = void (*)(void* label, int wrap);
    static const SetLineWrap setLineWrap =
        reinterpret_cast<SetLineWrap>(dlsym(RTLD_DEFAULT, "gtk_label_set_line_wrap"));
    if (setLineWrap)
        setLineWrap(text->GetHandle(), 0);
#else
    wxUnusedVar(text);
#endif
}

// wx paints a window's background by handing an erase event a drawing
// context, made with the window's colours and font as GTK's styles give
// them: about a fifth of a picture's processor time. With no handler for
// that event, the window is painted by the theme in the end all the same;
// the system background style goes there directly.
void PaintThemeBackgroundOnly(wxWindow* window)
{
#ifdef __WXGTK3__
    window->SetBackgroundStyle(wxBG_STYLE_SYSTEM);
#else
    wxUnusedVar(window);
#endif
}

// A panel paints no background: the top-level window's shows through it.
// Not once the panel has an X window of its own, which GTK gives it when
// the input method needs one (XIM, GTK's default under Chinese, Japanese,
// Korean and Thai locales, binds its input context to an X window): the X
// server then shows black there and nothing clears the old value texts. So the
// panel paints the theme's window background itself, pixel for pixel what
// the top-level window paints.
void PaintWindowBackground(wxPanel* panel)
{
#ifdef __WXGTK3__
    using GetStyleContext = void* (*)(void* widget);
    using AddClass = void (*)(void* context, const char* name);
    static const GetStyleContext getStyleContext =
        reinterpret_cast<GetStyleContext>(dlsym(RTLD_DEFAULT, "gtk_widget_get_style_context"));
    static const AddClass addClass = reinterpret_cast<AddClass>(dlsym(RTLD_DEFAULT, "gtk_style_context_add_class"));
    if (!getStyleContext || !addClass)
        return;
    // The style class GTK's windows draw their background with.
    addClass(getStyleContext(panel->m_wxwindow), "background");
    // Has wx render the panel's own background before its children.
    panel->SetThemeEnabled(true);
#else
    wxUnusedVar(panel);
#endif
}

// (updated * 100) / total in 64-bit arithmetic, as if the product could not
// overflow: byte counts near 2^63 still give the right percentage. Results
// beyond the range of int (only for updated far above total) saturate.
int Percentage(Ice::Long updated, Ice::Long total)
{
    if (total <= 0)
        return 100;

    const Ice::Long limit = std::numeric_limits<Ice::Long>::max() / 100;
    Ice::Long percent;
    if (updated >= -limit && updated <= limit)
    {
        percent = updated * 100 / total;
    }
    else
    {
        // updated = whole * total + rest with |rest| < total and the same
        // sign, so the quotient is 100 * whole + (100 * rest) / total. The
        // second part is found by adding |rest| a hundred times modulo total;
        // the running sum stays below 2 * total < 2^64.
        const Ice::Long whole = updated / total;
        const Ice::Long rest = updated % total;
        const std::uint64_t modulus = static_cast<std::uint64_t>(total);
        const std::uint64_t step = rest < 0 ? 0 - static_cast<std::uint64_t>(rest) : static_cast<std::uint64_t>(rest);
        std::uint64_t sum = 0;
        Ice::Long part = 0;
        for (int i = 0; i < 100; ++i)
        {
            sum += step;
            if (sum >= modulus)
            {
                sum -= modulus;
                ++part;
            }
        }
        const Ice::Long intLimit = std::numeric_limits<int>::max() / 100;
        if (whole > intLimit)
            return std::numeric_limits<int>::max();
        if (whole < -intLimit)
            return std::numeric_limits<int>::min();
        percent = whole * 100 + (rest < 0 ? -part : part);
    }

    if (percent > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (percent < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return static_cast<int>(percent);
}

// bytes * 1000 / ms, rounded toward zero, for any byte count: what does not
// fit saturates. ms > 0.
Ice::Long BytesPerSecond(Ice::Long bytes, Ice::Long ms)
{
    const Ice::Long max = std::numeric_limits<Ice::Long>::max();
    const Ice::Long min = std::numeric_limits<Ice::Long>::min();
    // bytes = whole * ms + rest, so the rate is whole * 1000 + rest * 1000 / ms
    // with |rest * 1000 / ms| < 1000, of the same sign as whole.
    const Ice::Long whole = bytes / ms;
    const Ice::Long rest = bytes % ms;
    const Ice::Long part = ms <= max / 1000
                               ? rest * 1000 / ms
                               : static_cast<Ice::Long>(static_cast<long double>(rest) * 1000 / ms);
    if (whole > max / 1000 || (whole == max / 1000 && part > max - whole * 1000))
        return max;
    if (whole < min / 1000 || (whole == min / 1000 && part < min - whole * 1000))
        return min;
    return whole * 1000 + part;
}
} // namespace

PatchFrame::PatchFrame(const wxString& title, const wxPoint& pos, const wxSize& size, long style)
    : wxFrame(nullptr, wxID_ANY, title, pos, size, style, wxFrameNameStr),
      m_statusBar(nullptr),
      m_panel(nullptr),
      m_infoSizer(nullptr),
      m_currentFile(nullptr),
      m_received(nullptr),
      m_rate(nullptr),
      m_startTime(),
      m_started(false),
      m_stopping(false),
      m_finishing(false),
      m_asking(false),
      m_clock(WallClock)
{
    SetIcon(wxIcon(frame_icon_xpm));
    CreateLayout();
    Centre(wxBOTH);
    m_refresher.reset(new ScreenRefresher(this));
    m_refresher->SetBeforePicture([this] { UpdateTexts(); });
    // A new status says what the run does now; it never waits for a frame.
    m_refresher->Watch(m_statusBar->GetMessageText(), ScreenRefresher::Pace::Now);
    m_refresher->Watch(m_statusBar->GetGauge());
    m_refresher->Watch(m_statusBar->GetPercentText());
    m_refresher->Watch(m_currentFile);
    m_refresher->Watch(m_received);
    m_refresher->Watch(m_rate);

    // The question to stop is modal; its own loop may deliver a close
    // request, which would otherwise destroy the window under the run.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
        if (m_asking && event.CanVeto())
            event.Veto();
        else
            event.Skip();
    });
}

PatchFrame::~PatchFrame()
{
    m_refresher.reset();
    m_communicator = nullptr;
}

void PatchFrame::CreateLayout()
{
    m_panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER,
                          wxPanelNameStr);
    PaintWindowBackground(m_panel);
    wxBoxSizer* topSizer = new wxBoxSizer(wxVERTICAL);
    m_panel->SetSizer(topSizer);

    wxStaticBox* box = new wxStaticBox(m_panel, wxID_ANY, _("Patch Information"), wxDefaultPosition,
                                       wxDefaultSize, 0, wxStaticBoxNameStr);
    m_infoSizer = new wxStaticBoxSizer(box, wxVERTICAL);
    topSizer->Add(m_infoSizer, 0, wxEXPAND | wxALL, kBorder);

    CreateCurrentFileRow();
    CreateReceivedRow();
    CreateRateRow();
    AlignRowLabels();
    FitRowValues();

    m_statusBar = new GaugeStatusBar(this);
    SetStatusBar(m_statusBar);
    // The messages shown while the window is up, the last one alone in the
    // bar; the others come while it is hidden.
    m_statusBar->FitMessages({_(" Patching..."), _(" Finishing..."), _("Completed"), _("Ready...")},
                             {_(" Waiting for the application...")});
    PaintThemeBackgroundOnly(this);
    PaintThemeBackgroundOnly(m_panel);
    PaintThemeBackgroundOnly(m_statusBar);

    // The bar is as wide as the panel: never narrower than its messages need.
    topSizer->SetMinSize(wxSize(m_statusBar->GetFittedWidth(), -1));
    topSizer->Fit(this);
    topSizer->SetSizeHints(this);
}

namespace
{
// One "label: value" row of the information box; adds the label to `labels`
// and the value text to `values`.
void AddInfoRow(wxPanel* panel, wxSizer* infoSizer, const wxString& label, std::vector<wxStaticText*>& labels,
                std::vector<wxStaticText*>& values)
{
    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    infoSizer->Add(row, 0, wxEXPAND | wxALL, kBorder);

    wxStaticText* labelText = new wxStaticText(panel, kInfoTextId, label, wxDefaultPosition,
                                               wxSize(kMinLabelWidth, -1), wxALIGN_RIGHT, wxStaticTextNameStr);
    row->Add(labelText, 0, wxALL | wxALIGN_CENTER_VERTICAL, kBorder);
    labels.push_back(labelText);

    wxStaticText* value =
        new wxStaticText(panel, kInfoTextId, wxEmptyString, wxDefaultPosition, wxSize(kMinValueWidth, kValueHeight),
                         wxST_NO_AUTORESIZE | wxSTATIC_BORDER, wxStaticTextNameStr);
    row->Add(value, 1, wxALL | wxALIGN_CENTER_VERTICAL, kBorder);
    KeepOnOneLine(value);
    values.push_back(value);
}

// The longest texts UpdateTexts makes of amounts and rates: FormatSize's in
// each unit with four digits before the point, the most it writes below
// 10000 GB (it takes the next unit at 1024), every digit the widest of
// `window`'s font.
std::vector<wxString> LongestAmountsAndRates(const wxWindow* window)
{
    wxUniChar widest = '0';
    int widestWidth = 0;
    for (char digit = '0'; digit <= '9'; ++digit)
    {
        const int width = window->GetTextExtent(wxString(digit)).x;
        if (width > widestWidth)
        {
            widest = digit;
            widestWidth = width;
        }
    }
    std::vector<wxString> sizes;
    for (const Ice::Long bytes : {1023LL, 1048575LL, 1073741823LL, 1099511627775LL}) // "1023.00 B" to "1024.00 GB"
    {
        wxString size = FormatSize(bytes);
        for (wxString::iterator c = size.begin(); c != size.end(); ++c)
            if (*c >= '0' && *c <= '9')
                *c = widest;
        sizes.push_back(size);
    }
    std::vector<wxString> texts{_(" 0.0 KB/s")};
    for (const wxString& first : sizes)
    {
        texts.push_back(" " + first + "/s");
        for (const wxString& second : sizes)
            texts.push_back(" " + first + " / " + second);
    }
    return texts;
}
} // namespace

void PatchFrame::CreateCurrentFileRow()
{
    AddInfoRow(m_panel, m_infoSizer, _("Current file:"), m_rowLabels, m_rowValues);
    m_currentFile = m_rowValues.back();
}

void PatchFrame::CreateReceivedRow()
{
    AddInfoRow(m_panel, m_infoSizer, _("Received:"), m_rowLabels, m_rowValues);
    m_received = m_rowValues.back();
}

void PatchFrame::CreateRateRow()
{
    AddInfoRow(m_panel, m_infoSizer, _("Transfer rate:"), m_rowLabels, m_rowValues);
    m_rate = m_rowValues.back();
}

void PatchFrame::AlignRowLabels()
{
    // Translations and fonts differ in width; a label narrower than its text
    // wraps at the blank and shows only its first word.
    int width = kMinLabelWidth;
    for (wxStaticText* label : m_rowLabels)
        width = std::max(width, label->GetTextExtent(label->GetLabel()).x);
    for (wxStaticText* label : m_rowLabels)
        label->SetMinSize(wxSize(width, -1));
}

void PatchFrame::FitRowValues()
{
    // A value cut at the box's edge loses its end: the total, the unit.
    // (A file's name can be any length: its row shows what fits.)
    int text = 0;
    for (const wxString& longest : LongestAmountsAndRates(m_received))
        text = std::max(text, m_received->GetTextExtent(longest).x);
    const int frame = m_received->GetSize().x - m_received->GetClientSize().x;
    const int width = std::max(kMinValueWidth, text + frame);
    for (wxStaticText* value : m_rowValues)
        value->SetMinSize(wxSize(width, kValueHeight));
}

void PatchFrame::SetText(wxStaticText* control, const wxString& text)
{
    if (control->GetLabel() != text)
        control->SetLabel(text);
}

wxStaticText* PatchFrame::GetCurrentFileText()
{
    UpdateTexts();
    return m_currentFile;
}

wxStaticText* PatchFrame::GetReceivedText()
{
    UpdateTexts();
    return m_received;
}

wxStaticText* PatchFrame::GetRateText()
{
    UpdateTexts();
    return m_rate;
}

void PatchFrame::UpdateTexts()
{
    if (m_latest.file)
        SetText(m_currentFile, " " + Utf8(ServerPath::Basename(m_latest.filePath)));
    if (m_latest.amounts)
        SetText(m_received, " " + FormatSize(m_latest.updated) + " / " + FormatSize(m_latest.total));
    if (m_latest.rate)
        SetText(m_rate, " " + FormatSize(BytesPerSecond(m_latest.rateBytes, m_latest.rateMs)) + "/s");
    m_latest.MarkShown();
}

void PatchFrame::SetCommunicator(const Ice::CommunicatorPtr& communicator)
{
    m_communicator = communicator;
}

void PatchFrame::ResetProgress(wxString status)
{
    m_started = false;
    m_stopping = false;
    m_finishing = false;
    m_statusBar->SetMessage(status);
    m_statusBar->SetProgress(0);
    m_latest.MarkShown(); // what was not shown yet is no longer news
    SetText(m_currentFile, wxEmptyString);
    SetText(m_received, wxEmptyString);
    SetText(m_rate, wxEmptyString);
    Update();
    m_refresher->Refresh();
}

bool PatchFrame::ShowCalculating()
{
    ResetProgress(_(" Calculating"));
    return true;
}

bool PatchFrame::ShowReady()
{
    ResetProgress(_("Ready..."));
    return true;
}

bool PatchFrame::ShowCurrentFile(const std::string& path)
{
    m_latest.SetFile(path);
    m_refresher->Refresh();
    return GoOn();
}

bool PatchFrame::ShowFileListStart()
{
    m_statusBar->SetMessage(_(" Retrieving file list..."));
    m_statusBar->SetProgress(0);
    m_refresher->Refresh();
    return GoOn();
}

bool PatchFrame::ShowFileListProgress(int percent)
{
    m_statusBar->SetProgress(percent);
    m_refresher->Refresh();
    return GoOn();
}

bool PatchFrame::OnPatchEnd()
{
    // One file's end is not the download's: the status stays until every
    // byte is in. What came sooner than a frame may be due.
    m_refresher->Refresh();
    return GoOn();
}

void PatchFrame::ShowCompleted()
{
    m_statusBar->SetMessage(_("Completed"));
    m_refresher->Refresh();
}

bool PatchFrame::AskToUpdate()
{
    const int answer = wxMessageBox(_("There is new version for this software,\nDo you want to update it?"),
                                    _("Update"), wxYES_NO | wxICON_QUESTION);
    // Closing the box (Escape, the close button) is no consent either.
    return answer == wxYES;
}

bool PatchFrame::WaitUntilEnded(const std::function<bool()>& ended, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (ended())
        return true;
    m_statusBar->SetMessageOnly(_(" Waiting for the application..."));
    if (!IsShown())
    {
        Show(true);
        Update();
    }
    m_refresher->Refresh(ScreenRefresher::Pace::Now);
    while (!ended())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        wxMilliSleep(20);
        m_refresher->Refresh();
    }
    return true;
}

bool PatchFrame::OnPatchStart(const std::string& path, long long size, long long updated, long long total)
{
    if (!m_started)
    {
        if (!AskToUpdate())
            return false;

        if (m_stopTarget)
            m_stopTarget();
        Show(true);
        Update();
        m_startTime = m_clock();
        m_statusBar->SetMessage(_(" Patching..."));
        m_latest.rate = false;
        SetText(m_rate, _(" 0.0 KB/s"));
        m_started = true;
        m_stopping = false;
        m_finishing = false;
        m_refresher->TakeCloseRequest(); // one from an earlier showing is stale
    }

    m_latest.SetFile(path);
    return OnPatchProgress(0, size, updated, total);
}

bool PatchFrame::OnPatchProgress(long long /*pos*/, long long /*size*/, long long updated, long long total)
{
    // The average since the consent, to the millisecond.
    const Ice::Long ms = (m_clock() - m_startTime).toMilliSeconds();
    const bool allIn = updated >= total;
    const bool lastByte = m_started && allIn && !m_finishing;
    if (m_started && allIn != m_finishing)
    {
        // Every byte is in: the patch library unpacks the last files without
        // a word, for seconds when they are large, and the run then writes
        // them out and lists them.
        m_finishing = allIn;
        m_statusBar->SetMessage(allIn ? _(" Finishing...") : _(" Patching..."));
    }
    // At the last byte the whole download's average, however short it was
    // (a download within the clock's millisecond counts as one), and no
    // later time dilutes it.
    if (lastByte ? updated > 0 : (ms >= kMinRateMs && !m_finishing))
    {
        m_latest.rate = true;
        m_latest.rateBytes = updated;
        m_latest.rateMs = std::max<Ice::Long>(ms, 1);
    }
    m_latest.amounts = true;
    m_latest.updated = updated;
    m_latest.total = total;
    m_statusBar->SetProgress(Percentage(updated, total));
    // Everything received: the library goes quiet, and the last picture has
    // to be on the screen.
    m_refresher->Refresh(allIn ? ScreenRefresher::Pace::Now : ScreenRefresher::Pace::Frame);
    return GoOn();
}

bool PatchFrame::GoOn()
{
    if (!m_started)
        return true;
    if (!m_stopping && !m_asking && m_refresher->TakeCloseRequest())
    {
        // Asked here, outside the toolkit's dispatch, so its modal loop runs
        // no progress operation of this run.
        struct Asking
        {
            bool& value;
            explicit Asking(bool& v) : value(v) { value = true; }
            ~Asking() { value = false; }
        } asking(m_asking);
        const int answer =
            wxMessageBox(_("Do you want to stop the update?\nThe download continues next time."), _("Update"),
                         wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION, this);
        m_stopping = answer == wxYES;
    }
    return !m_stopping;
}

const PatchRun::Result& PatchFrame::RunPatch()
{
    m_run.reset(new PatchRun(m_communicator, *this));
    m_result = m_run->Run();
    if (m_result.outcome == PatchRun::Outcome::Failed || m_result.outcome == PatchRun::Outcome::Stopped)
        ReportError(m_result);
    return m_result;
}

void PatchFrame::ReportError(const PatchRun::Result&)
{
    ResetProgress(_("Ready..."));
}

UpdateScriptCheck::Result PatchFrame::RunUpdateScript()
{
    if (!m_run || (m_result.outcome != PatchRun::Outcome::Completed &&
                   m_result.outcome != PatchRun::Outcome::ReadyToInstall))
        return UpdateScriptCheck::Result::Missing;
    return m_run->StartUpdateScript();
}

void PatchFrame::ForgetUpdateScript()
{
    if (m_run)
        m_run->ForgetUpdateScript();
}
