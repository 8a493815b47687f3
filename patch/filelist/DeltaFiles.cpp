#include "patch/filelist/DeltaFiles.h"

#include "patch/filelist/FileSummary.h"

#include <algorithm>
#include <cstring>

namespace DeltaFiles
{

const char* const kFolder = "launcher-deltas";

namespace
{
const std::size_t kDigits = 40;

bool IsLowerHex(const std::string& text)
{
    return text.size() == kDigits &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
} // namespace

bool IsDelta(const std::string& path)
{
    const std::size_t length = std::strlen(kFolder);
    return path.compare(0, length, kFolder) == 0 && (path.size() == length || path[length] == '/');
}

std::string PathOf(const Ice::ByteSeq& base, const Ice::ByteSeq& result)
{
    return std::string(kFolder) + "/" + FileSummary::Hex(base) + "-" + FileSummary::Hex(result);
}

bool Parse(const std::string& path, std::string& base, std::string& result)
{
    const std::size_t length = std::strlen(kFolder);
    if (path.size() != length + 1 + 2 * kDigits + 1 || !IsDelta(path) || path[length] != '/' ||
        path[length + 1 + kDigits] != '-')
        return false;
    base = path.substr(length + 1, kDigits);
    result = path.substr(length + 2 + kDigits);
    return IsLowerHex(base) && IsLowerHex(result);
}

} // namespace DeltaFiles
