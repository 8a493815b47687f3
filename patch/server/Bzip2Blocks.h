// The blocks of a bzip2 stream, counted as its bytes pass without unpacking
// them: each block unpacks to at most 52 bytes for each of the up to 900,000
// its header allows (runs of a byte are stored as four and a count up to
// 255: 259 bytes from 5), so
// their number bounds what the stream unpacks to, at a small part of the
// cost of unpacking it.
//
// One object is used by one thread at a time.
#ifndef LAUNCHER_PATCH_BZIP2BLOCKS_H
#define LAUNCHER_PATCH_BZIP2BLOCKS_H

#include <cstddef>
#include <cstdint>
#include <vector>

class Bzip2Blocks
{
public:
    // The stream's next bytes. False once they do not start as a bzip2
    // stream ("BZh" and a block size).
    bool Add(const unsigned char* first, const unsigned char* last);

    // The most the bytes so far can unpack to.
    std::uint64_t MostUnpacked() const;
    // The same once the stream's last byte is in: a block's start in its
    // last bytes has no room for anything to unpack.
    std::uint64_t MostUnpackedWhole() const;

private:
    // What one block may unpack to.
    std::uint64_t PerBlock() const;

    std::vector<unsigned char> m_tail; // the last bytes, not yet looked at as a block's start
    std::uint64_t m_blocks = 0;
    int m_level = 0; // the header's block size, in 100,000 bytes; 0 until read
    std::size_t m_seen = 0;
    unsigned char m_header[4] = {};
};

#endif
