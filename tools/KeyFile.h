// Key files on the publisher's machine. A key file is created once and
// never replaced: an existing one may be the only copy of a secret key, or
// the public key already shipped. A secret key is used only from a file
// that nobody but its owner can read or write, as ssh does with its keys:
// a key that others could read may have been copied.
#ifndef LAUNCHER_TOOLS_KEYFILE_H
#define LAUNCHER_TOOLS_KEYFILE_H

#include "patch/release/ReleaseManifest.h"

#include <string>

class KeyFile
{
public:
    // Writes `text` into the new file `path`: for its owner alone when
    // `secret`, otherwise as the umask has it. False, with why, when `path`
    // already exists (a link included) or cannot be written; a file begun is
    // removed.
    static bool Create(const std::string& path, const std::string& text, bool secret, std::string& problem);

    // Whether `path` names something already (a dangling link included).
    static bool Exists(const std::string& path);

    // The secret key in `path`, a regular file (a link to one counts)
    // that group and others may neither read nor write. False, with why,
    // otherwise; nothing of the key is left in memory but `key`.
    static bool ReadSecret(const std::string& path, ReleaseManifest::SecretKey& key, std::string& problem);

    // A public key given as its text, or as a file holding it (one line, as
    // keygen --public writes it). False, with why, when it is neither.
    static bool ReadPublic(const std::string& textOrFile, ReleaseManifest::PublicKey& key, std::string& problem);
};

#endif
