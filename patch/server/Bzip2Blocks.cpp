#include "patch/server/Bzip2Blocks.h"

#include <bitset>

namespace
{
// A block starts with these 48 bits, at any bit of a byte.
const std::uint64_t kBlockMagic = 0x314159265359ULL;
const std::size_t kWindow = 8; // bytes holding the magic at any bit offset

// For each bit offset k: the window's 64 bits with the magic at bits
// [k, k + 48), the two whole bytes at its first whole byte (a quick first
// test), and where those bytes are in the window.
struct Shapes
{
    std::uint64_t pattern[8];
    std::uint64_t mask[8];
    std::uint16_t key[8];
    std::size_t first[8];
    std::bitset<65536> keys;

    Shapes()
    {
        for (int k = 0; k < 8; ++k)
        {
            pattern[k] = kBlockMagic << (16 - k);
            mask[k] = 0xFFFFFFFFFFFF0000ULL >> k;
            first[k] = k == 0 ? 0 : 1;
            const int shift = 56 - 8 * static_cast<int>(first[k]);
            key[k] = static_cast<std::uint16_t>(((pattern[k] >> shift) & 0xFF) << 8 | ((pattern[k] >> (shift - 8)) & 0xFF));
            keys.set(key[k]);
        }
    }
};

const Shapes& TheShapes()
{
    static const Shapes shapes;
    return shapes;
}
} // namespace

bool Bzip2Blocks::Add(const unsigned char* first, const unsigned char* last)
{
    for (; m_seen < 4 && first != last; ++first)
        m_header[m_seen++] = *first;
    if (m_seen < 4)
        return true;
    if (m_level == 0)
    {
        if (m_header[0] != 'B' || m_header[1] != 'Z' || m_header[2] != 'h' || m_header[3] < '1' || m_header[3] > '9')
            return false;
        m_level = m_header[3] - '0';
    }
    const Shapes& shapes = TheShapes();
    std::vector<unsigned char> bytes;
    bytes.reserve(m_tail.size() + static_cast<std::size_t>(last - first));
    bytes.insert(bytes.end(), m_tail.begin(), m_tail.end());
    bytes.insert(bytes.end(), first, last);
    // Each window start is looked at once: the last ones wait for more bytes.
    std::size_t start = 0;
    for (; start + kWindow <= bytes.size(); ++start)
    {
        // Two lookups for a window start, almost always the last.
        const std::uint16_t keys[2] = {static_cast<std::uint16_t>(bytes[start] << 8 | bytes[start + 1]),
                                       static_cast<std::uint16_t>(bytes[start + 1] << 8 | bytes[start + 2])};
        if (!shapes.keys[keys[0]] && !shapes.keys[keys[1]])
            continue;
        for (int k = 0; k < 8; ++k)
        {
            if (keys[shapes.first[k]] != shapes.key[k])
                continue;
            std::uint64_t window = 0;
            for (std::size_t i = 0; i < kWindow; ++i)
                window = window << 8 | bytes[start + i];
            if ((window & shapes.mask[k]) == shapes.pattern[k])
                ++m_blocks;
        }
    }
    m_tail.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
    return true;
}

std::uint64_t Bzip2Blocks::MostUnpacked() const
{
    // One more block than seen: its start may still be in the tail.
    return (m_blocks + 1) * PerBlock();
}

std::uint64_t Bzip2Blocks::MostUnpackedWhole() const
{
    return m_blocks * PerBlock();
}

std::uint64_t Bzip2Blocks::PerBlock() const
{
    // Five stored bytes (four of a run and a count up to 255) unpack to at
    // most 259, so 52 for each byte a block holds.
    return static_cast<std::uint64_t>(m_level > 0 ? m_level : 9) * 100000 * 52;
}
