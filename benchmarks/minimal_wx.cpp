// The toolkit's own start-up and shut-down, which the benchmark sets the
// launcher's run with nothing new against: a hidden frame, closed at once,
// so the main loop starts, destroys it and ends.
#include <wx/app.h>
#include <wx/frame.h>

class MinimalApp : public wxApp
{
public:
    bool OnInit() override
    {
        wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "Minimal");
        frame->Close();
        // As in the launcher: without a wake-up the loop can sleep before its
        // first idle time and never destroy the closed frame.
        wxWakeUpIdle();
        return true;
    }
};

wxIMPLEMENT_APP(MinimalApp);
