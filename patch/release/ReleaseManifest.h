// The publisher's signed list of one release, published beside its files as
// one more file. Text, one record a line, each line ending in LF:
//
//   launcher-release 1
//   key <public key: base64 of 32 bytes>
//   release <number, 1 or more, no leading zero>
//   expires <never | YYYY-MM-DDTHH:MM:SSZ>
//   dir <library checksum> <path>
//   file <library checksum> <sha-256> <size> <0|1 executable> <path>
//   ...
//   end <number of dir and file lines>
//   signature <base64 of the Ed25519 signature>
//
// The signature covers every byte before the "signature" line. Checksums
// are lower-case hex (the library's: 40 digits, SHA-1 of the path followed
// by the content, as icepatch2calc publishes it; SHA-256: 64 digits of the
// content alone). Paths stay inside the data directory, hold no control
// character, and come in strictly ascending byte order, each once; the path
// is the rest of its line, so it may hold blanks. Anything else - another
// field, a blank too many, CR, a byte after the signature line - is refused:
// the text has exactly one reading.
//
// No state shared between objects; any thread.
#ifndef LAUNCHER_PATCH_RELEASEMANIFEST_H
#define LAUNCHER_PATCH_RELEASEMANIFEST_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class ReleaseManifest
{
public:
    // Its name among the published files, at the top of the data directory.
    static const char* const kFileName;
    // How icepatch2calc lists the published folder itself; not listed here.
    static const char* const kRoot;
    // A manifest of 100,000 files is about 20 MB.
    static constexpr std::size_t kMaxSize = 64 * 1024 * 1024;

    using PublicKey = std::array<unsigned char, 32>;
    using SecretKey = std::array<unsigned char, 64>;
    using Sha256 = std::array<unsigned char, 32>;

    struct Entry
    {
        std::string path;
        bool directory = false;
        std::string checksum; // the library's, 40 hex digits
        Sha256 sha256{};      // files only
        std::uint64_t size = 0;
        bool executable = false;
    };

    enum class Verdict
    {
        Valid,
        Malformed,    // not a manifest of this form (cut, padded, damaged)
        UnknownKey,   // signed with a key not among those given
        BadSignature, // the signature does not match the text
        Expired       // past its expiry date
    };

    // Parses and checks `text` against `keys` at `now` (seconds since
    // 1970 UTC). Anything but Valid says why in `problem`; `manifest` is
    // filled in only when Valid, or Expired (a release as it was signed,
    // only past its date).
    static Verdict Read(std::string_view text, const std::vector<PublicKey>& keys, std::int64_t now,
                        ReleaseManifest& manifest, std::string& problem);

    // The signed text, with `secret`'s public key as `key`. The entries must
    // be as Read requires (sorted, paths allowed); false, with the reason,
    // when they are not.
    bool Write(const SecretKey& secret, std::string& text, std::string& problem);

    // A new key pair.
    static void MakeKeys(PublicKey& publicKey, SecretKey& secretKey);
    static PublicKey PublicKeyOf(const SecretKey& secretKey);

    // Keys as text (base64, no blanks); false when `text` is not exactly one.
    static std::string Encode(const unsigned char* bytes, std::size_t size);
    static bool DecodePublicKey(std::string_view text, PublicKey& key);
    static bool DecodeSecretKey(std::string_view text, SecretKey& key);

    static Sha256 Sha256Of(std::string_view bytes);
    // Of a regular file's content (a link is not followed); false when it
    // cannot be read.
    static bool Sha256OfFile(const std::string& path, Sha256& digest);
    // The same, with the content's size.
    static bool Sha256OfFile(const std::string& path, Sha256& digest, std::uint64_t& size);
    static std::string Hex(const unsigned char* bytes, std::size_t size);

    // "YYYY-MM-DDTHH:MM:SSZ" for seconds since 1970 UTC.
    static std::string FormatTime(std::int64_t seconds);

    // Whether `path` may be listed: inside the data directory, no control
    // character, not the manifest itself.
    static bool IsListable(const std::string& path);

    PublicKey key{};
    std::uint64_t release = 0;
    std::int64_t expires = 0; // seconds since 1970 UTC; 0: never
    std::vector<Entry> entries;

    // The entry of `path`, or nullptr.
    const Entry* Find(const std::string& path) const;
};

#endif
