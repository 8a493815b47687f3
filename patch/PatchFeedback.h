// Forwards every callback of the IcePatch2 patcher to one progress operation
// of the window; the operation's answer goes back to the patcher.
#ifndef LAUNCHER_PATCH_PATCHFEEDBACK_H
#define LAUNCHER_PATCH_PATCHFEEDBACK_H

#include <IcePatch2/ClientUtil.h>

class PatchFrame;

class PatchFeedback : public IcePatch2::PatcherFeedback
{
public:
    explicit PatchFeedback(PatchFrame* frame);

    bool noFileSummary(const std::string& reason) override;
    bool checksumStart() override;
    bool checksumProgress(const std::string& path) override;
    bool checksumEnd() override;
    bool fileListStart() override;
    bool fileListProgress(Ice::Int percent) override;
    bool fileListEnd() override;
    bool patchStart(const std::string& path, Ice::Long size, Ice::Long updated, Ice::Long total) override;
    bool patchProgress(Ice::Long pos, Ice::Long size, Ice::Long updated, Ice::Long total) override;
    bool patchEnd() override;

private:
    PatchFrame* const m_frame; // not owned: the window outlives every run
};

#endif
