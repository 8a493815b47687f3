/*
 * Judges and cuts server paths purely as text, so no file need exist; IsSafe adds refusals of
 * Windows path forms to the rules of StaysInside.
 */
#include "patch/filelist/ServerPath.h"

#include <cctype>

namespace ServerPath
{

bool StaysInside(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return false;
    // Each component is compared whole: "a/../b" fails at its second one, "..a/b" passes. The last
    // component ends at path.size(), so a final ".." is caught too.
    for (std::string::size_type start = 0; start <= path.size();)
    {
        std::string::size_type end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

bool IsSafe(const std::string& path)
{
    if (path.find('\\') != std::string::npos)
        return false;
    // "C:" anywhere at the start of the path, as Windows would take it.
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
        return false;
    return StaysInside(path);
}

std::string Basename(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace ServerPath
