/*
 * Runs the launcher-sign program through the shell, keeping the secret key as a file and the
 * public key, taken from keygen's output, in memory.
 */
#include "support/PublisherKey.h"

#include <cstdlib>
#include <stdexcept>

PublisherKey::PublisherKey()
{
    const std::string out = m_folder / "public.txt";
    const std::string command = std::string(LAUNCHER_SIGN_BINARY) + " keygen " + SecretFile() + " > " + out;
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("launcher-sign keygen failed");
    m_public = ReadFile(out);
    // Drops the trailing newlines. With nothing else in the text, npos + 1 wraps to 0 and
    // everything is erased.
    m_public.erase(m_public.find_last_not_of('\n') + 1);
}

void PublisherKey::Sign(const std::string& dir, std::uint64_t release, const std::string& options) const
{
    const std::string command = std::string(LAUNCHER_SIGN_BINARY) + " sign --release " + std::to_string(release) +
                                " " + options + " " + SecretFile() + " " + dir + " > /dev/null";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("launcher-sign sign failed");
}
