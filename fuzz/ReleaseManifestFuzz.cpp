// libFuzzer target for the release manifest's reader: the input is the
// content of a manifest. Besides running clean under the sanitizers, the
// form is judged before any key (a text malformed for one set of keys is
// malformed for every set), and a text read as valid holds only what the
// launcher may act on. The seeds are signed with the key below, so the
// fuzzer starts from texts that pass the signature check.
#include "patch/release/ReleaseManifest.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

const char* const kSeedKey = "5kqEecttjxH+31W4SeDCnXuNsIsebhu2xObLpIyx6VY=";
// A day before the seeds' expiry date, whatever the machine's clock says.
const std::int64_t kNow = 1800000000;

// On stdout, as scripts/fuzz.sh closes the target's stderr.
void Fail(const char* what)
{
    std::printf("manifest_fuzz: %s\n", what);
    std::fflush(stdout);
    std::abort();
}

ReleaseManifest::Verdict ReadWith(std::string_view text, const std::vector<ReleaseManifest::PublicKey>& keys,
                                  ReleaseManifest& manifest)
{
    std::string problem;
    const ReleaseManifest::Verdict verdict = ReleaseManifest::Read(text, keys, kNow, manifest, problem);
    if (problem.empty() != (verdict == ReleaseManifest::Verdict::Valid))
        Fail("a refusal without a reason, or a reason without one");
    return verdict;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const ReleaseManifest::PublicKey key = [] {
        ReleaseManifest::PublicKey decoded;
        if (!ReleaseManifest::DecodePublicKey(kSeedKey, decoded))
            Fail("the seed key does not decode");
        return decoded;
    }();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ReleaseManifest manifest;
    const ReleaseManifest::Verdict verdict = ReadWith(text, {key}, manifest);
    ReleaseManifest ignored;
    if ((verdict == ReleaseManifest::Verdict::Malformed) !=
        (ReadWith(text, {}, ignored) == ReleaseManifest::Verdict::Malformed))
        Fail("the form was judged differently with other keys");
    if (verdict != ReleaseManifest::Verdict::Valid)
        return 0;
    if (manifest.release == 0 || manifest.key != key)
        Fail("a valid manifest without a release or with another key");
    for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
        if (!ReleaseManifest::IsListable(manifest.entries[i].path))
            Fail("a valid manifest lists a path the launcher may not write");
        if (i > 0 && !(manifest.entries[i - 1].path < manifest.entries[i].path))
            Fail("a valid manifest lists paths out of order");
    }
    if (ReadWith(text.substr(0, size - 1), {key}, ignored) == ReleaseManifest::Verdict::Valid)
        Fail("a cut manifest reads as valid");
    return 0;
}
