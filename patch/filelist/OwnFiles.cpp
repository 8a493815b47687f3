#include "patch/filelist/OwnFiles.h"

#include <algorithm>
#include <cctype>

namespace OwnFiles
{

const char* const kSummary = "IcePatch2.sum";
const char* const kLog = "IcePatch2.log";
const char* const kPendingInstall = "launcher.pending";
const char* const kReleaseRecord = "launcher.release";
const char* const kLauncherLog = "launcher.log";
const char* const kScriptReport = "launcher.script";

bool Names(const std::string& path)
{
    const std::string first = path.substr(0, path.find('/'));
    // The name itself, or the name and a suffix: the launcher writes
    // "<name>.new" beside a file it replaces, the library "<name>.bz2".
    const auto same = [&first](const char* name) {
        const std::string own(name);
        return (first.size() == own.size() || (first.size() > own.size() && first[own.size()] == '.')) &&
               std::equal(own.begin(), own.end(), first.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    };
    return same(kSummary) || same(kLog) || same(kPendingInstall) || same(kReleaseRecord) || same(kLauncherLog) ||
           same(kScriptReport);
}

} // namespace OwnFiles
