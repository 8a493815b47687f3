#include "patch/PendingInstall.h"

#include "patch/FileSummary.h"
#include "platform/Platform.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace
{
const char* const kFileName = "launcher.pending";
} // namespace

PendingInstall::PendingInstall(const std::string& dataDir) : m_path(dataDir + "/" + kFileName)
{
}

bool PendingInstall::Record(const IcePatch2::LargeFileInfo& script, std::string& error) const
{
    return platform::ReplaceFile(m_path, FileSummary::FormatLine(script), error);
}

bool PendingInstall::Due(IcePatch2::LargeFileInfo& script) const
{
    if (platform::Examine(m_path) != platform::EntryKind::File)
        return false;
    std::ifstream in(m_path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string ignored;
    return !text.empty() && text.back() == '\n' &&
           FileSummary::ParseLine(text.substr(0, text.size() - 1), script, ignored);
}

void PendingInstall::Drop() const
{
    std::remove(m_path.c_str());
}
