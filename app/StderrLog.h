// A log a player can send: every line written to std::cerr also goes, with
// a time stamp, to the launcher's log in the data directory (on Windows a
// windowed program's stderr goes nowhere). The file stays bounded: past
// kMaxBytes it becomes the older file (FileSummary::OlderLauncherLogPathIn),
// and only that one is kept. Lines written before the data directory is
// known, or exists, are kept in memory (a bounded number) until it does.
// Where the data directory cannot be written (a game under Program Files,
// a standard user), the log goes to the player's own folder for this
// launcher instead (platform::UserStateDirectory, one folder an install),
// once Settle() says the data directory will not come, or at the end. Each
// run's first line in the log names the launcher and its version.
//
// Threads: std::cerr is written by the GUI thread and by Ice's threads;
// m_mutex guards every field.
#ifndef LAUNCHER_APP_STDERRLOG_H
#define LAUNCHER_APP_STDERRLOG_H

#include <cstddef>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

class StderrLog : public std::streambuf
{
public:
    static const std::size_t kMaxBytes;

    // Takes the place of std::cerr's buffer until destroyed.
    StderrLog();
    ~StderrLog() override;
    StderrLog(const StderrLog&) = delete;
    StderrLog& operator=(const StderrLog&) = delete;

    // The data directory the log goes to from now on.
    void SetDataDirectory(const std::string& dataDir);

    // Writes what waits, where it can: the data directory, or else the
    // player's own folder. The log's file, "" when none could be written.
    std::string Settle();

private:
    int overflow(int c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

    void Add(const char* text, std::size_t count); // under m_mutex
    void Write(const std::string& line);            // under m_mutex
    void Flush();                                   // under m_mutex
    // Appends the waiting lines to `file`, turning it over when too large;
    // false when it cannot be opened. Under m_mutex.
    bool Append(const std::string& file, const std::string& older);

    std::mutex m_mutex;
    std::streambuf* m_stderr;
    std::string m_line;                 // the line being written
    std::vector<std::string> m_waiting; // stamped lines not in the file yet
    std::string m_dataDir;
    bool m_settled = false; // the data directory had its chance
    std::string m_file;     // the log's file, once written
};

#endif
