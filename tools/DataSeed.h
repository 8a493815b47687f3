// `launcher-sign seed`: the data directory as the launcher leaves it right
// after installing the release a published folder holds (the folder
// icepatch2calc listed, signed or not), for an installer to ship beside the
// launcher. Its first start then finds the server's version already in
// place: no question, nothing downloaded, nothing checksummed.
//
// What it writes: every published file and folder (not icepatch2calc's own
// files: its summary, the compressed copies, the names it never publishes;
// nor the deltas, which the launcher only lists),
// each file's executable flag as listed; the summary exactly as the
// launcher writes it after a completed run; and for a signed release the
// launcher's record of it, so that its floor starts there. Everything is
// checked first - the summary lists exactly what the folder holds, no
// symbolic link anywhere (none is followed), a signed release verifies with
// the publisher's key and holds exactly those files, the data directory is
// empty or new - and a refusal writes nothing.
#ifndef LAUNCHER_TOOLS_DATASEED_H
#define LAUNCHER_TOOLS_DATASEED_H

#include "patch/filelist/FileSummary.h"
#include "patch/release/ReleaseManifest.h"

#include <map>
#include <set>
#include <string>
#include <vector>

class DataSeed
{
public:
    DataSeed(const std::string& publishedDir, const std::string& dataDir);

    // Checks, then writes. `publicKey`: the publisher's key or a file
    // holding it; "" when none is given, which a signed folder refuses.
    // Prints what it wrote on stdout, or each refusal (path and why) on
    // stderr; returns the process's exit status (0, or 1 with nothing
    // written).
    int Run(const std::string& publicKey);

private:
    struct Refusal
    {
        std::string path; // as given on the command line, joined
        std::string reason;
    };
    struct Found
    {
        bool directory = false;
        bool executable = false;
    };

    // The checks, each adding to m_refusals. False, with why, when the
    // folder cannot be read at all.
    void CheckDataDir();
    bool Walk(const std::string& relative, std::string& problem);
    void CheckNames();
    void CheckSummary();
    void CheckRelease(const std::string& publicKey);

    // Copies the summary's files and folders and writes the launcher's
    // files; false, with why, having removed whatever it wrote.
    bool Write(std::string& problem);
    bool CopyFile(const std::string& path, const IcePatch2::LargeFileInfo& info, std::string& problem);
    void Undo();

    void Refuse(const std::string& relative, const std::string& reason);
    bool Refused(const std::string& relative) const { return m_refusedPaths.count(relative) > 0; }
    std::string Published(const std::string& relative) const;
    std::string Data(const std::string& relative) const;

    const std::string m_published;
    const std::string m_data;
    std::map<std::string, Found> m_found; // published files and folders, by path
    std::vector<Refusal> m_refusals;
    std::set<std::string> m_refusedPaths; // relative, so that each is named for one cause

    FileSummary m_summary;
    bool m_summaryRead = false;
    bool m_signed = false;
    std::string m_manifestText;
    ReleaseManifest m_manifest;

    // What Write made, in order, for Undo: the data directory and the
    // folders above it that did not exist, then each path inside.
    std::vector<std::string> m_created;
};

#endif
