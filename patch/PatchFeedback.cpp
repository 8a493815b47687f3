/*
 * Relays the patcher's callbacks to the window held in m_frame and hands the window's answer back,
 * where true lets the patcher go on and false ends the run. Only noFileSummary answers without
 * asking the window.
 */
#include "patch/PatchFeedback.h"

#include "patch/PatchFrame.h"

PatchFeedback::PatchFeedback(PatchFrame* frame)
    : m_frame(frame)
{
}

bool PatchFeedback::noFileSummary(const std::string&)
{
    return true; // no local summary yet: checksum the data directory
}

bool PatchFeedback::checksumStart()
{
    return m_frame->ShowCalculating();
}

bool PatchFeedback::checksumProgress(const std::string& path)
{
    return m_frame->ShowCurrentFile(path);
}

bool PatchFeedback::checksumEnd()
{
    // The window goes back to its ready state here and again in fileListEnd, between the phases of
    // a run.
    return m_frame->ShowReady();
}

bool PatchFeedback::fileListStart()
{
    return m_frame->ShowFileListStart();
}

bool PatchFeedback::fileListProgress(Ice::Int percent)
{
    return m_frame->ShowFileListProgress(percent);
}

bool PatchFeedback::fileListEnd()
{
    return m_frame->ShowReady();
}

bool PatchFeedback::patchStart(const std::string& path, Ice::Long size, Ice::Long updated, Ice::Long total)
{
    return m_frame->OnPatchStart(path, size, updated, total);
}

bool PatchFeedback::patchProgress(Ice::Long pos, Ice::Long size, Ice::Long updated, Ice::Long total)
{
    // pos and size concern the current file, updated and total the whole run.
    return m_frame->OnPatchProgress(pos, size, updated, total);
}

bool PatchFeedback::patchEnd()
{
    return m_frame->ShowCompleted();
}
