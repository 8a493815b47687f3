#include "patch/filelist/CaseClashes.h"

#include "patch/filelist/ServerPath.h"

#include <algorithm>
#include <functional>

namespace
{
std::size_t HashOf(const std::string& path)
{
    return std::hash<std::string>()(ServerPath::WindowsCase(path));
}

bool Clash(const std::string& a, const std::string& b)
{
    return a != b && ServerPath::WindowsCase(a) == ServerPath::WindowsCase(b);
}
} // namespace

void CaseClashes::Add(const std::string& path)
{
    m_paths.emplace_back(HashOf(path), &path);
    m_sorted = false;
}

void CaseClashes::Sort()
{
    if (m_sorted)
        return;
    std::sort(m_paths.begin(), m_paths.end());
    m_sorted = true;
}

bool CaseClashes::FirstClash(std::pair<const std::string*, const std::string*>& clash)
{
    Sort();
    for (auto first = m_paths.begin(); first != m_paths.end();)
    {
        const auto last = std::find_if(first, m_paths.end(), [first](const auto& p) { return p.first != first->first; });
        for (auto a = first; a != last; ++a)
            for (auto b = a + 1; b != last; ++b)
                if (Clash(*a->second, *b->second))
                {
                    clash = {a->second, b->second};
                    return true;
                }
        first = last;
    }
    return false;
}

const std::string* CaseClashes::Find(const std::string& path)
{
    Sort();
    const std::size_t hash = HashOf(path);
    auto candidate = std::lower_bound(m_paths.begin(), m_paths.end(), std::make_pair(hash, static_cast<const std::string*>(nullptr)));
    for (; candidate != m_paths.end() && candidate->first == hash; ++candidate)
        if (Clash(path, *candidate->second))
            return candidate->second;
    return nullptr;
}
