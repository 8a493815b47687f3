// The record of the highest release installed per key: it only grows, each
// key on its own, and a damaged line costs only that line.
#include "patch/filelist/OwnFiles.h"
#include "patch/release/ReleaseRecord.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace
{
// Only the public half is returned, since the record is kept by public key and signs nothing.
ReleaseManifest::PublicKey NewKey()
{
    ReleaseManifest::PublicKey publicKey;
    ReleaseManifest::SecretKey secretKey;
    ReleaseManifest::MakeKeys(publicKey, secretKey);
    return publicKey;
}

TEST(ReleaseRecordTest, OnlyGrowsPerKey)
{
    const TempDir data;
    const ReleaseRecord record(data.Path());
    const ReleaseManifest::PublicKey first = NewKey();
    const ReleaseManifest::PublicKey second = NewKey();
    // Nothing has been recorded in the fresh folder, and a key without a record counts as release
    // 0.
    EXPECT_EQ(record.Highest(first), 0u);

    // The steps run in order on one record, so each expected pair builds on the steps before it.
    // Recording an older or an equal release still succeeds; it just leaves the number alone.
    const struct
    {
        const ReleaseManifest::PublicKey* key;
        std::uint64_t release;
        std::uint64_t firstAfter;
        std::uint64_t secondAfter;
    } steps[] = {
        {&first, 5, 5, 0},
        {&first, 4, 5, 0}, // older: kept as it was
        {&second, 2, 5, 2},
        {&first, 1797499386, 1797499386, 2},
        {&second, 2, 1797499386, 2},
    };
    for (const auto& step : steps)
    {
        std::string error;
        ASSERT_TRUE(record.Record(*step.key, step.release, error)) << error;
        EXPECT_EQ(record.Highest(first), step.firstAfter) << step.release;
        EXPECT_EQ(record.Highest(second), step.secondAfter) << step.release;
    }
    EXPECT_EQ(record.Path(), data / OwnFiles::kReleaseRecord);
}

TEST(ReleaseRecordTest, DamagedLinesPassedOver)
{
    const TempDir data;
    const ReleaseManifest::PublicKey key = NewKey();
    const std::string text = ReleaseManifest::Encode(key.data(), key.size());
    data.Write(OwnFiles::kReleaseRecord,
               "garbage\n" + text + " 12x\n" + text + " 7\n" + text + "\n" + text.substr(1) + " 99\n");
    // Only the line with 7 counts. Reading "12x" as 12 would give a higher release, and the 99
    // stands behind a key that lacks its first character, so it belongs to no key at all.
    EXPECT_EQ(ReleaseRecord(data.Path()).Highest(key), 7u);
}
} // namespace
