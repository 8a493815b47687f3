// launcher-sign: signs releases for the launcher, offline.
#include "tools/DataSeed.h"
#include "tools/DeltaMaker.h"
#include "tools/ReleaseSigner.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#ifndef LAUNCHER_VERSION
#error "LAUNCHER_VERSION is the project's version, defined by the build"
#endif

namespace
{
// Goes to standard error after a command line that does not fit, and to standard output ahead of
// kHelp.
const char* const kUsage =
    "usage: launcher-sign keygen [--public PUBLIC_KEY_FILE] SECRET_KEY_FILE\n"
    "       launcher-sign pubkey SECRET_KEY_FILE\n"
    "       launcher-sign sign [--release N] [--valid-days N] [--allow-lower] SECRET_KEY_FILE DIR\n"
    "       launcher-sign verify PUBLIC_KEY DIR\n"
    "       launcher-sign seed [--public PUBLIC_KEY] PUBLISHED_DIR DATA_DIR\n"
    "       launcher-sign delta [--min-size BYTES] [--level N] OLD_DIR NEW_DIR\n"
    "       launcher-sign --help | --version\n";

// Starts with an empty line because it is printed straight after kUsage. The ranges and defaults
// named here are repeated by hand: a change to the limits in Delta or Sign, or to the options'
// defaults, has to be made here too.
const char* const kHelp =
    "\n"
    "keygen   makes a key pair: the secret key into SECRET_KEY_FILE, readable by you\n"
    "         alone, and the public key into PUBLIC_KEY_FILE, or onto standard output\n"
    "         without --public. An existing file is never replaced.\n"
    "pubkey   prints the public key of a secret key again.\n"
    "sign     signs the release in DIR: writes DIR/release.manifest and runs\n"
    "         icepatch2calc, so that DIR is ready to serve. Refuses, writing nothing,\n"
    "         a name the launcher would refuse on a player's disk, a symbolic link,\n"
    "         and a release number not above the one DIR holds (unless --allow-lower).\n"
    "         --release N: the release number (default: the clock's seconds).\n"
    "         --valid-days N: players refuse the release after N days (default: never).\n"
    "verify   says file by file whether DIR is what the key signed (PUBLIC_KEY: the\n"
    "         key or a file holding it) and ready to serve; status 1 when it is not.\n"
    "seed     makes DATA_DIR, new or empty, the launcher's data directory (update/) as\n"
    "         it is right after installing the release in PUBLISHED_DIR (a folder\n"
    "         published with icepatch2calc), for an installer to ship: the first start\n"
    "         then downloads nothing. Copies the published files, writes the summary\n"
    "         and, for a signed release, the record of it; --public PUBLIC_KEY (the key\n"
    "         or a file holding it) is required then, and the release is checked\n"
    "         against it. Refuses, writing nothing, a summary that does not list\n"
    "         exactly the folder's files, a symbolic link, a DATA_DIR not empty.\n"
    "delta    adds to NEW_DIR, a release published with icepatch2calc, a delta for\n"
    "         each file of at least --min-size bytes (default 1048576) that differs\n"
    "         from OLD_DIR's, an earlier release, when it is smaller than the file\n"
    "         sent whole (zstd --level N, 1 to 19, default 9); then runs\n"
    "         icepatch2calc, so that NEW_DIR is ready to serve. Run it once per earlier\n"
    "         release, before sign. A player whose copy of a file is a delta's base\n"
    "         fetches the delta instead of the file.\n"
    "\n"
    "A secret key file that group or others may read or write is refused.\n";

// Returns the exit status, so that a caller can end with it directly. 2 tells a wrong command line
// from the 1 that verify gives for a release that is not as signed.
int Usage()
{
    std::cerr << kUsage;
    return 2;
}

// A whole decimal number from 1 to `max`.
bool ParseCount(const std::string& text, unsigned long long max, unsigned long long& value)
{
    // Nineteen digits are at most 9999999999999999999, below 2^64, so strtoull cannot overflow.
    // Allowing digits alone also keeps out what strtoull would take: leading blanks, and a minus
    // sign, which it would wrap to a huge number.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    // `value` is already overwritten when the range test fails; callers use it only after true.
    return value >= 1 && value <= max;
}

// Options come first, each with a value, then the two folders. An option after a folder counts as
// a surplus argument and ends in the usage text.
int Delta(const std::vector<std::string>& args)
{
    DeltaMaker::Options options;
    std::size_t at = 0;
    // For "--level 19 old new", `at` goes from 0 to 2 and leaves the two folders. An option given
    // twice keeps its last value.
    for (; at < args.size() && args[at].compare(0, 2, "--") == 0; at += 2)
    {
        const std::string& option = args[at];
        unsigned long long value = 0;
        // An option at the very end gets an empty value, which ParseCount refuses. So `at` never
        // passes the end, and the subtraction after the loop cannot wrap round.
        const std::string given = at + 1 < args.size() ? args[at + 1] : std::string();
        // A bad number fails the condition just as an unknown option does, so both reach the one
        // message below.
        if (option == "--min-size" && ParseCount(given, DeltaMaker::kMaxSize, value))
            options.minSize = value;
        else if (option == "--level" && ParseCount(given, 19, value))
            options.level = static_cast<int>(value);
        else
        {
            std::cerr << "launcher-sign: " << option << " " << given
                      << ": expected --min-size BYTES (1 or more) or --level N (1 to 19)" << std::endl;
            return 2;
        }
    }
    if (args.size() - at != 2)
        return Usage();
    return DeltaMaker(args[at], args[at + 1], options).Run();
}

// Reads its arguments as Delta does, except that --allow-lower stands alone; hence the loop steps
// by one and an option with a value takes a second step itself.
int Sign(const std::vector<std::string>& args)
{
    ReleaseSigner::SignOptions options;
    std::size_t at = 0;
    for (; at < args.size() && args[at].compare(0, 2, "--") == 0; ++at)
    {
        const std::string& option = args[at];
        if (option == "--allow-lower")
        {
            options.allowLower = true;
            continue;
        }
        unsigned long long value = 0;
        const std::string given = at + 1 < args.size() ? args[at + 1] : std::string();
        // The limit is 2^63 - 1, the largest signed 64-bit number; it has 19 digits, just what
        // ParseCount lets through.
        if (option == "--release" && ParseCount(given, 9223372036854775807ULL, value))
            options.release = value;
        else if (option == "--valid-days" && ParseCount(given, 36500, value))
            options.validDays = static_cast<int>(value);
        else
        {
            std::cerr << "launcher-sign: " << option << " " << given
                      << ": expected --release N (1 or more), --valid-days N (1 to 36500) or --allow-lower"
                      << std::endl;
            return 2;
        }
        // Steps over the value; otherwise the 7 of "--release 7" would end the loop and be taken
        // for the key file.
        ++at;
    }
    if (args.size() - at != 2)
        return Usage();
    return ReleaseSigner::Sign(args[at], args[at + 1], options);
}
} // namespace

// Picks the command by its word together with the number of arguments, so a known command with too
// many or too few falls through to Usage at the end. Sign and Delta count their own, since their
// options vary. The exit status is whatever the chosen command returns.
int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return Usage();
    const std::string command = args[0];
    // From here on, args[0] is the first argument after the command.
    args.erase(args.begin());
    if ((command == "--help" || command == "-h") && args.empty())
    {
        // Help that was asked for is a result: standard output and status 0, unlike Usage.
        std::cout << kUsage << kHelp;
        return 0;
    }
    if (command == "--version" && args.empty())
    {
        std::cout << "launcher-sign " << LAUNCHER_VERSION << std::endl;
        return 0;
    }
    if (command == "keygen" && args.size() == 1)
        return ReleaseSigner::Keygen(args[0], std::string());
    // The public key file comes first on the command line but second in the call.
    if (command == "keygen" && args.size() == 3 && args[0] == "--public")
        return ReleaseSigner::Keygen(args[2], args[1]);
    if (command == "pubkey" && args.size() == 1)
        return ReleaseSigner::PrintPublicKey(args[0]);
    if (command == "verify" && args.size() == 2)
        return ReleaseSigner::Verify(args[0], args[1]);
    if (command == "sign")
        return Sign(args);
    if (command == "delta")
        return Delta(args);
    // The test for "--" keeps "seed --public KEY", with its folders forgotten, from being run as a
    // seed from a folder named "--public".
    if (command == "seed" && args.size() == 2 && args[0].compare(0, 2, "--") != 0)
        return DataSeed(args[0], args[1]).Run(std::string());
    if (command == "seed" && args.size() == 4 && args[0] == "--public")
        return DataSeed(args[2], args[3]).Run(args[1]);
    return Usage();
}
