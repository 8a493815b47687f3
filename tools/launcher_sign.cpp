// launcher-sign: signs releases for the launcher, offline.
#include "tools/ReleaseSigner.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace
{
// Returns 2, which tells a wrong command line from a failed operation's 1.
int Usage()
{
    std::cerr << "usage: launcher-sign keygen SECRET_KEY_FILE\n"
                 "       launcher-sign sign [--release N] [--valid-days N] SECRET_KEY_FILE DIR\n"
                 "       launcher-sign verify PUBLIC_KEY DIR\n";
    return 2;
}

// A whole decimal number from 1 to `max`.
bool ParseCount(const std::string& text, unsigned long long max, unsigned long long& value)
{
    // Nineteen digits stay below 2^64, so strtoull cannot overflow. The digit test also refuses
    // signs and leading blanks, which strtoull would accept.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return value >= 1 && value <= max;
}
} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return Usage();
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "keygen" && args.size() == 1)
        return ReleaseSigner::Keygen(args[0]);
    if (command == "verify" && args.size() == 2)
        return ReleaseSigner::Verify(args[0], args[1]);
    if (command != "sign")
        return Usage();

    // Zero means the option was not given; ParseCount refuses an explicit 0, so the two cannot be
    // confused.
    unsigned long long release = 0;
    unsigned long long validDays = 0;
    // The last two arguments are the key file and the directory; whatever precedes them is taken
    // in pairs. "--release 5 KEY DIR" takes one pass. Three arguments leave one and end in the
    // usage text. A repeated option's last value counts.
    while (args.size() > 2)
    {
        const std::string option = args[0];
        if (option == "--release" && ParseCount(args[1], 9223372036854775807ULL, release)) {}
        else if (option == "--valid-days" && ParseCount(args[1], 36500, validDays)) {}
        else
        {
            std::cerr << "launcher-sign: " << option << " " << args[1]
                      << ": expected --release N (1 or more) or --valid-days N (1 to 36500)" << std::endl;
            return 2;
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 2)
        return Usage();
    // At most 36500, so the cast loses nothing.
    return ReleaseSigner::Sign(args[0], args[1], release, static_cast<int>(validDays));
}
