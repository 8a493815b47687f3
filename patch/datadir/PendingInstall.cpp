#include "patch/datadir/PendingInstall.h"

#include "patch/filelist/OwnFiles.h"
#include "platform/Platform.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace
{
// The record's first line: "version", TAB, the version's 40 hex digits.
const std::string kVersionField = "version\t";
} // namespace

PendingInstall::PendingInstall(const std::string& dataDir) : m_path(dataDir + "/" + OwnFiles::kPendingInstall)
{
}

bool PendingInstall::Record(const Ice::ByteSeq& version, const IcePatch2::LargeFileInfoSeq& files,
                            const IcePatch2::LargeFileInfo* script, std::string& error) const
{
    FileSummary update;
    for (const IcePatch2::LargeFileInfo& info : files)
        update.Add(info);
    if (script)
        update.Add(*script);
    std::string text = kVersionField + FileSummary::Hex(version) + "\n";
    for (const auto& entry : update.Files())
        text += FileSummary::FormatLine(entry.second);
    return platform::ReplaceFile(m_path, text, error);
}

bool PendingInstall::Exists() const
{
    return platform::Examine(m_path) != platform::EntryKind::Missing;
}

bool PendingInstall::Read(Update& update) const
{
    update = Update();
    if (platform::Examine(m_path) != platform::EntryKind::File)
        return false;
    std::ifstream in(m_path, std::ios::binary);
    std::string line;
    bool first = true;
    while (std::getline(in, line))
    {
        if (first && line.compare(0, kVersionField.size(), kVersionField) == 0)
        {
            update.version = line.substr(kVersionField.size());
            if (update.version.size() != 40)
                return false;
        }
        else
        {
            IcePatch2::LargeFileInfo info;
            std::string ignored;
            if (!FileSummary::ParseLine(line, info, ignored))
                return false;
            update.files.Add(info);
        }
        first = false;
    }
    return !in.bad() && !first;
}

bool PendingInstall::Due(const FileSummary& local, const std::string& script, Update& update) const
{
    if (!Read(update) || !update.files.Find(script))
        return false;
    for (const auto& entry : update.files.Files())
    {
        const IcePatch2::LargeFileInfo* here = local.Find(entry.first);
        if (!here || !FileSummary::Same(*here, entry.second))
            return false;
    }
    return true;
}

void PendingInstall::Drop() const
{
    std::remove(m_path.c_str());
}
