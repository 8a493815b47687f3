// The record of the releases installed: it only grows, and its floor is the
// highest release under any key trusted now; a damaged line costs only that
// line.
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

const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

TEST(ReleaseRecordTest, FloorAcrossTrustedKeys)
{
    const TempDir data;
    const ReleaseRecord record(data.Path());
    const ReleaseManifest::PublicKey first = NewKey();
    const ReleaseManifest::PublicKey second = NewKey();
    const ReleaseManifest::PublicKey dropped = NewKey();
    EXPECT_EQ(record.Floor({first, second}).release, 0u);
    EXPECT_FALSE(record.Exists());

    const struct
    {
        const ReleaseManifest::PublicKey* key;
        std::uint64_t release;
        const std::string* digest;
        std::uint64_t floor;         // for {first, second}
        const std::string* floorDigest;
    } steps[] = {
        {&first, 5, &kDigestA, 5, &kDigestA},
        {&first, 4, &kDigestB, 5, &kDigestA}, // older: kept as it was
        {&second, 2, &kDigestB, 5, &kDigestA}, // lower under another key: the floor stays
        {&second, 9, &kDigestB, 9, &kDigestB},
        {&dropped, 1000, &kDigestA, 9, &kDigestB}, // a key no longer trusted sets no floor
        {&first, 1797499386, &kDigestA, 1797499386, &kDigestA},
    };
    for (const auto& step : steps)
    {
        std::string error;
        ASSERT_TRUE(record.Record(*step.key, step.release, *step.digest, error)) << error;
        const ReleaseRecord::Installed floor = record.Floor({first, second});
        EXPECT_EQ(floor.release, step.floor) << step.release;
        EXPECT_EQ(floor.digest, *step.floorDigest) << step.release;
    }
    EXPECT_EQ(record.Floor({dropped}).release, 1000u);
    EXPECT_TRUE(record.Exists());
    EXPECT_EQ(record.Path(), data / OwnFiles::kReleaseRecord);
}

TEST(ReleaseRecordTest, DamagedLinesPassedOver)
{
    const TempDir data;
    const ReleaseManifest::PublicKey key = NewKey();
    const std::string text = ReleaseManifest::Encode(key.data(), key.size());
    data.Write(OwnFiles::kReleaseRecord, "garbage\n" + text + " 12x\n" + text + " 7\n" + text + "\n" + text.substr(1) +
                                             " 99\n" + text + " 98 notadigest\n" + text + " 97 " + kDigestA +
                                             " more\n");
    const ReleaseRecord::Installed floor = ReleaseRecord(data.Path()).Floor({key});
    EXPECT_EQ(floor.release, 7u);
    EXPECT_EQ(floor.digest, "") << "a record written before digests were kept";
}
} // namespace
