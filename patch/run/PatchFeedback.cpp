/*
 * Turns the answers of the display into the two flags PatchRun reads after the run, and keeps the
 * state of the file in hand between callbacks. patchStart sets that file, patchProgress looks
 * again at its place on disk, and patchEnd passes it to the check. Counts go through Counted()
 * before they are shown, so that several patch() calls look like one download.
 */
#include "patch/run/PatchFeedback.h"

#include "patch/datadir/DataDirectory.h"
#include "patch/datadir/DownloadCheck.h"
#include "patch/run/PatchProgress.h"
#include "patch/run/QuestionDeadline.h"

#include <algorithm>

PatchFeedback::PatchFeedback(PatchProgress& progress)
    : m_progress(progress), m_agreed(false), m_stopped(false)
{
}

void PatchFeedback::Guard(const DataDirectory& data, DownloadCheck& check)
{
    m_data = &data;
    m_check = &check;
}

void PatchFeedback::RefuseInTheWay() const
{
    if (m_data)
        m_data->Refuse(m_current);
}

// A false before the first yes, such as a cancel while checksumming, leaves both flags false, and
// PatchRun then reports the update as declined rather than stopped.
bool PatchFeedback::Answer(bool goOn)
{
    if (!goOn && m_agreed)
        m_stopped = true;
    return goOn;
}

bool PatchFeedback::noFileSummary(const std::string&)
{
    return true; // no local summary yet: checksum the data directory
}

bool PatchFeedback::checksumStart()
{
    if (m_deadline)
        m_deadline->Pause();
    return Answer(m_progress.ShowCalculating());
}

bool PatchFeedback::checksumProgress(const std::string& path)
{
    return Answer(m_progress.ShowCurrentFile(path));
}

bool PatchFeedback::checksumEnd()
{
    if (m_deadline)
        m_deadline->Resume();
    return Answer(m_progress.ShowReady());
}

bool PatchFeedback::fileListStart()
{
    return Answer(m_progress.ShowFileListStart());
}

bool PatchFeedback::fileListProgress(Ice::Int percent)
{
    return Answer(m_progress.ShowFileListProgress(percent));
}

bool PatchFeedback::fileListEnd()
{
    return Answer(m_progress.ShowReady());
}

bool PatchFeedback::patchStart(const std::string& path, Ice::Long size, Ice::Long updated, Ice::Long total)
{
    // A bad file found since the last start ends the run here, before more is fetched; what is
    // found after the last start is left to the check's Finish() in PatchRun.
    if (m_check)
    {
        const std::string mismatch = m_check->FirstMismatch();
        if (!mismatch.empty())
            throw DownloadCheck::Mismatch(mismatch);
    }
    // Set before RefuseInTheWay(), which looks at m_current.
    m_current.path = path;
    m_current.size = size;
    m_piecesOfCurrent = 0;
    RefuseInTheWay();
    const bool asking = !m_agreed;
    // The clock stops before the question is shown, so the time the user takes to answer is not
    // held against the limit.
    if (asking && m_deadline && !m_deadline->Stop())
        throw QuestionDeadline::Expired(QuestionDeadline::Reason(m_deadline->Limit()));
    Counted(updated, total);
    const bool goOn = m_progress.OnPatchStart(path, size, updated, total);
    if (asking)
    {
        // The first answer is the user's: a "no" is no stop.
        m_agreed = goOn;
        return goOn;
    }
    return Answer(goOn);
}

bool PatchFeedback::patchProgress(Ice::Long pos, Ice::Long size, Ice::Long updated, Ice::Long total)
{
    // The library unpacks the file as soon as this returns: whatever
    // appeared there during its download must not take the write. A file
    // that came in one piece was looked at by patchStart a request ago.
    if (pos == size && m_piecesOfCurrent > 0)
        RefuseInTheWay();
    ++m_piecesOfCurrent;
    Counted(updated, total);
    return Answer(m_progress.OnPatchProgress(pos, size, updated, total));
}

bool PatchFeedback::BuiltEnd()
{
    return Answer(m_progress.OnPatchEnd());
}

void PatchFeedback::CountOn(Ice::Long from, Ice::Long total)
{
    // `from` counts only the first time. With 300 bytes of deltas, the first call starts at 300;
    // if the library counts 250 in it, the next starts at 550.
    m_countedFrom = m_counting ? m_shown : from;
    m_counting = true;
    m_total = total;
}

void PatchFeedback::Counted(Ice::Long& updated, Ice::Long& total)
{
    updated += m_countedFrom;
    // The total never falls below what is already in, so the progress cannot pass its end. Without
    // CountOn both counts stay the library's.
    if (m_total > 0)
        total = std::max(m_total, updated);
    m_shown = updated;
}

bool PatchFeedback::patchEnd()
{
    if (m_check)
        m_check->Downloaded(m_current.path);
    return Answer(m_progress.OnPatchEnd());
}
