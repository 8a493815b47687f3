// What a patch run tells whoever shows it, and the one thing it asks: the
// first file to download waits for OnPatchStart, whose false means "no"
// before the user agreed and "stop" after. Every operation returns true to
// go on. Called on the thread that runs the patch, never concurrently.
#ifndef LAUNCHER_PATCH_PATCHPROGRESS_H
#define LAUNCHER_PATCH_PATCHPROGRESS_H

#include <string>

class PatchProgress
{
public:
    virtual ~PatchProgress() = default;

    // Checksumming the local files.
    virtual bool ShowCalculating() = 0;
    virtual bool ShowCurrentFile(const std::string& path) = 0;
    virtual bool ShowReady() = 0;

    // Fetching the server's file list.
    virtual bool ShowFileListStart() = 0;
    virtual bool ShowFileListProgress(int percent) = 0;

    // Downloading: `updated` of `total` bytes of the whole run are in.
    virtual bool OnPatchStart(const std::string& path, long long size, long long updated,
                              long long total) = 0;
    virtual bool OnPatchProgress(long long pos, long long size, long long updated, long long total) = 0;
    virtual bool OnPatchEnd() = 0;

    // Every file of the run is in place.
    virtual void ShowCompleted() = 0;
};

#endif
