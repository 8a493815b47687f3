/*
 * Signing settles what could refuse the folder first: the key, the names, the release number. Then
 * icepatch2calc lists the folder, the listed files are hashed into a manifest, and the signed
 * manifest is put in place before a second run lists it and compresses everything. Verifying
 * starts from the manifest's signature, because its entries are the yardstick for the files, the
 * summary and the compressed copies. No state is shared in memory between operations; one signing
 * is tied to the next by the manifest left in the folder, which holds the last release number.
 */
#include "tools/ReleaseSigner.h"

#include "patch/filelist/FileSummary.h"
#include "patch/release/ReleaseManifest.h"
#include "tools/Icepatch2Calc.h"
#include "tools/KeyFile.h"
#include "tools/ServedCopies.h"
#include "tools/SignableFolder.h"

#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace
{
const char* const kTool = "launcher-sign: ";

// Returns the exit status of a failure, so that an operation can report and leave in one
// statement, `return Fail(...)`.
int Fail(const std::string& message)
{
    std::cerr << kTool << message << std::endl;
    return 1;
}

// A secret key, wiped from memory on every way out of a scope.
class WipedKey
{
public:
    WipedKey() = default;
    ~WipedKey() { sodium_memzero(key.data(), key.size()); }
    WipedKey(const WipedKey&) = delete;
    WipedKey& operator=(const WipedKey&) = delete;
    ReleaseManifest::SecretKey key{};
};

// The whole of a small file; false when it cannot be read or is larger.
bool ReadSmallFile(const std::string& path, std::size_t limit, std::string& content)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    content = bytes.str();
    return !in.bad() && content.size() <= limit;
}

// Writes a neighbour of `path` and renames it over `path`, so that a reader finds the old content
// or the new, not a part. The inner scope closes the stream before the rename, and a write that
// fails leaves `path` as it was.
bool WriteWhole(const std::string& path, const std::string& text, std::string& problem)
{
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out)
        {
            problem = "cannot write " + temporary;
            return false;
        }
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error)
    {
        problem = "cannot write " + path + ": " + error.message();
        return false;
    }
    return true;
}

// The release that the manifest already in `dir` holds, whichever key
// signed it: a player who installed it keeps the number. 0 when there is
// none; false, with why, when one is there that does not read as signed.
bool PreviousRelease(const std::string& dir, std::uint64_t& release, std::string& problem)
{
    release = 0;
    const std::string path = dir + "/" + ReleaseManifest::kFileName;
    std::error_code error;
    // The link itself is looked at, not its target: a dangling link counts as a manifest that is
    // there, so reading it fails and signing is refused instead of starting again from release 0.
    if (!fs::exists(fs::symlink_status(path, error)))
        return true;
    std::string text;
    if (!ReadSmallFile(path, ReleaseManifest::kMaxSize, text))
    {
        problem = path + " cannot be read";
        return false;
    }
    // Checked against the key it names, its second line.
    ReleaseManifest::PublicKey key{};
    // The second line lies between the first two newlines. With them at 20 and 69, "key " takes 21
    // to 24 and the key's text starts at 25 and is 69 - 20 - 5 = 44 characters long. Without a
    // second newline `end` is npos and nothing is decoded.
    const std::string::size_type start = text.find('\n');
    const std::string::size_type end = start == std::string::npos ? start : text.find('\n', start + 1);
    if (end != std::string::npos && text.compare(start + 1, 4, "key ") == 0)
        ReleaseManifest::DecodePublicKey(std::string_view(text).substr(start + 5, end - start - 5), key);
    ReleaseManifest manifest;
    std::string why;
    // At the dawn of time: an expired release still holds its number.
    if (ReleaseManifest::Read(text, {key}, 0, manifest, why) != ReleaseManifest::Verdict::Valid)
    {
        problem = path + " is not a release manifest as launcher-sign signs them: " + why;
        return false;
    }
    release = manifest.release;
    return true;
}

// The release number `options` give, once it is above the folder's last;
// false, having said why, when it is not.
bool ReleaseNumber(const std::string& dir, const ReleaseSigner::SignOptions& options, std::uint64_t& release)
{
    release = options.release != 0 ? options.release : static_cast<std::uint64_t>(std::time(nullptr));
    // Returns before the old manifest is opened, so --allow-lower also gets past one that cannot
    // be read or was not signed as expected.
    if (options.allowLower)
        return true;
    std::uint64_t previous = 0;
    std::string problem;
    if (!PreviousRelease(dir, previous, problem))
    {
        Fail("cannot sign " + dir + ": " + problem + "; the release signed there before cannot be told, and a " +
             "lower one would be refused by every player who installed it. Remove it if no player has it, or " +
             "give --allow-lower; nothing was written");
        return false;
    }
    // Strictly above: with release 7 in the folder, 8 passes and 7 is refused. A folder without a
    // manifest gives 0, which any other number exceeds.
    if (release > previous)
        return true;
    const std::string given = options.release != 0 ? "release " + std::to_string(release)
                                                   : "the clock's release " + std::to_string(release);
    const std::string last = "release " + std::to_string(previous);
    Fail("cannot sign " + dir + " as " + given + ": " + dir + "/" + ReleaseManifest::kFileName + " holds " + last +
         ". A player who installed " + last + " refuses any lower release, and one number signed twice " +
         "makes two releases a server could offer under it. Give a --release above " + std::to_string(previous) +
         ", or --allow-lower to sign it all the same; nothing was written");
    return false;
}

// Shared by Sign and Verify, so that both word the expiry alike; 0 is the mark for no expiry, not
// a time.
std::string Staleness(std::int64_t expires)
{
    return expires == 0 ? std::string("never stale") : "stale from " + ReleaseManifest::FormatTime(expires);
}
} // namespace

int ReleaseSigner::Keygen(const std::string& secretFile, const std::string& publicFile)
{
    if (!publicFile.empty())
    {
        // Compares the paths as written, once tidied: `./k` and `k` are the same file here. Links
        // are not followed. Caught at this point, the clash costs nothing, as no key has been made
        // yet.
        if (fs::path(publicFile).lexically_normal() == fs::path(secretFile).lexically_normal())
            return Fail("the secret key and the public key need two files, not " + secretFile);
        // Before the secret key is made, so that a refusal writes nothing.
        if (KeyFile::Exists(publicFile))
            return Fail(publicFile + " already exists; it is not replaced");
    }
    ReleaseManifest::PublicKey publicKey;
    WipedKey secret;
    ReleaseManifest::MakeKeys(publicKey, secret.key);
    std::string text = ReleaseManifest::Encode(secret.key.data(), secret.key.size()) + "\n";
    std::string problem;
    const bool created = KeyFile::Create(secretFile, text, true, problem);
    // The encoded text gives the key away as much as its bytes do, and WipedKey covers the bytes
    // alone. It is wiped before `created` is tested, so that the failing path is covered too.
    sodium_memzero(&text[0], text.size());
    if (!created)
        return Fail(problem);

    const std::string publicText = ReleaseManifest::Encode(publicKey.data(), publicKey.size());
    if (!publicFile.empty() && !KeyFile::Create(publicFile, publicText + "\n", false, problem))
    {
        // The secret key is new and nobody has its public key: it goes too.
        unlink(secretFile.c_str());
        return Fail(problem + "; " + secretFile + " was not kept either");
    }
    // Printed whether or not a file holds it as well, and after both files are written, so that a
    // key shown here is one whose secret half was kept.
    std::cout << publicText << std::endl;
    return 0;
}

// The public key is worked out from the secret one, so a lost public key can be had again as long
// as the secret file is there. ReadSecret's demands on the file's permissions hold here too.
int ReleaseSigner::PrintPublicKey(const std::string& secretFile)
{
    WipedKey secret;
    std::string problem;
    if (!KeyFile::ReadSecret(secretFile, secret.key, problem))
        return Fail(problem);
    const ReleaseManifest::PublicKey key = ReleaseManifest::PublicKeyOf(secret.key);
    std::cout << ReleaseManifest::Encode(key.data(), key.size()) << std::endl;
    return 0;
}

int ReleaseSigner::Sign(const std::string& secretFile, const std::string& dir, const SignOptions& options)
{
    std::string problem;
    WipedKey secret;
    if (!KeyFile::ReadSecret(secretFile, secret.key, problem))
        return Fail(problem);
    std::error_code error;
    if (!fs::is_directory(dir, error))
        return Fail(dir + " is not a directory");

    // Everything that could refuse the folder, before anything is written.
    std::vector<SignableFolder::Refusal> refusals;
    if (!SignableFolder::Check(dir, refusals, problem))
        return Fail("cannot sign " + dir + ": " + problem + "; nothing was written");
    // All refused names are printed before giving up, so that they can be put right in one go.
    // `problem` above is for a check that could not be carried out, `refusals` for one that found
    // something.
    if (!refusals.empty())
    {
        for (const SignableFolder::Refusal& refusal : refusals)
            std::cerr << kTool << "cannot sign `" << SignableFolder::Printable(refusal.path) << "': " << refusal.reason
                      << std::endl;
        return Fail(dir + " is not signed: " + std::to_string(refusals.size()) + " name" +
                    (refusals.size() == 1 ? "" : "s") + " refused; nothing was written");
    }
    // Has to come before the new manifest is written, since it reads the last release number from
    // the old one. It has already printed its reason, hence the bare 1.
    std::uint64_t release = 0;
    if (!ReleaseNumber(dir, options, release))
        return 1;

    // The library's own listing, so that the manifest names exactly what
    // the server will publish. Not compressed yet: the second run does.
    if (!Icepatch2Calc::Run("-Z", dir, problem))
        return Fail(problem);
    FileSummary listed;
    if (FileSummary::Read(FileSummary::PathIn(dir), listed, problem) != FileSummary::ReadResult::Read)
        return Fail("cannot read the summary icepatch2calc wrote: " + problem);

    const std::time_t now = std::time(nullptr);
    ReleaseManifest manifest;
    manifest.release = release;
    // 30 days give now + 2,592,000 seconds. The LL suffix makes the product 64-bit: 30,000 days
    // are 2,592,000,000 seconds, more than a 32-bit int holds. Zero or fewer days mean no expiry.
    manifest.expires = options.validDays > 0 ? static_cast<std::int64_t>(now) + options.validDays * 86400LL : 0;
    for (const auto& [path, info] : listed.Files())
    {
        if (path == ReleaseManifest::kFileName || path == ReleaseManifest::kRoot)
            continue; // the one signed before; the data directory itself
        if (!ReleaseManifest::IsListable(path))
            return Fail("cannot sign `" + SignableFolder::Printable(path) + "': a name a manifest cannot hold");
        ReleaseManifest::Entry entry;
        entry.path = path;
        // The summary marks a folder by a negative size. For a file its size is that of the
        // compressed copy, so it is not taken over: the manifest's size comes from Sha256OfFile,
        // which reads the file itself.
        entry.directory = info.size < 0;
        // Kept as hex text, the form in which ServedCopies::Summary compares it with the summary
        // later.
        entry.checksum = FileSummary::Hex(info.checksum);
        entry.executable = info.executable;
        if (!entry.directory && !ReleaseManifest::Sha256OfFile(dir + "/" + path, entry.sha256, entry.size))
            return Fail("cannot read " + dir + "/" + path);
        manifest.entries.push_back(entry);
    }
    // Puts the entries in order of path, whatever order the summary gave them in. Done before
    // Write, so that the signed text has that order; sorting afterwards would leave text and
    // entries at odds.
    std::sort(manifest.entries.begin(), manifest.entries.end(),
              [](const ReleaseManifest::Entry& a, const ReleaseManifest::Entry& b) { return a.path < b.path; });

    std::string text;
    if (!manifest.Write(secret.key, text, problem))
        return Fail(problem);
    // Every copy compressed again: icepatch2calc keeps a copy newer than its
    // file, which may hold an earlier version.
    if (!WriteWhole(dir + "/" + ReleaseManifest::kFileName, text, problem) || !Icepatch2Calc::Run("-z", dir, problem))
        return Fail(problem);
    // The folder changed while it was signed.
    const std::vector<ServedCopies::Difference> unlisted = ServedCopies(dir, manifest, text).Summary();
    // The manifest stems from the first listing and the summary now read from the second, so a
    // file added, removed or altered in between shows up as a difference. The new manifest is in
    // the folder by then, so signing again takes a higher release number or --allow-lower.
    if (!unlisted.empty())
        return Fail(dir + " changed while it was signed: " + unlisted.front().what + " " + unlisted.front().path +
                    "; sign it again");

    std::cout << "Signed release " << manifest.release << " of " << dir << ": " << manifest.entries.size()
              << " files and folders, " << Staleness(manifest.expires) << ", key "
              << ReleaseManifest::Encode(manifest.key.data(), manifest.key.size()) << "." << std::endl;
    return 0;
}

// Stops at once when the key or the manifest is no good, as nothing could then be compared. After
// that it goes through everything and counts, so that one run shows all differences.
int ReleaseSigner::Verify(const std::string& publicKey, const std::string& dir)
{
    ReleaseManifest::PublicKey key;
    std::string problem;
    if (!KeyFile::ReadPublic(publicKey, key, problem))
        return Fail(problem);

    std::string text;
    const std::string manifestPath = dir + "/" + ReleaseManifest::kFileName;
    if (!ReadSmallFile(manifestPath, ReleaseManifest::kMaxSize, text))
        return Fail(dir + " is not signed: " + manifestPath + " cannot be read");
    ReleaseManifest manifest;
    std::error_code error;
    // Read with the present time, unlike in PreviousRelease, which passes 0 so that expiry does
    // not matter. The same `text` later goes to ServedCopies, so that the summary is compared with
    // the very bytes whose signature was checked.
    const ReleaseManifest::Verdict verdict =
        ReleaseManifest::Read(text, {key}, static_cast<std::int64_t>(std::time(nullptr)), manifest, problem);
    if (verdict != ReleaseManifest::Verdict::Valid)
        return Fail(dir + " is not what the key signed: " + problem);

    // The files themselves.
    int differences = 0;
    const auto differs = [&differences](const std::string& what, const std::string& path) {
        std::cout << what << " " << SignableFolder::Printable(path) << std::endl;
        ++differences;
    };
    for (const ReleaseManifest::Entry& entry : manifest.entries)
    {
        const std::string local = dir + "/" + entry.path;
        // Looks at a link itself, not at its target: a link to an identical file is reported as
        // "not a readable file", and one to a folder as "not a folder".
        const fs::file_status status = fs::symlink_status(local, error);
        if (error || !fs::exists(status))
        {
            differs("missing", entry.path);
            continue;
        }
        if (entry.directory)
        {
            if (!fs::is_directory(status))
                differs("not a folder", entry.path);
            else
                std::cout << "ok " << SignableFolder::Printable(entry.path) << "/" << std::endl;
            continue;
        }
        // The tests run from coarse to fine and stop at the first that fails, so a file adds at
        // most one difference: one with both new content and a new executable flag is reported as
        // "changed". For the flag, the owner's bit alone counts.
        ReleaseManifest::Sha256 digest;
        std::uint64_t size = 0;
        if (!fs::is_regular_file(status) || !ReleaseManifest::Sha256OfFile(local, digest, size))
            differs("not a readable file", entry.path);
        else if (size != entry.size || digest != entry.sha256)
            differs("changed", entry.path);
        else if (((status.permissions() & fs::perms::owner_exec) != fs::perms::none) != entry.executable)
            differs("executable flag changed", entry.path);
        else
            std::cout << "ok " << SignableFolder::Printable(entry.path) << std::endl;
    }

    // What icepatch2server would serve: the summary and the compressed copies.
    const ServedCopies served(dir, manifest, text);
    // Counted apart from `differences`, because the files can be just as signed while the summary
    // or a compressed copy is out of date. The closing messages tell the two cases apart, and both
    // are printed when both apply.
    std::vector<ServedCopies::Difference> unserved = served.Summary();
    const std::vector<ServedCopies::Difference> copies = served.Copies();
    unserved.insert(unserved.end(), copies.begin(), copies.end());
    for (const ServedCopies::Difference& difference : unserved)
        std::cout << difference.what << " " << SignableFolder::Printable(difference.path) << std::endl;

    const auto count = [](std::size_t n) { return std::to_string(n) + " difference" + (n == 1 ? "" : "s"); };
    if (differences > 0)
        std::cout << dir << " is not what the key signed: " << count(differences) << "." << std::endl;
    if (!unserved.empty())
        std::cout << dir << " is not ready to serve: " << count(unserved.size())
                  << " between what icepatch2server would serve and what the key signed." << std::endl;
    // Either kind of difference makes the status 1, so a script that sees 0 knows that the files
    // match and that the summary and copies match them too.
    if (differences > 0 || !unserved.empty())
        return 1;
    std::cout << dir << " is release " << manifest.release << " as the key signed it, ready to serve ("
              << Staleness(manifest.expires) << ")." << std::endl;
    return 0;
}
