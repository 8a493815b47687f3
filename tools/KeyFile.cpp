/*
 * Creates and reads key files, leaving the decoding to ReleaseManifest. A secret key is checked
 * and read through one open descriptor into a fixed stack buffer, which is wiped once reading has
 * begun, whatever the outcome. A public key needs no hiding and passes through ordinary strings.
 * Failures to create or read come back as false with a message in `problem`.
 */
#include "tools/KeyFile.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Longer than any key file keygen writes, by far.
const std::size_t kMaxKeyFile = 1024;

// The mask drops the file type and keeps the permission bits: an st_mode of 0100644 gives "0644".
std::string Octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}
} // namespace

bool KeyFile::Create(const std::string& path, const std::string& text, bool secret, std::string& problem)
{
    // O_EXCL makes the test for an existing file and the creation one step, so of two runs at once
    // one fails; a link at `path` counts as existing, even a dangling one.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, secret ? 0600 : 0644);
    if (fd < 0)
    {
        const int error = errno;
        problem = error == EEXIST ? path + " already exists; it is not replaced"
                                  : "cannot create " + path + ": " + std::strerror(error);
        return false;
    }
    // The mode asked for, whatever the umask: a looser one would be refused
    // when the key is used.
    const bool written = (!secret || fchmod(fd, 0600) == 0) &&
                         write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    // Saved here because close() and unlink() may change errno before the message is built.
    const int error = errno;
    close(fd);
    if (!written)
    {
        unlink(path.c_str());
        problem = "cannot write " + path + ": " + std::strerror(error);
        return false;
    }
    return true;
}

bool KeyFile::Exists(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

bool KeyFile::ReadSecret(const std::string& path, ReleaseManifest::SecretKey& key, std::string& problem)
{
    // O_NONBLOCK keeps open() from waiting for a writer when `path` is a FIFO, and O_NOCTTY from
    // taking on a terminal; S_ISREG below then turns both away.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
    {
        problem = "cannot read the secret key " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    {
        close(fd);
        problem = path + " is not a file; a secret key made by launcher-sign keygen is";
        return false;
    }
    // Checked on the file opened, so that no rename in between can swap it.
    if ((status.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0)
    {
        close(fd);
        problem = "the secret key " + path + " is open to others (permissions " + Octal(status.st_mode) +
                  "): it must be readable and writable by its owner alone; run `chmod 600 " + path +
                  "', and make a new key if anybody else may have read it";
        return false;
    }
    // The spare byte tells a full-size file from one too long: 1024 bytes leave `size` at 1024 and
    // pass, 1025 fill the buffer and are refused.
    char content[kMaxKeyFile + 1];
    std::size_t size = 0;
    ssize_t got = 0;
    do
    {
        got = read(fd, content + size, sizeof content - size);
        if (got > 0)
            size += static_cast<std::size_t>(got);
    } while (size < sizeof content && (got > 0 || (got < 0 && errno == EINTR)));
    const int error = errno;
    close(fd);
    if (got < 0 || size == sizeof content)
    {
        sodium_memzero(content, sizeof content);
        problem = got < 0 ? "cannot read the secret key " + path + ": " + std::strerror(error)
                          : path + " is not a secret key made by launcher-sign keygen";
        return false;
    }
    // One line of base64.
    const std::size_t length = size > 0 && content[size - 1] == '\n' ? size - 1 : size;
    const bool decoded = ReleaseManifest::DecodeSecretKey(std::string_view(content, length), key);
    // Wiped before the result is looked at, so that a failed decode leaves no key text behind
    // either.
    sodium_memzero(content, sizeof content);
    if (!decoded)
        problem = path + " is not a secret key made by launcher-sign keygen";
    return decoded;
}

bool KeyFile::ReadPublic(const std::string& textOrFile, ReleaseManifest::PublicKey& key, std::string& problem)
{
    // The argument counts as the key itself unless a regular file of at most 1024 bytes has that
    // name; a file that can be read wins over the text.
    std::string text = textOrFile;
    struct stat status;
    if (stat(textOrFile.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::size_t>(status.st_size) <= kMaxKeyFile)
    {
        std::ifstream in(textOrFile, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        if (in.is_open() && !in.bad())
            text = content.str();
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
    }
    if (ReleaseManifest::DecodePublicKey(text, key))
        return true;
    problem = textOrFile + " is not a public key (base64 of 32 bytes, as keygen prints it)";
    return false;
}
