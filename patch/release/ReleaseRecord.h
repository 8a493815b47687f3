// The releases the launcher installed, kept in the data directory as the
// launcher's own file: one line a key, the key's text, a blank, the highest
// release installed with it, and (since they are kept) a blank and the
// SHA-256 of that release's manifest; and "stale N" once the player was told
// that release N, the last offered, is past its date. An older release, however well signed,
// is then refused, whichever trusted key signed it: nobody can serve players
// a withdrawn release again, also not across a key's rotation. Written whole
// or not at all.
//
// All of it runs on the thread that runs the patch.
#ifndef LAUNCHER_PATCH_RELEASERECORD_H
#define LAUNCHER_PATCH_RELEASERECORD_H

#include "patch/release/ReleaseManifest.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class ReleaseRecord
{
public:
    explicit ReleaseRecord(const std::string& dataDir);

    struct Installed
    {
        std::uint64_t release = 0; // 0: none
        std::string digest;        // of its manifest, hex; "" when not known
    };

    // The floor for every key: the highest release recorded under any of
    // `keys`, the keys this launcher trusts now (one dropped from start.xml
    // sets no floor). Lines that do not read are passed over.
    Installed Floor(const std::vector<ReleaseManifest::PublicKey>& keys) const;

    // Records `release`, whose manifest has `digest`, for `key` unless a
    // higher one is. False, with the reason, when it could not be written.
    bool Record(const ReleaseManifest::PublicKey& key, std::uint64_t release, const std::string& digest,
                std::string& error) const;

    // Whether the player is still to be told that release `release` is
    // past its date: true once a release, and kept as a line "stale N"
    // until a release is recorded. False, with the reason, when it could
    // not be noted (the player is told then; it may be again).
    bool FirstToldStale(std::uint64_t release, std::string& error) const;

    bool Exists() const;
    const std::string& Path() const { return m_path; }

private:
    std::map<std::string, Installed> Load() const;

    std::string m_path;
};

#endif
