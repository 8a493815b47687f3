// The highest release the launcher installed for each publisher's key, kept
// in the data directory as the launcher's own file: one line a key, the
// key's text, a blank, the release number. An older release, however well
// signed, is then refused: nobody can serve players a withdrawn release
// again. Written whole or not at all.
//
// All of it runs on the thread that runs the patch.
#ifndef LAUNCHER_PATCH_RELEASERECORD_H
#define LAUNCHER_PATCH_RELEASERECORD_H

#include "patch/release/ReleaseManifest.h"

#include <cstdint>
#include <map>
#include <string>

class ReleaseRecord
{
public:
    explicit ReleaseRecord(const std::string& dataDir);

    // The highest release recorded for `key`; 0 for none. Lines that do not
    // read are passed over.
    std::uint64_t Highest(const ReleaseManifest::PublicKey& key) const;

    // Records `release` for `key` unless a higher one is. False, with the
    // reason, when it could not be written.
    bool Record(const ReleaseManifest::PublicKey& key, std::uint64_t release, std::string& error) const;

    const std::string& Path() const { return m_path; }

private:
    std::map<std::string, std::uint64_t> Load() const;

    std::string m_path;
};

#endif
