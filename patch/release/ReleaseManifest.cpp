/*
 * Turns a signed release manifest, a line-based text, into a ReleaseManifest and back, and
 * supplies the hashing, key and date helpers for both directions. Read checks size, header, key
 * line, signature line and trust in the key, then the signature itself, and only after that parses
 * release, expiry and entries. Write goes the other way: it checks the entries, lays out the text
 * through SignedPart, signs it and appends the signature line. Both require entries in strictly
 * ascending path order, which Find relies on for its binary search. The functions that call
 * libsodium run Ready first, and the code keeps no state of its own between calls.
 */
#include "patch/release/ReleaseManifest.h"

#include "patch/filelist/ServerPath.h"
#include "platform/Platform.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

const char* const ReleaseManifest::kFileName = "release.manifest";
const char* const ReleaseManifest::kRoot = ".";

namespace
{
// Read compares the whole line, number included, so a text with another number there is refused as
// malformed.
const char* const kHeader = "launcher-release 1";
const std::size_t kChecksumDigits = 40;

void Ready()
{
    // sodium_init returns 1 when the library is already initialised, so calling this before each
    // use is cheap and only a negative result is a failure.
    if (sodium_init() < 0)
        throw std::runtime_error("the cryptography library cannot be initialised");
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal
    // instead of throwing.
    return text.substr(0, prefix.size()) == prefix;
}

// The lines of a text, each ending in LF; a last line without one is cut.
class Lines
{
public:
    explicit Lines(std::string_view text) : m_text(text) {}
    bool Next(std::string_view& line)
    {
        // On failure neither `line` nor the position changes. The lines handed out are views into
        // the caller's text, valid only as long as that text is.
        const std::size_t end = m_text.find('\n', m_at);
        if (end == std::string_view::npos)
            return false;
        line = m_text.substr(m_at, end - m_at);
        m_at = end + 1;
        return true;
    }
    // The offset of the first unread byte. Read compares it with the size of the signed part to
    // tell whether a line still belongs to it.
    std::size_t At() const { return m_at; }
    bool AtEnd() const { return m_at == m_text.size(); }

private:
    std::string_view m_text;
    std::size_t m_at = 0;
};

// A decimal number without sign or leading zero.
bool ParseNumber(std::string_view text, std::uint64_t& value)
{
    // Nineteen digits at most: the largest such number, 9999999999999999999, still fits 64 bits,
    // so the loop below cannot overflow. "0" passes, "07" does not.
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0'))
        return false;
    value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

bool IsLowerHex(std::string_view text, std::size_t digits)
{
    return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool ParseHex(std::string_view text, unsigned char* bytes, std::size_t size)
{
    if (!IsLowerHex(text, size * 2))
        return false;
    // IsLowerHex has already limited the characters, so one comparison tells digit from letter.
    // "a7" becomes 10 << 4 | 7, which is 167.
    const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
    return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // The year is counted from March, which puts the leap day at its very end; January and
    // February belong to the year before. For 2000-03-01, era is 5 and yoe, doy and doe are 0,
    // giving 5 * 146097 - 719468 = 11017 days.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool ParseTime(std::string_view text, std::int64_t& seconds)
{
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return false;
    // The digit check comes first because stoull would accept blanks and a sign, and throws when
    // it finds no number. The comma expression assigns the value and yields true.
    const auto field = [&](std::size_t at, std::size_t digits, std::uint64_t& value) {
        return text.substr(at, digits).find_first_not_of("0123456789") == std::string_view::npos &&
               (value = std::stoull(std::string(text.substr(at, digits))), true);
    };
    std::uint64_t year, month, day, hour, minute, second;
    if (!field(0, 4, year) || !field(5, 2, month) || !field(8, 2, day) || !field(11, 2, hour) ||
        !field(14, 2, minute) || !field(17, 2, second))
        return false;
    static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month's range is tested before it indexes kDays; the order of these conditions matters.
    // The table allows 29 days in February, so the leap year test stands apart.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
        (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
        return false;
    seconds = DaysFromCivil(static_cast<std::int64_t>(year), static_cast<unsigned>(month),
                            static_cast<unsigned>(day)) * 86400 +
              static_cast<std::int64_t>(hour * 3600 + minute * 60 + second);
    // The first second of 1970 would give 0, which means "never" as an expiry, so it is refused.
    return seconds > 0;
}

template <std::size_t N>
bool DecodeBase64(std::string_view text, std::array<unsigned char, N>& bytes)
{
    Ready();
    std::size_t length = 0;
    const char* end = nullptr;
    // A text that decodes to more than N bytes makes the call fail, and a shorter one is caught by
    // `length`. Because `end` is passed, libsodium reports where it stopped instead of failing on
    // leftover text, so that has to be checked here.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != N || end != text.data() + text.size())
        return false;
    // One spelling for each key.
    return ReleaseManifest::Encode(bytes.data(), bytes.size()) == text;
}

// One "dir" or "file" line, without its keyword.
bool ParseEntry(std::string_view line, ReleaseManifest::Entry& entry)
{
    // Cuts the next field and its blank off the front of `line`. Two blanks in a row give an empty
    // field, which the check on each field refuses.
    const auto take = [&line](std::string_view& field) {
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos)
            return false;
        field = line.substr(0, blank);
        line.remove_prefix(blank + 1);
        return true;
    };
    std::string_view checksum;
    if (!take(checksum) || !IsLowerHex(checksum, kChecksumDigits))
        return false;
    entry.checksum = std::string(checksum);
    if (!entry.directory)
    {
        std::string_view sha256, size, executable;
        if (!take(sha256) || !ParseHex(sha256, entry.sha256.data(), entry.sha256.size()) || !take(size) ||
            !ParseNumber(size, entry.size) || !take(executable) || (executable != "0" && executable != "1"))
            return false;
        entry.executable = executable == "1";
    }
    // The path is whatever remains after the fixed fields, so it may contain blanks itself. That
    // is why it stands last on the line.
    entry.path = std::string(line);
    return ReleaseManifest::IsListable(entry.path);
}

std::string FormatEntry(const ReleaseManifest::Entry& entry)
{
    if (entry.directory)
        return "dir " + entry.checksum + " " + entry.path + "\n";
    return "file " + entry.checksum + " " + ReleaseManifest::Hex(entry.sha256.data(), entry.sha256.size()) + " " +
           std::to_string(entry.size) + " " + (entry.executable ? "1" : "0") + " " + entry.path + "\n";
}

// The text the signature covers.
std::string SignedPart(const ReleaseManifest& manifest)
{
    // The order of lines here is the order Read expects. Read verifies the bytes it received and
    // does not rebuild this text, so a change of layout must be made in both places.
    std::string text = std::string(kHeader) + "\n";
    text += "key " + ReleaseManifest::Encode(manifest.key.data(), manifest.key.size()) + "\n";
    text += "release " + std::to_string(manifest.release) + "\n";
    text += "expires " + (manifest.expires == 0 ? std::string("never") : ReleaseManifest::FormatTime(manifest.expires)) +
            "\n";
    for (const ReleaseManifest::Entry& entry : manifest.entries)
        text += FormatEntry(entry);
    text += "end " + std::to_string(manifest.entries.size()) + "\n";
    return text;
}

// The entries' own rules, beyond each line's form.
bool CheckEntries(const std::vector<ReleaseManifest::Entry>& entries, std::string& problem)
{
    for (std::size_t i = 0; i < entries.size(); ++i)
    {
        if (!ReleaseManifest::IsListable(entries[i].path) || !IsLowerHex(entries[i].checksum, kChecksumDigits))
        {
            problem = "the entry of `" + entries[i].path + "' is not one a manifest may hold";
            return false;
        }
        // Strictly less, so a duplicate fails as well as a wrong order. The comparison is by
        // bytes: "a.txt" comes before "a/b", since '.' is 0x2e and '/' is 0x2f.
        if (i > 0 && !(entries[i - 1].path < entries[i].path))
        {
            problem = "`" + entries[i].path + "' is out of order or listed twice";
            return false;
        }
    }
    return true;
}

ReleaseManifest::Verdict Malformed(std::string& problem, const std::string& why)
{
    problem = "the release manifest is damaged: " + why;
    return ReleaseManifest::Verdict::Malformed;
}
} // namespace

// `manifest` is assigned only for Valid and Expired, and stays as it was for the other verdicts.
// `problem` is not touched when the verdict is Valid.
ReleaseManifest::Verdict ReleaseManifest::Read(std::string_view text, const std::vector<PublicKey>& keys,
                                               std::int64_t now, ReleaseManifest& manifest, std::string& problem)
{
    if (text.size() > kMaxSize)
        return Malformed(problem, "it is larger than any manifest");
    ReleaseManifest read;
    Lines lines(text);
    std::string_view line;
    if (!lines.Next(line) || line != kHeader)
        return Malformed(problem, "it does not start as a manifest");
    if (!lines.Next(line) || !StartsWith(line, "key ") || !DecodeBase64(line.substr(4), read.key))
        return Malformed(problem, "no key line");

    // The key and the signature before anything else is read: a text
    // nobody trusted signed costs no more than its hash.
    if (text.empty() || text.back() != '\n')
        return Malformed(problem, "it is cut short");
    // Starts the search before the final LF, to find the one that ends the line before the last.
    // In "A\nB\nS\n", 6 bytes long, it is found at 3, so the signed part is 4 bytes and the
    // signature line is "S". Two lines have been read by now, so the subtraction cannot wrap.
    const std::size_t lastLine = text.rfind('\n', text.size() - 2);
    const std::size_t signedSize = lastLine == std::string_view::npos ? 0 : lastLine + 1;
    const std::string_view signatureLine = text.substr(signedSize, text.size() - 1 - signedSize);
    std::array<unsigned char, crypto_sign_BYTES> signature;
    // If the signed part ended before the read position, the key line itself would be the last
    // line. This check keeps header and key inside what the signature covers.
    if (signedSize < lines.At() || !StartsWith(signatureLine, "signature ") ||
        !DecodeBase64(signatureLine.substr(10), signature))
        return Malformed(problem, "no signature line");
    // The key in the text only says which key to check against; trust comes from the caller's
    // list. With an empty list no manifest gets past this point.
    if (std::find(keys.begin(), keys.end(), read.key) == keys.end())
    {
        problem = "the release is signed with a key that is not among the keys this launcher trusts";
        return Verdict::UnknownKey;
    }
    Ready();
    if (crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(text.data()), signedSize,
                                    read.key.data()) != 0)
    {
        problem = "the release manifest's signature does not match its content";
        return Verdict::BadSignature;
    }

    if (!lines.Next(line) || !StartsWith(line, "release ") || !ParseNumber(line.substr(8), read.release) ||
        read.release == 0)
        return Malformed(problem, "no release number");
    if (!lines.Next(line) || !StartsWith(line, "expires ") ||
        (line.substr(8) != "never" && !ParseTime(line.substr(8), read.expires)))
        return Malformed(problem, "no expiry line");
    for (;;)
    {
        // Stops at the end of the signed part, so the signature line is never taken for an entry
        // or for the end line.
        if (lines.At() >= signedSize || !lines.Next(line))
            return Malformed(problem, "it is cut short");
        Entry entry;
        if (StartsWith(line, "dir "))
            entry.directory = true;
        else if (!StartsWith(line, "file "))
            break;
        line.remove_prefix(entry.directory ? 4 : 5);
        if (!ParseEntry(line, entry))
            return Malformed(problem, "line " + std::to_string(read.entries.size() + 5) + " is not an entry");
        if (!read.entries.empty() && !(read.entries.back().path < entry.path))
            return Malformed(problem, "`" + entry.path + "' is out of order or listed twice");
        read.entries.push_back(std::move(entry));
    }
    std::uint64_t count = 0;
    // `line` still holds the line that ended the loop, the first that is neither "dir" nor "file".
    if (!StartsWith(line, "end ") || !ParseNumber(line.substr(4), count) || count != read.entries.size())
        return Malformed(problem, "the list of files does not end as it should");
    if (lines.At() != signedSize)
        return Malformed(problem, "something stands between the list and the signature");

    // The manifest already counts as expired in the very second it names. Its content is still
    // handed over, so a caller must look at the verdict and not at whether `manifest` was filled.
    if (read.expires != 0 && now >= read.expires)
    {
        problem = "the release manifest expired on " + FormatTime(read.expires);
        manifest = std::move(read);
        return Verdict::Expired;
    }
    manifest = std::move(read);
    return Verdict::Valid;
}

bool ReleaseManifest::Write(const SecretKey& secret, std::string& text, std::string& problem)
{
    if (release == 0)
    {
        problem = "the release number must be 1 or more";
        return false;
    }
    if (!CheckEntries(entries, problem))
        return false;
    // The key is part of the signed text, so it must be set before SignedPart runs. This changes
    // the object itself; `text` is written only once the checks above have passed.
    key = PublicKeyOf(secret);
    text = SignedPart(*this);
    std::array<unsigned char, crypto_sign_BYTES> signature;
    Ready();
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         secret.data());
    text += "signature " + Encode(signature.data(), signature.size()) + "\n";
    return true;
}

void ReleaseManifest::MakeKeys(PublicKey& publicKey, SecretKey& secretKey)
{
    Ready();
    crypto_sign_keypair(publicKey.data(), secretKey.data());
}

ReleaseManifest::PublicKey ReleaseManifest::PublicKeyOf(const SecretKey& secretKey)
{
    // From the seed: the key's second half is only a copy of it.
    PublicKey key;
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed;
    SecretKey derived;
    Ready();
    crypto_sign_ed25519_sk_to_seed(seed.data(), secretKey.data());
    crypto_sign_seed_keypair(key.data(), derived.data(), seed.data());
    // sodium_memzero is used because a compiler may drop an ordinary clearing of buffers that are
    // not read again.
    sodium_memzero(seed.data(), seed.size());
    sodium_memzero(derived.data(), derived.size());
    return key;
}

std::string ReleaseManifest::Encode(const unsigned char* bytes, std::size_t size)
{
    Ready();
    // The macro's length counts the terminating NUL: 32 bytes need 44 characters and the NUL, 45
    // in all.
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&text[0], text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1); // the terminating NUL
    return text;
}

bool ReleaseManifest::DecodePublicKey(std::string_view text, PublicKey& key)
{
    return DecodeBase64(text, key);
}

// Refuses a key whose two halves do not belong together. `key` may already be overwritten when
// this returns false.
bool ReleaseManifest::DecodeSecretKey(std::string_view text, SecretKey& key)
{
    // The second half of a secret key is its public key.
    return DecodeBase64(text, key) &&
           std::equal(key.begin() + 32, key.end(), PublicKeyOf(key).begin());
}

ReleaseManifest::Sha256 ReleaseManifest::Sha256Of(std::string_view bytes)
{
    Sha256 digest;
    Ready();
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return digest;
}

bool ReleaseManifest::Sha256OfFile(const std::string& path, Sha256& digest)
{
    std::uint64_t size = 0;
    return Sha256OfFile(path, digest, size);
}

bool ReleaseManifest::Sha256OfFile(const std::string& path, Sha256& digest, std::uint64_t& size)
{
    Ready();
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    size = 0;
    // Hashes the file piece by piece as it is read, and counts the same bytes, so digest and size
    // describe one and the same reading. On failure `digest` is left alone, but `size` may hold a
    // partial count.
    if (!platform::ReadRegularFile(path, [&state, &size](const unsigned char* bytes, std::size_t count) {
            crypto_hash_sha256_update(&state, bytes, static_cast<unsigned long long>(count));
            size += count;
        }))
        return false;
    crypto_hash_sha256_final(&state, digest.data());
    return true;
}

std::string ReleaseManifest::Hex(const unsigned char* bytes, std::size_t size)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i)
    {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xf];
    }
    return text;
}

std::string ReleaseManifest::FormatTime(std::int64_t seconds)
{
    // The inverse of DaysFromCivil.
    const std::int64_t days = seconds / 86400;
    const std::int64_t rest = seconds % 86400;
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. On the last day of an era, 146096, this is
    // (146096 - 100 + 4 - 1) / 365 = 399, where a plain division would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, so day 306 of such a year gives 10, which the lines below turn
    // into January and the following calendar year.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(year), month,
                  day, static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return text;
}

bool ReleaseManifest::IsListable(const std::string& path)
{
    // One spelling for each path: no empty or "." component.
    const std::string framed = "/" + path + "/";
    // The added slashes let one search cover both ends: "a/" becomes "/a//", the empty path "//",
    // and "." becomes "/./". So kRoot is not a path an entry can have.
    if (framed.find("//") != std::string::npos || framed.find("/./") != std::string::npos)
        return false;
    return ServerPath::IsSafe(path) && path != kFileName &&
           std::none_of(path.begin(), path.end(), [](char c) {
               // An LF in a path would start a new line in the manifest. The cast matters where
               // char is signed: without it the bytes of UTF-8 characters would be negative and be
               // refused.
               return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
           });
}

const ReleaseManifest::Entry* ReleaseManifest::Find(const std::string& path) const
{
    // Correct only while the entries are sorted as Read and Write demand. The pointer returned
    // leads into `entries` and is no longer valid once that vector reallocates; an unlisted path
    // gives null.
    const auto found = std::lower_bound(entries.begin(), entries.end(), path,
                                        [](const Entry& entry, const std::string& p) { return entry.path < p; });
    return found != entries.end() && found->path == path ? &*found : nullptr;
}
