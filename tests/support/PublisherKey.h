// A publisher's key pair made by launcher-sign keygen, in a folder of its
// own, and releases signed with it by launcher-sign sign.
#ifndef LAUNCHER_TESTS_PUBLISHERKEY_H
#define LAUNCHER_TESTS_PUBLISHERKEY_H

#include "support/TempDir.h"

#include <cstdint>
#include <string>

class PublisherKey
{
public:
    // Throws std::runtime_error when launcher-sign fails.
    PublisherKey();

    // The public key as start.xml names it.
    const std::string& Public() const { return m_public; }
    std::string SecretFile() const { return m_folder / "secret.key"; }

    // Signs the release in `dir` as number `release`, with launcher-sign
    // sign's `options`. Throws std::runtime_error when it fails.
    void Sign(const std::string& dir, std::uint64_t release, const std::string& options = "") const;

private:
    TempDir m_folder;
    std::string m_public;
};

#endif
