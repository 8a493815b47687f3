// The publisher's side of signed releases: a key pair, a signed manifest of
// a directory ready for icepatch2server, and the check of a directory
// against a public key. Each operation prints what it did on stdout and
// why it failed on stderr, and returns the process's exit status.
#ifndef LAUNCHER_TOOLS_RELEASESIGNER_H
#define LAUNCHER_TOOLS_RELEASESIGNER_H

#include <cstdint>
#include <string>

class ReleaseSigner
{
public:
    // Writes a new secret key to `secretFile` (for its owner alone) and its
    // public key to `publicFile`, or prints it when `publicFile` is empty.
    // Neither file may exist: a key already there may be the only copy, or
    // the one players have.
    static int Keygen(const std::string& secretFile, const std::string& publicFile);

    // Prints the public key of the secret key in `secretFile`, as Keygen did.
    static int PrintPublicKey(const std::string& secretFile);

    struct SignOptions
    {
        std::uint64_t release = 0; // 0: the clock's seconds since 1970
        int validDays = 0;         // 0: never stale
        bool allowLower = false;   // a release not above the folder's last one
    };

    // Signs the release in `dir`, once SignableFolder finds nothing to refuse
    // and the release is above the one signed there before: icepatch2calc
    // lists it, the manifest of every listed file and folder is written into
    // it, and icepatch2calc runs again so that the summary holds the manifest
    // too and every compressed copy is made afresh. A refusal writes nothing.
    static int Sign(const std::string& secretFile, const std::string& dir, const SignOptions& options);

    // Says file by file whether `dir` is what `publicKey` (the key's text,
    // or a file holding it) signed and whether icepatch2server would serve
    // exactly that (see ServedCopies); 0 when both hold, all of it.
    static int Verify(const std::string& publicKey, const std::string& dir);
};

#endif
