// What passing files unpack to: the blocks' bound, and the exact count where
// a file has a limit of its own or the bound does not fit the budget.
#include "patch/server/Bzip2Blocks.h"
#include "patch/server/UnpackCounter.h"
#include "support/TempDir.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace
{
std::string Compress(const std::string& data, int level)
{
    std::string out(data.size() + data.size() / 100 + 1024, '\0');
    unsigned int length = static_cast<unsigned int>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(&out[0], &length, const_cast<char*>(data.data()),
                                       static_cast<unsigned int>(data.size()), level, 0, 0),
              BZ_OK);
    out.resize(length);
    return out;
}

const unsigned char* Bytes(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

TEST(Bzip2Blocks, BoundHoldsWhateverThePieces)
{
    const struct
    {
        const char* name;
        std::string data;
        int level;
    } cases[] = {
        {"random, small blocks", RandomBytes(3000000, 5), 1},
        {"zeros", std::string(20 * 1024 * 1024, '\0'), 9},
        {"text", [] {
             std::string text;
             while (text.size() < 2000000)
                 text += "a line of words " + std::to_string(text.size()) + "\n";
             return text;
         }(), 9},
    };
    for (const auto& c : cases)
    {
        const std::string compressed = Compress(c.data, c.level);
        std::uint64_t bound = 0;
        for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(1000), compressed.size()})
        {
            Bzip2Blocks blocks;
            for (std::size_t at = 0; at < compressed.size(); at += piece)
                ASSERT_TRUE(blocks.Add(Bytes(compressed) + at, Bytes(compressed) + std::min(at + piece, compressed.size())));
            if (bound == 0)
                bound = blocks.MostUnpacked();
            EXPECT_EQ(blocks.MostUnpacked(), bound) << c.name << ": pieces of " << piece;
            // Whole, the stream's tail holds no block.
            EXPECT_GE(blocks.MostUnpackedWhole(), c.data.size()) << c.name << ": pieces of " << piece;
            EXPECT_LT(blocks.MostUnpackedWhole(), bound) << c.name << ": pieces of " << piece;
        }
        EXPECT_GE(bound, c.data.size()) << c.name;
        // Not far above: a block's worth beyond the blocks there are.
        const std::uint64_t perBlock = static_cast<std::uint64_t>(c.level) * 100000 * 52;
        EXPECT_LE(bound, (c.data.size() / (static_cast<std::uint64_t>(c.level) * 90000) + 3) * perBlock) << c.name;
    }
    Bzip2Blocks notBzip2;
    EXPECT_FALSE(notBzip2.Add(Bytes("PK\x03\x04 a zip"), Bytes("PK\x03\x04 a zip") + 12));
}

struct Planned
{
    std::vector<IcePatch2::LargeFileInfo> files;
    std::vector<const IcePatch2::LargeFileInfo*> pointers;

    explicit Planned(const std::vector<std::pair<std::string, std::string>>& compressed)
    {
        for (const auto& [path, bytes] : compressed)
        {
            IcePatch2::LargeFileInfo info{}; // every field set: copied below
            info.path = path;
            info.size = static_cast<Ice::Long>(bytes.size());
            files.push_back(info);
        }
        for (const IcePatch2::LargeFileInfo& info : files)
            pointers.push_back(&info);
    }
};

// Passes `bytes` of `path` in pieces of `piece`, the second piece before the
// first (as two answers can come); what Pass kept of each.
std::string PassAll(UnpackCounter& counter, const std::string& path, const std::string& bytes, std::size_t piece)
{
    std::string passed(bytes.size(), '\0');
    std::vector<std::size_t> order;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        order.push_back(at);
    if (order.size() > 1)
        std::swap(order[0], order[1]);
    for (const std::size_t at : order)
    {
        const std::size_t end = std::min(at + piece, bytes.size());
        const std::size_t kept = counter.Pass(path, static_cast<std::int64_t>(at), Bytes(bytes) + at, Bytes(bytes) + end);
        passed.replace(at, kept, bytes, at, kept);
    }
    return passed;
}

TEST(UnpackCounter, RefusesWhatUnpacksTooFar)
{
    const std::string small = Compress("sixteen bytes..\n", 9);
    const std::string bomb = Compress(std::string(32 * 1024 * 1024, '\0'), 9);
    // Its one block whole, the stream's end cut off: the library writes
    // what the block unpacks to before it finds the end missing.
    const std::string cut = bomb.substr(0, bomb.size() - 10);
    const std::uint64_t plenty = std::numeric_limits<std::uint64_t>::max() / 2;
    const struct
    {
        const char* name;
        std::string bytes;
        bool signedSize;       // a limit of its own: the 16 bytes signed
        std::uint64_t budget;
        const char* refusal;   // "" when it passes
        bool overBudget;
    } cases[] = {
        {"as signed", small, true, plenty, "", false},
        {"a bomb, signed smaller", bomb, true, plenty, "more than the 16 bytes its publisher signed", false},
        {"a bomb, unsigned, budget to spare", bomb, false, plenty, "", false},
        {"a bomb, unsigned, over the budget", bomb, false, 8 * 1024 * 1024, "more than the disk can spare", true},
        {"a bomb cut before its end, over the budget", cut, false, 8 * 1024 * 1024, "more than the disk can spare",
         true},
        {"not compressed", std::string(4096, 'x'), false, plenty, "is not a compressed file", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Planned plan({{"level.dat", c.bytes}});
        UnpackCounter counter;
        std::map<std::string, std::uint64_t> limits;
        if (c.signedSize)
            limits["level.dat"] = 16;
        counter.Plan(plan.pointers, limits, c.budget);
        try
        {
            EXPECT_EQ(PassAll(counter, "level.dat", c.bytes, 100), c.bytes);
            EXPECT_STREQ(c.refusal, "") << "passed";
        }
        catch (const UnpackCounter::Refused& refused)
        {
            EXPECT_NE(std::string(refused.what()).find(c.refusal), std::string::npos) << refused.what();
            EXPECT_NE(*c.refusal, '\0') << refused.what();
            EXPECT_EQ(refused.Path(), "level.dat");
            EXPECT_EQ(refused.OverBudget(), c.overBudget);
        }
    }
}

// An update of many small files on a disk with room for them, but not for
// each one's bound (a block's worth, tens of megabytes): every file passes,
// whatever the order of their answers; one file more than the room is
// refused.
TEST(UnpackCounter, ManySmallFilesWithinTheBudgetPass)
{
    std::vector<std::pair<std::string, std::string>> files;
    std::uint64_t unpacked = 0;
    for (int i = 0; i < 300; ++i)
    {
        const std::string data = RandomBytes(2000, static_cast<unsigned>(100 + i));
        unpacked += data.size();
        files.emplace_back("dir/file" + std::to_string(1000 + i) + ".dat", Compress(data, 9));
    }
    const Planned plan(files);
    // What one file may unpack to by its blocks alone.
    Bzip2Blocks blocks;
    ASSERT_TRUE(blocks.Add(Bytes(files[0].second), Bytes(files[0].second) + files[0].second.size()));
    const std::uint64_t bound = blocks.MostUnpacked();
    ASSERT_GT(bound, unpacked);
    // Room for a few files' bounds: the first files fit by their bounds, the
    // others only by what they unpack to.
    for (const std::uint64_t budget : {unpacked + 100000, 2 * bound + 100000, 3 * bound - 1000})
    {
        SCOPED_TRACE(budget);
        UnpackCounter counter;
        counter.Plan(plan.pointers, {}, budget);
        for (const auto& [path, bytes] : files)
            EXPECT_EQ(PassAll(counter, path, bytes, 700), bytes) << path;
    }
    UnpackCounter counter;
    counter.Plan(plan.pointers, {}, unpacked - 1000);
    std::string refused;
    try
    {
        for (const auto& [path, bytes] : files)
            PassAll(counter, path, bytes, 700);
    }
    catch (const UnpackCounter::Refused& refusal)
    {
        refused = refusal.Path();
        EXPECT_TRUE(refusal.OverBudget()) << refusal.what();
    }
    EXPECT_EQ(refused, files.back().first) << "the file that did not fit";
}

// Once the library has written a file, what is on the disk counts: written
// files larger than they unpack to take the room of the ones after them.
TEST(UnpackCounter, WhatIsWrittenCounts)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 20; ++i)
        files.emplace_back("file" + std::to_string(10 + i) + ".dat",
                           Compress(RandomBytes(1000, static_cast<unsigned>(7 + i)), 9));
    const Planned plan(files);
    UnpackCounter counter;
    counter.Plan(plan.pointers, {}, 100000);
    std::string refused;
    try
    {
        for (const auto& [path, bytes] : files)
        {
            PassAll(counter, path, bytes, 300);
            counter.Written(path, 9000); // more than its 1000 bytes
        }
    }
    catch (const UnpackCounter::Refused& refusal)
    {
        refused = refusal.Path();
    }
    // Eleven written files of 9000 bytes leave 1000 of 100000: the twelfth
    // file's 1000 bytes fit, nothing fits beside twelve of them.
    EXPECT_EQ(refused, files[12].first);
}

TEST(UnpackCounter, BytesPastTheListedSizeAreCut)
{
    const std::string bytes = Compress("content", 9);
    const Planned plan({{"a.dat", bytes}});
    UnpackCounter counter;
    counter.Plan(plan.pointers, {}, std::numeric_limits<std::uint64_t>::max() / 2);
    const std::string longer = bytes + "padding the server sent on";
    EXPECT_EQ(counter.Pass("a.dat", 0, Bytes(longer), Bytes(longer) + longer.size()), bytes.size());
    EXPECT_EQ(counter.Pass("other.dat", 0, Bytes(longer), Bytes(longer) + 5), 5u) << "not planned: passes";
}
} // namespace
