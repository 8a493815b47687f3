// The patch run and the update-script hand-off of the progress window.
#include "patch/PatchFrame.h"

void PatchFrame::RunPatch() {}
void PatchFrame::ReportError(const std::exception&) { ResetProgress(_("Ready...")); }
void PatchFrame::RunUpdateScript() {}
