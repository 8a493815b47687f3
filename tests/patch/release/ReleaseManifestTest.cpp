// The signed release manifest: one reading of its text, and only the text
// its key signed.
#include "patch/release/ReleaseManifest.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>

#include <string>
#include <vector>

namespace
{
using Verdict = ReleaseManifest::Verdict;

// Handed to Read as the present time, so that the expiry rows give the same verdict on whatever
// day the tests run.
const std::int64_t kNow = 1800000000; // 2027-01-15

// Each object makes its own pair, so two of them in one test stand for two publishers.
struct Keys
{
    ReleaseManifest::PublicKey publicKey;
    ReleaseManifest::SecretKey secretKey;
    Keys() { ReleaseManifest::MakeKeys(publicKey, secretKey); }
};

// Only the SHA-256 and the size follow from `content`. The checksum is a filler with the right
// form, 40 lower-case hex digits, so tests must not expect it to match the content.
ReleaseManifest::Entry File(const std::string& path, const std::string& content, bool executable = false)
{
    ReleaseManifest::Entry entry;
    entry.path = path;
    entry.checksum = std::string(40, 'a');
    entry.sha256 = ReleaseManifest::Sha256Of(content);
    entry.size = content.size();
    entry.executable = executable;
    return entry;
}

// `sha256` and `size` stay as Entry sets them up; a directory has no content to take them from.
ReleaseManifest::Entry Dir(const std::string& path)
{
    ReleaseManifest::Entry entry;
    entry.path = path;
    entry.directory = true;
    entry.checksum = std::string(40, 'b');
    return entry;
}

// With `expires` left at 0 the manifest does not go stale: such samples read as Valid at kNow.
ReleaseManifest Sample(std::uint64_t release = 7, std::int64_t expires = 0)
{
    ReleaseManifest manifest;
    manifest.release = release;
    manifest.expires = expires;
    // The order matters, because Write refuses entries that are not sorted by path: `data`, then
    // `data/level 1.dat`, then `up.bat`.
    manifest.entries = {Dir("data"), File("data/level 1.dat", "level one"), File("up.bat", "echo hi\n", true)};
    return manifest;
}

// A failed Write is only recorded by EXPECT, so the caller goes on with whatever is in `text`.
std::string Signed(ReleaseManifest manifest, const Keys& keys)
{
    std::string text;
    std::string problem;
    EXPECT_TRUE(manifest.Write(keys.secretKey, text, problem)) << problem;
    return text;
}

// `text` with a signature line by `keys`, whatever its form: a manifest
// that only its form can refuse.
std::string SignedAsItStands(const std::string& text, const Keys& keys)
{
    std::array<unsigned char, crypto_sign_BYTES> signature;
    // The signature covers all of `text`, up to and including its last line end, but not the
    // signature line added below. The length argument may be null because a detached signature has
    // the fixed size crypto_sign_BYTES.
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         keys.secretKey.data());
    return text + "signature " + ReleaseManifest::Encode(signature.data(), signature.size()) + "\n";
}

// Besides returning the verdict, this checks on each call that Read gives a problem text exactly
// when the verdict is not Valid. `read` and `why` are optional and are filled whatever the
// verdict, so a caller should look at the verdict before using `read`.
Verdict ReadWith(const std::string& text, const std::vector<ReleaseManifest::PublicKey>& keys,
                 ReleaseManifest* read = nullptr, std::string* why = nullptr)
{
    ReleaseManifest manifest;
    std::string problem;
    const Verdict verdict = ReleaseManifest::Read(text, keys, kNow, manifest, problem);
    EXPECT_EQ(problem.empty(), verdict == Verdict::Valid) << problem;
    if (read)
        *read = manifest;
    if (why)
        *why = problem;
    return verdict;
}

TEST(ReleaseManifestTest, ReadsWhatWasSigned)
{
    const Keys keys;
    const std::string text = Signed(Sample(7, kNow + 86400), keys);
    ReleaseManifest read;
    ASSERT_EQ(ReadWith(text, {keys.publicKey}, &read), Verdict::Valid);
    // The manifest reports which key it was read under, which matters once several are trusted.
    EXPECT_EQ(read.key, keys.publicKey);
    EXPECT_EQ(read.release, 7u);
    EXPECT_EQ(read.expires, kNow + 86400);
    ASSERT_EQ(read.entries.size(), 3u);
    EXPECT_TRUE(read.entries[0].directory);
    EXPECT_EQ(read.entries[1].path, "data/level 1.dat"); // a blank in a path is kept
    EXPECT_EQ(read.entries[1].size, 9u);
    EXPECT_EQ(read.entries[1].sha256, ReleaseManifest::Sha256Of("level one"));
    EXPECT_TRUE(read.entries[2].executable);
    ASSERT_NE(read.Find("up.bat"), nullptr);
    EXPECT_EQ(read.Find("missing"), nullptr);
    // Written again, the same bytes: one text for one release.
    std::string again;
    std::string problem;
    ASSERT_TRUE(read.Write(keys.secretKey, again, problem));
    // The comparison includes the signature line, so signing the same content with the same key
    // has to give the same signature again.
    EXPECT_EQ(again, text);
}

TEST(ReleaseManifestTest, RefusesWhatTheKeyDidNotSign)
{
    const Keys keys;
    const Keys other;
    const std::string text = Signed(Sample(), keys);
    // All that the signature covers, the key line included. The rows below join it with signatures
    // made for other texts.
    const std::string unsignedPart = text.substr(0, text.find("signature "));
    const std::string otherSigned = Signed(Sample(), other);
    // The trusted key named, another key's signature.
    const std::string keySwapped =
        unsignedPart.substr(0, unsignedPart.find("key ")) + "key " +
        ReleaseManifest::Encode(keys.publicKey.data(), keys.publicKey.size()) +
        unsignedPart.substr(unsignedPart.find('\n', unsignedPart.find("key "))) +
        otherSigned.substr(otherSigned.find("signature "));
    // Same key and same entries, only the release number differs. Its signature put under the text
    // of release 7 must fail, or an old list could be passed off under a signature for another
    // release.
    ReleaseManifest later = Sample(8);
    const std::string laterText = Signed(later, keys);
    const std::string laterSignature = laterText.substr(laterText.find("signature "));

    // The verdicts also fix an order: damage to the frame of the text is Malformed even though it
    // would spoil the signature too, and a key that is not trusted is UnknownKey before its
    // signature counts. A manifest is valid strictly before its expiry: at kNow, one that expires
    // at kNow is Expired and one at kNow + 1 is Valid.
    const struct
    {
        const char* name;
        std::string text;
        std::vector<ReleaseManifest::PublicKey> keys;
        Verdict verdict;
    } cases[] = {
        {"intact", text, {keys.publicKey}, Verdict::Valid},
        {"empty", "", {keys.publicKey}, Verdict::Malformed},
        {"cut: last byte", text.substr(0, text.size() - 1), {keys.publicKey}, Verdict::Malformed},
        {"cut: no signature", unsignedPart, {keys.publicKey}, Verdict::Malformed},
        {"cut: in the list", text.substr(0, text.find("file ")), {keys.publicKey}, Verdict::Malformed},
        {"padded: a line end", text + "\n", {keys.publicKey}, Verdict::Malformed},
        {"padded: a line", text + "file x\n", {keys.publicKey}, Verdict::Malformed},
        {"padded: NUL", text + std::string(1, '\0'), {keys.publicKey}, Verdict::Malformed},
        {"CR line ends", [&] {
             // Line ends are part of the form. A copy converted to CR LF is refused as Malformed,
             // not repaired and not reported as a bad signature.
             std::string crlf;
             for (const char c : text)
                 crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return crlf;
         }(), {keys.publicKey}, Verdict::Malformed},
        {"another key", otherSigned, {keys.publicKey}, Verdict::UnknownKey},
        {"no key trusted", text, {}, Verdict::UnknownKey},
        {"trusted key named, another's signature", keySwapped, {keys.publicKey}, Verdict::BadSignature},
        {"another release's signature", unsignedPart + laterSignature, {keys.publicKey}, Verdict::BadSignature},
        {"rotation: old key of two", text, {other.publicKey, keys.publicKey}, Verdict::Valid},
        {"rotation: new key of two", otherSigned, {other.publicKey, keys.publicKey}, Verdict::Valid},
        {"stale", Signed(Sample(7, kNow - 1), keys), {keys.publicKey}, Verdict::Expired},
        {"stale at its date", Signed(Sample(7, kNow), keys), {keys.publicKey}, Verdict::Expired},
        {"not stale yet", Signed(Sample(7, kNow + 1), keys), {keys.publicKey}, Verdict::Valid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadWith(c.text, c.keys), c.verdict) << c.name;
}

// Whatever byte changes, the text no longer reads as valid.
TEST(ReleaseManifestTest, EveryFlippedByteRefused)
{
    const Keys keys;
    const std::string text = Signed(Sample(), keys);
    for (std::size_t at = 0; at < text.size(); ++at)
    {
        // The three bits make different kinds of damage: 0x01 turns a `0` into a `1`, 0x20 turns
        // an `a` into an `A`, which as a hex digit has the same value, and 0x80 takes an ASCII
        // byte out of ASCII.
        for (const unsigned char bit : {0x01, 0x20, 0x80})
        {
            std::string flipped = text;
            flipped[at] = static_cast<char>(flipped[at] ^ bit);
            // Which refusal comes depends on where the byte lies, in the key, the list or the
            // signature, so only Valid is ruled out.
            EXPECT_NE(ReadWith(flipped, {keys.publicKey}), Verdict::Valid) << "byte " << at << " bit " << int(bit);
        }
    }
}

// Texts that have another reading, or none: refused for their form.
TEST(ReleaseManifestTest, OneReadingOnly)
{
    const Keys keys;
    const std::string text = Signed(Sample(), keys);
    // The header up to the first entry. It holds the key line too, so a text built on it and
    // signed with `keys` names the key that signed it.
    const std::string head = text.substr(0, text.find("dir "));
    const std::string sha = std::string(64, 'c');
    const std::string sum = std::string(40, 'a');
    const struct
    {
        const char* name;
        std::string list; // the lines between "expires" and "end"
        // The number written on the `end` line. It matches the lines in `list` except in the two
        // count rows, so the other rows cannot be refused for a wrong count.
        int count;
    } cases[] = {
        {"absolute path", "file " + sum + " " + sha + " 1 0 /etc/passwd\n", 1},
        {"parent path", "file " + sum + " " + sha + " 1 0 ../x\n", 1},
        {"backslash", "file " + sum + " " + sha + " 1 0 a\\b\n", 1},
        {"drive letter", "file " + sum + " " + sha + " 1 0 C:x\n", 1},
        {"empty component", "file " + sum + " " + sha + " 1 0 a//b\n", 1},
        {"dot component", "file " + sum + " " + sha + " 1 0 ./a\n", 1},
        {"the manifest itself", "file " + sum + " " + sha + " 1 0 release.manifest\n", 1},
        {"tab in path", "file " + sum + " " + sha + " 1 0 a\tb\n", 1},
        {"upper-case hex", "file " + std::string(40, 'A') + " " + sha + " 1 0 a\n", 1},
        {"short checksum", "file " + std::string(39, 'a') + " " + sha + " 1 0 a\n", 1},
        {"leading zero size", "file " + sum + " " + sha + " 01 0 a\n", 1},
        {"negative size", "file " + sum + " " + sha + " -1 0 a\n", 1},
        {"flag 2", "file " + sum + " " + sha + " 1 2 a\n", 1},
        {"two blanks", "file " + sum + "  " + sha + " 1 0 a\n", 1},
        {"out of order", "file " + sum + " " + sha + " 1 0 b\nfile " + sum + " " + sha + " 1 0 a\n", 2},
        {"twice", "file " + sum + " " + sha + " 1 0 a\ndir " + sum + " a\n", 2},
        {"count too high", "file " + sum + " " + sha + " 1 0 a\n", 2},
        {"count too low", "file " + sum + " " + sha + " 1 0 a\n", 0},
        {"unknown record", "link " + sum + " a\n", 1},
    };
    for (const auto& c : cases)
    {
        // Signed by the trusted key: the form alone must refuse it.
        const std::string candidate = SignedAsItStands(head + c.list + "end " + std::to_string(c.count) + "\n", keys);
        ReleaseManifest read;
        std::string problem;
        EXPECT_EQ(ReleaseManifest::Read(candidate, {keys.publicKey}, kNow, read, problem), Verdict::Malformed)
            << c.name << ": " << problem;
    }
    // The header lines themselves.
    for (const std::string& bad : {std::string("launcher-release 2\n"), std::string("release 0\n"),
                                   std::string("release 01\n"), std::string("expires 2027-02-30T00:00:00Z\n"),
                                   std::string("expires 2027-01-01 00:00:00\n"), std::string("expires\n")})
    {
        // The old signature line has to go, since the changed text is signed afresh below.
        std::string changed = text.substr(0, text.rfind("signature "));
        // The field name is what stands before the first blank or line end: `expires
        // 2027-02-30T00:00:00Z` and the bare `expires` both give `expires`.
        const std::string field = bad.substr(0, bad.find_first_of(" \n"));
        const std::size_t at = changed.find(field);
        // The + 1 takes the old line end along, because `bad` brings its own; without it an empty
        // line would be left behind.
        changed.replace(at, changed.find('\n', at) + 1 - at, bad);
        EXPECT_EQ(ReadWith(SignedAsItStands(changed, keys), {keys.publicKey}), Verdict::Malformed) << bad;
    }
}

TEST(ReleaseManifestTest, WriteRefusesWhatReadWould)
{
    const Keys keys;
    // One thing is wrong in each row: the rows with bad entries have release 1, and the row with
    // release 0 has a good entry. The path `a\nfile x` matters because, written as it is, it would
    // end its line and begin a second record.
    const struct
    {
        const char* name;
        std::vector<ReleaseManifest::Entry> entries;
        std::uint64_t release;
    } cases[] = {
        {"out of order", {File("b", "b"), File("a", "a")}, 1},
        {"twice", {File("a", "a"), Dir("a")}, 1},
        {"outside", {File("../a", "a")}, 1},
        {"line end in path", {File("a\nfile x", "a")}, 1},
        {"the manifest itself", {File(ReleaseManifest::kFileName, "a")}, 1},
        {"release 0", {File("a", "a")}, 0},
    };
    for (const auto& c : cases)
    {
        ReleaseManifest manifest;
        manifest.entries = c.entries;
        manifest.release = c.release;
        std::string text;
        std::string problem;
        EXPECT_FALSE(manifest.Write(keys.secretKey, text, problem)) << c.name;
        // A refusal must also say why, as the caller has nothing else to show.
        EXPECT_FALSE(problem.empty()) << c.name;
    }
}

TEST(ReleaseManifestTest, KeysAsText)
{
    const Keys keys;
    const std::string text = ReleaseManifest::Encode(keys.publicKey.data(), keys.publicKey.size());
    ReleaseManifest::PublicKey decoded;
    ASSERT_TRUE(ReleaseManifest::DecodePublicKey(text, decoded));
    EXPECT_EQ(decoded, keys.publicKey);
    // A key has one spelling only. In base64, 32 bytes fill 42 characters, then a 43rd with four
    // bits of the key and two spare ones, then `=`. `B` is 000001, so it sets a spare bit; if that
    // passed, it would be a second spelling of the bytes that `A=` gives.
    for (const std::string& bad : {std::string(), text.substr(1), text + "=", " " + text, text + "\n",
                                   text.substr(0, 42) + "B=" /* other trailing bits */})
        EXPECT_FALSE(ReleaseManifest::DecodePublicKey(bad, decoded)) << bad;

    ReleaseManifest::SecretKey secret;
    ASSERT_TRUE(ReleaseManifest::DecodeSecretKey(
        ReleaseManifest::Encode(keys.secretKey.data(), keys.secretKey.size()), secret));
    // The public key can be had from the secret one alone, so the decoded secret key is checked
    // against the pair it came from.
    EXPECT_EQ(ReleaseManifest::PublicKeyOf(secret), keys.publicKey);
    ReleaseManifest::SecretKey mixed = keys.secretKey;
    // libsodium's secret key is 64 bytes, the 32-byte seed followed by the public key, so byte 40
    // lies in the public half. The seed and the length are still right; the damage shows only when
    // the public half is compared with the one the seed gives.
    mixed[40] ^= 1; // its public half no longer its own
    EXPECT_FALSE(ReleaseManifest::DecodeSecretKey(ReleaseManifest::Encode(mixed.data(), mixed.size()), secret));
}

TEST(ReleaseManifestTest, Times)
{
    EXPECT_EQ(ReleaseManifest::FormatTime(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(ReleaseManifest::FormatTime(kNow), "2027-01-15T08:00:00Z");
    // A leap day in a century year: 2000 divides by 400, so it has a 29 February, which a rule
    // that skips all centuries would miss.
    EXPECT_EQ(ReleaseManifest::FormatTime(951782400), "2000-02-29T00:00:00Z");
    const Keys keys;
    ReleaseManifest read;
    // 10000 days after that leap day is 2027-07-17, later than kNow, so the manifest is still
    // valid and its time can be followed through writing and reading.
    ASSERT_EQ(ReadWith(Signed(Sample(7, 951782400 + 86400 * 10000LL), keys), {keys.publicKey}, &read),
              Verdict::Valid);
    EXPECT_EQ(read.expires, 951782400 + 86400 * 10000LL);
}
} // namespace

// The key and the signature are looked at before any entry is read: a text
// nobody trusted signed is refused for that, whatever its list holds, and
// costs no more than its hash.
// A text over the size cap is refused before any of it is looked at, even
// signed; one at the cap is read.
TEST(ReleaseManifestTest, LargerThanAnyManifestRefused)
{
    const Keys keys;
    std::string text = Signed(Sample(), keys);
    std::string problem;
    ReleaseManifest read;
    // Shows that the text is good before it is padded, so what follows is due to the padding.
    EXPECT_EQ(ReleaseManifest::Read(text, {keys.publicKey}, kNow, read, problem), Verdict::Valid) << problem;
    // One byte over the cap, with the signed manifest still intact at the front.
    text.resize(ReleaseManifest::kMaxSize + 1, 'x');
    EXPECT_EQ(ReleaseManifest::Read(text, {keys.publicKey}, kNow, read, problem), Verdict::Malformed);
    // Trailing bytes make a manifest Malformed at any size, so the verdict alone would not show
    // that the cap was applied; the problem text does.
    EXPECT_NE(problem.find("larger than any manifest"), std::string::npos) << problem;
}

TEST(ReleaseManifestTest, SignatureBeforeEntries)
{
    const Keys keys, other;
    const std::string text = Signed(Sample(), keys);
    std::string garbled = text;
    const std::size_t entry = garbled.find("file ");
    // The line end stays, so the text keeps its number of lines, and the key and signature lines
    // are untouched.
    garbled.replace(entry, garbled.find('\n', entry) - entry, "file not an entry at all");
    // The text now has a bad entry and a signature that no longer fits. BadSignature instead of
    // Malformed shows that the signature was tried first.
    EXPECT_EQ(ReadWith(garbled, {keys.publicKey}), Verdict::BadSignature);
    // With only the other key trusted, the same text gets the verdict on its key, which therefore
    // comes before the signature.
    EXPECT_EQ(ReadWith(garbled, {other.publicKey}), Verdict::UnknownKey);
}
