/*
 * Decides whether the release a patch server offers may be installed, and later whether the update
 * script on disk belongs to it. Check fetches and unpacks the manifest, has its signature and date
 * verified, compares it with the server's list and then with the highest release known here; each
 * failed step throws. Only when all have passed is m_checked set, and Digests, Sizes and
 * RecordInstalled do nothing useful before that. ScriptIsSigned also works without a Check, from
 * the manifest in the data directory.
 */
#include "patch/release/SignedRelease.h"

#include "patch/filelist/FileChecksum.h"
#include "patch/filelist/FileSummary.h"
#include "patch/release/ReleaseRecord.h"

#include <bzlib.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

namespace
{
// `server`, its answers waited for no longer than until `due` (nor longer
// than it waits itself); Ice::InvocationTimeoutException once `due` has
// passed.
IcePatch2::FileServerPrx WithinTime(const IcePatch2::FileServerPrx& server, std::chrono::steady_clock::time_point due)
{
    // Rounded up: a request's own timeout then never fires before the run's.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
    // Time already used up: thrown here, without sending a request.
    if (left <= 0)
        throw Ice::InvocationTimeoutException(__FILE__, __LINE__);
    // The shorter of the two limits counts, and a proxy with no positive timeout of its own gets
    // what is left: with 1500 ms left, 60000 and -1 both give 1500. The result is a new proxy;
    // `server` keeps its setting.
    const int own = server->ice_getInvocationTimeout();
    return server->ice_invocationTimeout(static_cast<int>(std::min<long long>(left, own > 0 ? own : left)));
}

// As the patch library asks for file data.
const int kChunk = 100 * 1024;

std::string Decompress(const std::string& compressed)
{
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
        throw SignedRelease::Refused("the release manifest cannot be unpacked");
    // Frees the decompressor's memory on each way out, the throws below included. Made only after
    // a successful init, as there is nothing to end before.
    std::unique_ptr<bz_stream, int (*)(bz_stream*)> end(&stream, BZ2_bzDecompressEnd);
    stream.next_in = const_cast<char*>(compressed.data());
    stream.avail_in = static_cast<unsigned>(compressed.size());
    // Room for the most a manifest may hold, taken as it is written: no
    // copy of a growing text on the way to the cap.
    std::string text;
    text.reserve(ReleaseManifest::kMaxSize);
    char buffer[64 * 1024];
    for (;;)
    {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        const int status = BZ2_bzDecompress(&stream);
        // Tested before the append, so `text` never outgrows its reserve and a small download that
        // unpacks to gigabytes stops at the cap.
        if (text.size() + (sizeof buffer - stream.avail_out) > ReleaseManifest::kMaxSize)
            throw SignedRelease::Refused("the release manifest the server sent is larger than any manifest");
        text.append(buffer, sizeof buffer - stream.avail_out);
        if (status == BZ_STREAM_END)
            return text;
        // Input used up while the buffer still has room means the stream was cut; without this
        // test the loop would go round forever. A full buffer is no such sign, since more output
        // may be waiting inside the decompressor.
        if (status != BZ_OK || (stream.avail_in == 0 && stream.avail_out != 0))
            throw SignedRelease::Refused("the release manifest the server sent cannot be unpacked");
    }
}

std::int64_t Now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}
} // namespace

SignedRelease::Refused::Refused(const std::string& why) : std::runtime_error("not a release its publisher signed: " + why)
{
}

SignedRelease::Stale::Stale(const std::string& why, std::uint64_t release, std::int64_t expired)
    : Refused(why), m_release(release), m_expired(expired)
{
}

// The keys are kept as text and decoded at each use, so a bad one shows as Refused from Check or
// as a reason from ScriptIsSigned, not while constructing.
SignedRelease::SignedRelease(const std::string& dataDir, const std::vector<std::string>& keys, std::size_t elements)
    : m_dataDir(dataDir), m_keyTexts(keys), m_elements(elements)
{
}

std::vector<ReleaseManifest::PublicKey> SignedRelease::Keys() const
{
    // Fail closed: a publisher who meant to name a key and named none.
    if (m_keyTexts.size() < m_elements)
        throw Refused("start.xml has a <publickey> element without a key, so no release can be trusted");
    std::vector<ReleaseManifest::PublicKey> keys;
    for (const std::string& text : m_keyTexts)
    {
        ReleaseManifest::PublicKey key;
        if (!ReleaseManifest::DecodePublicKey(text, key))
            throw Refused("start.xml's public key `" + text + "' is not a key (base64 of 32 bytes)");
        keys.push_back(key);
    }
    return keys;
}

void SignedRelease::Check(const FileSummary& published, const IcePatch2::FileServerPrx& server,
                          std::chrono::steady_clock::time_point due)
{
    // Cleared first, so that a Check that throws leaves no earlier approval standing, even though
    // m_manifest may already have been replaced.
    m_checked = false;
    const std::vector<ReleaseManifest::PublicKey> keys = Keys();
    const IcePatch2::LargeFileInfo* entry = published.Find(ReleaseManifest::kFileName);
    // A negative size marks a directory.
    if (!entry || entry->size < 0)
        throw Refused(std::string("the patch server publishes no ") + ReleaseManifest::kFileName);
    // An entry the library made by checksumming the local files has no
    // compressed size: the server's own entry says how much to fetch.
    IcePatch2::LargeFileInfo served = *entry;
    // Only the part of the server's list that holds this checksum is asked for, chosen by the
    // checksum's first byte. Path and checksum must both match, so a server whose files changed
    // since `published` was read is refused; -1 stands for "not found" until then.
    if (served.size == 0 && !served.checksum.empty())
    {
        served.size = -1;
        for (const IcePatch2::LargeFileInfo& info : WithinTime(server, due)->getLargeFileInfoSeq(served.checksum[0]))
            if (info.path == served.path && info.checksum == served.checksum)
                served = info;
        if (served.size <= 0)
            throw Refused(std::string("the patch server publishes no ") + ReleaseManifest::kFileName);
    }
    const std::string text = FetchManifest(served, server, due);

    ReleaseManifest manifest;
    std::string problem;
    const ReleaseManifest::Verdict verdict = ReleaseManifest::Read(text, keys, Now(), manifest, problem);
    // Tested before the general case, as only Expired comes with a filled-in manifest to take the
    // number and date from. Stale is a Refused, so a handler for both must catch Stale first.
    if (verdict == ReleaseManifest::Verdict::Expired)
        throw Stale(problem, manifest.release, manifest.expires);
    if (verdict != ReleaseManifest::Verdict::Valid)
        throw Refused(problem);
    // Set before the comparison, because CompareLists and its messages read m_manifest.
    m_manifest = manifest;
    CompareLists(published);

    // Taken over the unpacked text, the same bytes Floor hashes from the data directory, so the
    // two digests can be compared.
    const ReleaseManifest::Sha256 digest = ReleaseManifest::Sha256Of(text);
    m_digest = ReleaseManifest::Hex(digest.data(), digest.size());
    const ReleaseRecord::Installed floor = Floor(keys);
    const std::string offers = "the patch server offers release " + std::to_string(m_manifest.release);
    // With a floor of 12, release 11 is refused and 13 accepted. Release 12 passes if its manifest
    // is the same one, so an installation can be repaired, or if no digest is known for the floor.
    if (m_manifest.release < floor.release)
        throw Refused(offers + ", older than release " + std::to_string(floor.release) + " installed before");
    if (m_manifest.release == floor.release && !floor.digest.empty() && floor.digest != m_digest)
        throw Refused(offers + ", but not the release " + std::to_string(floor.release) +
                      " installed before: the same number signed twice");
    m_checked = true;
}

// Returns the unpacked text. A negative size becomes huge in the unsigned cast and fails the cap
// as well, so the casts and the reserve below work with a small, non-negative number.
std::string SignedRelease::FetchManifest(const IcePatch2::LargeFileInfo& entry, const IcePatch2::FileServerPrx& server,
                                         std::chrono::steady_clock::time_point due) const
{
    // The listed size is the compressed one.
    if (static_cast<std::uint64_t>(entry.size) > ReleaseManifest::kMaxSize)
        throw Refused("the release manifest is larger than any manifest");
    std::string compressed;
    compressed.reserve(static_cast<std::size_t>(entry.size));
    // A size of 250000 is fetched as 102400, 102400 and 45200 bytes. As each piece must have
    // exactly the length asked for, every round makes progress and the last one ends on the listed
    // size.
    while (compressed.size() < static_cast<std::size_t>(entry.size))
    {
        // Each piece within what is left of the time; a server that trickles
        // is given up, not waited for piece after piece.
        const Ice::Int asked =
            static_cast<Ice::Int>(std::min<Ice::Long>(kChunk, entry.size - static_cast<Ice::Long>(compressed.size())));
        const Ice::ByteSeq piece = WithinTime(server, due)->getLargeFileCompressed(
            ReleaseManifest::kFileName, static_cast<Ice::Long>(compressed.size()), asked);
        // A piece shorter than asked is only the file's end.
        if (piece.size() != static_cast<std::size_t>(asked))
            throw Refused("the patch server sent a piece of the release manifest shorter than asked for");
        compressed.append(piece.begin(), piece.end());
    }
    if (compressed.size() != static_cast<std::size_t>(entry.size))
        throw Refused("the release manifest the server sent is not the size it lists");
    const std::string text = Decompress(compressed);
    // Exactly the file the list names, which the run will also download.
    if (FileChecksum::OfContent(ReleaseManifest::kFileName, text) != entry.checksum)
        throw Refused("the release manifest the server sent is not the one it lists");
    return text;
}

// Needs m_manifest set. The first loop shows that everything published is in the manifest, the
// count afterwards that nothing in the manifest is left out.
void SignedRelease::CompareLists(const FileSummary& published) const
{
    std::size_t listed = 0;
    for (const auto& [path, info] : published.Files())
    {
        if (path == ReleaseManifest::kFileName)
            continue;
        // Skipped only as a directory; a file of that name has to be in the manifest like any
        // other.
        if (path == ReleaseManifest::kRoot && info.size < 0)
            continue;
        ++listed;
        const ReleaseManifest::Entry* entry = m_manifest.Find(path);
        if (!entry)
            throw Refused("the patch server publishes `" + path + "', which release " +
                          std::to_string(m_manifest.release) + " does not hold");
        // Of the size only the sign is compared, to tell directories from files: the list gives
        // compressed sizes.
        if (FileSummary::Hex(info.checksum) != entry->checksum || info.executable != entry->executable ||
            (info.size < 0) != entry->directory)
            throw Refused("the patch server's `" + path + "' is not the one release " +
                          std::to_string(m_manifest.release) + " holds");
    }
    // Every counted path was found in the manifest, so a different count means an entry is not
    // published; the search is there to name it.
    if (listed != m_manifest.entries.size())
    {
        for (const ReleaseManifest::Entry& entry : m_manifest.entries)
            if (!published.Find(entry.path))
                throw Refused("the patch server does not publish `" + entry.path + "' of release " +
                              std::to_string(m_manifest.release));
    }
}

std::map<std::string, ReleaseManifest::Sha256> SignedRelease::Digests() const
{
    std::map<std::string, ReleaseManifest::Sha256> digests;
    // m_manifest alone proves nothing here: a failed Check or ScriptIsSigned may have filled it.
    // Hence an empty map unless Check succeeded.
    if (!m_checked)
        return digests;
    for (const ReleaseManifest::Entry& entry : m_manifest.entries)
        if (!entry.directory)
            digests[entry.path] = entry.sha256;
    return digests;
}

std::map<std::string, std::uint64_t> SignedRelease::Sizes() const
{
    std::map<std::string, std::uint64_t> sizes;
    if (!m_checked)
        return sizes;
    for (const ReleaseManifest::Entry& entry : m_manifest.entries)
        if (!entry.directory)
            sizes[entry.path] = entry.size;
    return sizes;
}

bool SignedRelease::ScriptIsSigned(const std::string& script, const std::string& relative, std::string& why)
{
    if (!Required())
        return true;
    try
    {
        // Loads m_manifest from disk but leaves m_checked false, so Digests stays empty and the
        // next call verifies the copy again.
        if (!m_checked)
        {
            // Its date was checked when it was downloaded.
            std::ifstream in(m_dataDir + "/" + ReleaseManifest::kFileName, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            std::string problem;
            // With 0 as the time, no later expiry date has passed. Keys() may throw Refused as
            // well, which ends up in `why` like the rest.
            if (!in || ReleaseManifest::Read(text.str(), Keys(), 0, m_manifest, problem) !=
                           ReleaseManifest::Verdict::Valid)
                throw Refused("the release manifest in the data directory does not verify" +
                              (problem.empty() ? std::string() : ": " + problem));
        }
        const ReleaseManifest::Entry* entry = m_manifest.Find(relative);
        ReleaseManifest::Sha256 digest;
        // The order matters: `digest` has a value only once Sha256OfFile has returned true.
        if (!entry || entry->directory || !ReleaseManifest::Sha256OfFile(script, digest) || digest != entry->sha256)
            throw Refused(script + " is not the script release " + std::to_string(m_manifest.release) + " holds");
        return true;
    }
    catch (const Refused& refused)
    {
        why = refused.what();
        return false;
    }
}

// Takes the higher of the record and the manifest in the data directory. A copy that is too large,
// does not verify or is signed with a key not in `keys` is ignored; one past its date still
// counts.
ReleaseRecord::Installed SignedRelease::Floor(const std::vector<ReleaseManifest::PublicKey>& keys) const
{
    ReleaseRecord::Installed floor = ReleaseRecord(m_dataDir).Floor(keys);
    // The release in place counts too: the record may be lost, or never
    // shipped with an installer's copy of the data directory.
    std::ifstream in(m_dataDir + "/" + ReleaseManifest::kFileName, std::ios::binary | std::ios::ate);
    if (!in)
        return floor;
    // As large as the file, not as the cap: a manifest is a few KB.
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) > ReleaseManifest::kMaxSize)
        return floor;
    std::string text(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    // If less was read than tellg promised, the text is cut to that and will not verify.
    text.resize(static_cast<std::size_t>(in.gcount()));
    ReleaseManifest here;
    std::string ignored;
    // At equal numbers the copy is used only to supply a digest the record lacks: a record of 12
    // without one and a copy of 12 give 12 with the copy's digest. A copy of 11 changes nothing.
    if (ReleaseManifest::Read(text, keys, 0, here, ignored) != ReleaseManifest::Verdict::Valid ||
        here.release < floor.release || (here.release == floor.release && !floor.digest.empty()))
        return floor;
    const ReleaseManifest::Sha256 digest = ReleaseManifest::Sha256Of(text);
    return {here.release, ReleaseManifest::Hex(digest.data(), digest.size())};
}

void SignedRelease::RecordInstalled() const
{
    if (!m_checked)
        return;
    std::string error;
    // Filed under the key that signed this release. A failed write is only reported; Floor can
    // still find the release through its manifest in the data directory.
    if (!ReleaseRecord(m_dataDir).Record(m_manifest.key, m_manifest.release, m_digest, error))
        std::cerr << "Could not record release " << m_manifest.release << " as installed: " << error << std::endl;
}
