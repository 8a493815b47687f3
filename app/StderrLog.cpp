#include "app/StderrLog.h"

#include "patch/filelist/FileSummary.h"
#include "platform/Platform.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

namespace fs = std::filesystem;

const std::size_t StderrLog::kMaxBytes = 1024 * 1024;

namespace
{
const std::size_t kMaxWaitingLines = 1000;

// This install's folder below the player's own: the working directory's
// name and a hash of its whole path, so that two games keep two logs.
std::string OwnFolder()
{
    const std::string base = platform::UserStateDirectory();
    std::error_code error;
    const fs::path here = fs::current_path(error);
    if (base.empty() || error)
        return std::string();
    const std::string whole = here.u8string();
    std::uint32_t hash = 2166136261u; // FNV-1a
    for (const char c : whole)
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    std::string name = here.filename().u8string();
    for (char& c : name)
        if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20)
            c = '_';
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(hash));
    return base + "/" + (name.empty() ? std::string("root") : name) + "-" + digits;
}

std::string Stamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", &local);
    return text;
}
} // namespace

StderrLog::StderrLog() : m_stderr(std::cerr.rdbuf(this))
{
    // For the log only: stderr keeps to what failed.
    m_waiting.push_back(Stamp() + "launcher " LAUNCHER_VERSION " starts\n");
}

StderrLog::~StderrLog()
{
    std::cerr.rdbuf(m_stderr);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settled = true;
    if (!m_line.empty())
        Write(Stamp() + m_line + '\n');
    else
        Flush();
}

// Writes nothing itself: lines already waiting go out with the next finished line or in the
// destructor.
void StderrLog::SetDataDirectory(const std::string& dataDir)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dataDir = dataDir;
}

int StderrLog::overflow(int c)
{
    // Returning eof would tell the stream that the write failed.
    if (c == traits_type::eof())
        return traits_type::not_eof(c);
    const char one = traits_type::to_char_type(c);
    std::lock_guard<std::mutex> lock(m_mutex);
    Add(&one, 1);
    return c;
}

std::streamsize StderrLog::xsputn(const char* text, std::streamsize count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Add(text, static_cast<std::size_t>(count));
    return count;
}

int StderrLog::sync()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stderr->pubsync();
}

void StderrLog::Add(const char* text, std::size_t count)
{
    m_stderr->sputn(text, static_cast<std::streamsize>(count));
    for (std::size_t i = 0; i < count; ++i)
    {
        if (text[i] != '\n')
        {
            m_line += text[i];
            continue;
        }
        Write(Stamp() + m_line + '\n');
        m_line.clear();
    }
}

void StderrLog::Write(const std::string& line)
{
    // When full, the newest line is dropped and the earliest ones stay.
    if (m_waiting.size() < kMaxWaitingLines)
        m_waiting.push_back(line);
    Flush();
}

void StderrLog::Flush()
{
    std::error_code error;
    if (m_waiting.empty())
        return;
    // The data directory is the patch run's to create: until then the lines wait.
    if (!m_dataDir.empty() && fs::is_directory(fs::u8path(m_dataDir), error) &&
        Append(FileSummary::LauncherLogPathIn(m_dataDir), FileSummary::OlderLauncherLogPathIn(m_dataDir)))
        return;
    if (!m_settled)
        return;
    const std::string own = OwnFolder();
    if (!own.empty())
    {
        fs::create_directories(fs::u8path(own), error);
        const std::string file = own + "/" + fs::u8path(FileSummary::LauncherLogPathIn(".")).filename().u8string();
        if (Append(file, file + ".1"))
            return;
    }
    // A log that cannot be written is no reason to stop: stderr has the lines.
    m_waiting.clear();
}

bool StderrLog::Append(const std::string& name, const std::string& older)
{
    std::error_code error;
    const fs::path file = fs::u8path(name);
    std::size_t adding = 0;
    for (const std::string& waiting : m_waiting)
        adding += waiting.size();
    const std::uintmax_t size = fs::file_size(file, error);
    if (!error && size + adding > kMaxBytes)
        fs::rename(file, fs::u8path(older), error);

    std::ofstream out(file, std::ios::binary | std::ios::app);
    if (!out)
        return false;
    for (const std::string& waiting : m_waiting)
        out << waiting;
    out.flush();
    if (!out)
        return false;
    m_waiting.clear();
    m_file = name;
    return true;
}

std::string StderrLog::Settle()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settled = true;
    Flush();
    return m_file;
}
