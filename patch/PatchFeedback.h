// Forwards every callback of the IcePatch2 patcher to a PatchProgress and
// its answer back to the patcher, and remembers what a false answer meant:
// the user's "no" to the update, or a stop after the user agreed.
#ifndef LAUNCHER_PATCH_PATCHFEEDBACK_H
#define LAUNCHER_PATCH_PATCHFEEDBACK_H

#include <IcePatch2/ClientUtil.h>

class PatchProgress;

class PatchFeedback : public IcePatch2::PatcherFeedback
{
public:
    explicit PatchFeedback(PatchProgress& progress);

    bool Agreed() const { return m_agreed; }
    bool Stopped() const { return m_stopped; }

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
    // After the user agreed, a false answer stops the run.
    bool Answer(bool goOn);

    PatchProgress& m_progress; // outlives the run
    bool m_agreed;
    bool m_stopped;
};

#endif
