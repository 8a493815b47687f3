// The launcher's side of signed releases. With the publisher's public keys
// (start.xml's <publickey> elements; several while a key is rotated), a run
// accepts only a release that one of them signed: before the update
// question, the release manifest is fetched from the server and verified,
// and the server's list must be exactly the manifest's; every downloaded
// file must match the manifest's SHA-256; the update script starts only as
// signed; a release older than the highest installed with any trusted key
// (or the same number with another manifest), or past its date, is refused. Without keys nothing of this applies.
//
// All of it runs on the thread that runs the patch.
#ifndef LAUNCHER_PATCH_SIGNEDRELEASE_H
#define LAUNCHER_PATCH_SIGNEDRELEASE_H

#include "patch/release/ReleaseManifest.h"
#include "patch/release/ReleaseRecord.h"

#include <IcePatch2/FileServer.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

class FileSummary;

class SignedRelease
{
public:
    // The release is not one the publisher signed, or not one to install.
    class Refused : public std::runtime_error
    {
    public:
        explicit Refused(const std::string& why);
    };
    // A release its publisher signed, past its date: the server has had no
    // newer one since (updates frozen, on purpose or not).
    class Stale : public Refused
    {
    public:
        Stale(const std::string& why, std::uint64_t release, std::int64_t expired);
        std::uint64_t Release() const { return m_release; }
        std::int64_t ExpiredAt() const { return m_expired; } // seconds since 1970 UTC

    private:
        std::uint64_t m_release;
        std::int64_t m_expired;
    };

    // `keys` as start.xml gives them (base64 text), from `elements`
    // elements: more elements than keys (an empty one) refuses every release.
    SignedRelease(const std::string& dataDir, const std::vector<std::string>& keys, std::size_t elements);

    bool Required() const { return m_elements > 0 || !m_keyTexts.empty(); }

    // Fetches the manifest that `published` (the server's whole list, as the
    // run works from it) names from `server` by `due`, and checks it and the
    // list. Throws Refused, or what the server connection throws
    // (Ice::InvocationTimeoutException once `due` has passed).
    void Check(const FileSummary& published, const IcePatch2::FileServerPrx& server,
               std::chrono::steady_clock::time_point due);

    // After a successful Check: the SHA-256 of each signed file, by path.
    std::map<std::string, ReleaseManifest::Sha256> Digests() const;
    // After a successful Check: the size of each signed file, by path.
    std::map<std::string, std::uint64_t> Sizes() const;

    // Whether the update script `script` (relative to the working
    // directory; `relative`: as in the data directory) is the signed one:
    // as the manifest that Check accepted says, or, when no check ran in this
    // process (an update downloaded earlier), as the data directory's copy
    // of the manifest says, verified again. Says why not in `why`.
    bool ScriptIsSigned(const std::string& script, const std::string& relative, std::string& why);

    // After the checked release is in place: it is the highest installed
    // for its key unless a higher one is. Says on stderr when it cannot.
    void RecordInstalled() const;

private:
    std::vector<ReleaseManifest::PublicKey> Keys() const;
    std::string FetchManifest(const IcePatch2::LargeFileInfo& entry, const IcePatch2::FileServerPrx& server,
                              std::chrono::steady_clock::time_point due) const;
    void CompareLists(const FileSummary& published) const;
    // The lowest release to accept, from the record and the release in place.
    ReleaseRecord::Installed Floor(const std::vector<ReleaseManifest::PublicKey>& keys) const;

    std::string m_dataDir;
    std::vector<std::string> m_keyTexts;
    std::size_t m_elements;
    bool m_checked = false;
    ReleaseManifest m_manifest;
    std::string m_digest; // of the checked manifest's text, hex
};

#endif
