#include "patch/datadir/PendingInstall.h"

#include "patch/filelist/OwnFiles.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace
{
// The record's first line: "version", TAB, the version's 40 hex digits.
const std::string kVersionField = "version\t";
} // namespace

PendingInstall::PendingInstall(const std::string& dataDir) : m_path(dataDir + "/" + OwnFiles::kPendingInstall)
{
}

bool PendingInstall::Record(const Ice::ByteSeq& version, const FileSummary::Entries& files,
                            const IcePatch2::LargeFileInfo* script, std::string& error) const
{
    // By path, the last entry of a path counting (the script's over the
    // files').
    FileSummary::Entries entries;
    entries.reserve(files.size() + 1);
    std::size_t size = 0;
    for (const IcePatch2::LargeFileInfo* info : files)
    {
        entries.push_back(info);
        size += info->path.size() + 64; // a line's path, a few escapes and the other fields
    }
    if (script)
        entries.push_back(script);
    // Stable, so entries of one path keep the order they were added in and the script, added last,
    // ends its group.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const IcePatch2::LargeFileInfo* a, const IcePatch2::LargeFileInfo* b) { return a->path < b->path; });
    std::string text = kVersionField + FileSummary::Hex(version) + "\n";
    text.reserve(text.size() + size + (script ? script->path.size() + 64 : 0));
    // An entry is written only when the next one has another path: of a, b, b the loop writes the
    // first and the third.
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (i + 1 == entries.size() || entries[i + 1]->path != entries[i]->path)
            text += FileSummary::FormatLine(*entries[i]);
    return platform::ReplaceFile(m_path, text, error);
}

bool PendingInstall::Exists() const
{
    return platform::Examine(m_path) != platform::EntryKind::Missing;
}

bool PendingInstall::Read(Update& update) const
{
    // Emptied first, so nothing of an earlier record survives; after false it may hold the lines
    // parsed so far.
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
    // getline() stops at the end and at a read error alike, and bad() tells them apart; `first`
    // still set means an empty file, which is no record.
    return !in.bad() && !first;
}

bool PendingInstall::Due(const FileSummary& local, const std::string& script, Update& update) const
{
    if (!Read(update) || !update.files.FindOnThisSystem(script))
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
