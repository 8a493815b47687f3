#include "patch/run/UpdateScriptCheck.h"

#include "patch/filelist/FileChecksum.h"
#include "patch/filelist/FileSummary.h"
#include "platform/Platform.h"

#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

namespace
{
// `script`'s path relative to `dataDir` ('/'-separated, as the summary
// spells it), or "" when it lies outside.
std::string RelativeToDataDir(const std::string& script, const std::string& dataDir)
{
    std::error_code error;
    // canonical resolves links and ".." on both sides, so the comparison below is between real
    // locations; it reports an error for a path that does not exist.
    const fs::path base = fs::canonical(fs::u8path(dataDir), error);
    if (error)
        return std::string();
    const fs::path file = fs::canonical(fs::u8path(script), error);
    if (error)
        return std::string();

    // With base /d, /d/a/b.sh gives "a/b.sh" and passes, /x/b.sh gives "../x/b.sh" and is refused,
    // and /d itself gives ".".
    const fs::path relative = file.lexically_relative(base);
    if (relative.empty() || *relative.begin() == ".." || relative == ".")
        return std::string();
    return relative.generic_u8string();
}
} // namespace

UpdateScriptCheck::Result UpdateScriptCheck::Check(const std::string& script, const std::string& dataDir,
                                                   const FileSummary& published)
{
    std::error_code error;
    const fs::file_status status = fs::symlink_status(fs::u8path(script), error);
    if (error || !fs::exists(status))
        return Result::Missing;
    if (!fs::is_regular_file(status))
        return Result::OutsideData; // a link or a directory is nothing the server published

    const std::string relative = RelativeToDataDir(script, dataDir);
    if (relative.empty())
        return Result::OutsideData;

    const IcePatch2::LargeFileInfo* entry = published.FindOnThisSystem(relative);
    if (!entry)
        return Result::NotPublished;

    // The checksum covers the name as published.
    return FileChecksum::Of(script, entry->path) == entry->checksum ? Result::Published : Result::Mismatch;
}

UpdateScriptCheck::Result UpdateScriptCheck::StartIfPublished(const std::string& script, const std::string& dataDir,
                                                              const FileSummary& published, const std::string& claim,
                                                              const std::string& report, const std::string& where)
{
    Result result = Check(script, dataDir, published);
    if (result == Result::Published && !platform::StartUpdateScript(script, claim, report))
        result = Result::NotStarted;
    if (result != Result::Published && result != Result::Missing)
        std::cerr << Describe(result, script) << (where.empty() ? "." : " [" + where + "]") << std::endl;
    return result;
}

std::string UpdateScriptCheck::Describe(Result result, const std::string& script)
{
    switch (result)
    {
    case Result::Published:
    case Result::Missing:
        return std::string();
    case Result::OutsideData:
        return "Not starting " + script + ": it is not a regular file inside the data directory";
    case Result::NotPublished:
        return "Not starting " + script + ": the patch server did not publish it";
    case Result::Mismatch:
        return "Not starting " + script + ": its content differs from what the patch server published";
    case Result::NotStarted:
        return "Could not start " + script + ": no process could be made for it";
    }
    return std::string();
}
