// The data directory on the player's disk, made safe for the patch library
// before and while it runs. The library neither locks the directory, nor
// checks what it reads there, nor looks at links: it writes through a link
// to wherever it points, and empties a linked folder it means to replace.
// So this launcher holds the directory alone, reads the library's files
// strictly before the library does, and refuses any path of a run at which
// a link (or a folder where a file goes) stands.
//
// All of it runs on the thread that runs the patch.
#ifndef LAUNCHER_PATCH_DATADIRECTORY_H
#define LAUNCHER_PATCH_DATADIRECTORY_H

#include "patch/filelist/FileSummary.h"

#include <IcePatch2/FileInfo.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

class DataDirectory
{
public:
    // Something stands where a run must write.
    class InTheWay : public std::runtime_error
    {
    public:
        InTheWay(const std::string& path, bool link);
        const std::string& Path() const { return m_path; } // as in the data directory, '/'-separated
        bool IsLink() const { return m_link; }

    private:
        std::string m_path;
        bool m_link;
    };

    enum class Status
    {
        Ready,      // created if need be, and held by this process
        Busy,       // another launcher holds it
        NotWritable // it cannot be created, opened or locked
    };

    explicit DataDirectory(const std::string& path);

    const std::string& Path() const { return m_path; }

    // Creates the directory when it is missing and locks it for the rest of
    // this process's life. Anything but Ready says why in `problem`.
    Status Open(std::string& problem);

    // Before the library reads them. A summary the library could not read
    // safely is removed (the library then checksums the local files). Then
    // the summary is made to say what the disk holds after a run that broke
    // off: the files that the library's log records as written are folded
    // in when each is on the disk as recorded, and every file of a recorded
    // update under way (PendingInstall) that the summary does not list as
    // the update's is checksummed: listed as the update's when it is, left
    // out (so fetched again) when it is neither that nor what the summary
    // said. The files are flushed to the disk before the summary that
    // vouches for them, and the log goes. Says on stderr what it dropped,
    // once. Throws InTheWay when the summary or the log is a link or a
    // folder.
    void Repair();

    // Whether the summary is there, or the library will checksum everything.
    bool HasSummary() const;

    // Throws InTheWay for the first link anywhere inside the directory: the
    // library's checksumming follows links and removes stray compressed
    // files wherever they lead.
    void RefuseLinks() const;

    // Throws InTheWay when a write of `info` (a file, or a directory when
    // its size is -1) would go through a link, or meets a folder where a file
    // goes or a file where a folder goes: on the way, at the path itself, or
    // at its compressed copy ("<path>.bz2"), which the library removes with
    // all it holds before downloading.
    void Refuse(const IcePatch2::LargeFileInfo& info) const;
    void Refuse(const FileSummary::Entries& files) const;

private:
    // The steps of Repair(): each names in `vouched` the files it now lists
    // as written, and in `dropped` those it left out.
    void FoldLog(const std::vector<FileSummary::LogEntry>& entries, FileSummary& summary,
                 std::vector<std::string>& vouched, std::set<std::string>& dropped) const;
    void CheckUpdateUnderWay(FileSummary& summary, std::vector<std::string>& vouched,
                             std::set<std::string>& dropped) const;

    std::string m_path;
};

#endif
