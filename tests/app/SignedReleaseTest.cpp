// Signed releases as a player meets them, with the real launcher against a
// real icepatch2server and releases signed by the real launcher-sign. With
// the publisher's keys in start.xml, only a release one of them signed, as
// it was signed, not older than one installed and not stale, is asked about
// and installed; anything else: no question, none of its files on the disk,
// no script, the application running on, exit 0, one line on stderr naming
// the cause. Without keys, updates go on as before.
#include "LauncherFixture.h"
#include "patch/release/ReleaseManifest.h"
#include "patch/filelist/OwnFiles.h"
#include "patch/release/ReleaseRecord.h"
#include "support/PatchServer.h"

#include <Ice/Ice.h>
#include <IcePatch2/FileServer.h>
#include <bzlib.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace
{
using Files = std::map<std::string, std::string>;

// A key pair made by launcher-sign keygen, in a folder of its own.
struct PublisherKey
{
    TempDir folder;
    std::string publicKey;

    // Fails by exception, since a gtest ASSERT cannot be used in a constructor. The key folder
    // lives as long as this object, so the secret key file is there for every later Sign with it.
    PublisherKey()
    {
        const std::string out = folder / "public.txt";
        const std::string command =
            std::string(LAUNCHER_SIGN_BINARY) + " keygen " + SecretFile() + " > " + out;
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("launcher-sign keygen failed");
        publicKey = ReadFile(out);
        // Drops the trailing newlines of the redirected output, so the key fits between the tags
        // of start.xml. Output of nothing but newlines gives npos + 1 = 0 and leaves an empty key.
        publicKey.erase(publicKey.find_last_not_of('\n') + 1);
    }
    std::string SecretFile() const { return folder / "secret.key"; }
    // The binary form, for cases that call ReleaseManifest directly. A key that does not decode
    // marks the test as failed, yet the function still returns.
    ReleaseManifest::PublicKey Decoded() const
    {
        ReleaseManifest::PublicKey key;
        EXPECT_TRUE(ReleaseManifest::DecodePublicKey(publicKey, key));
        return key;
    }
};

// The published folder's release as launcher-sign signs it.
void Sign(const PatchServer& server, const PublisherKey& key, int release, const std::string& options = "")
{
    // Signs the folder as it stands at this moment, so the order of calls matters: Publish first,
    // then Sign. Whatever a case adds or changes afterwards is not covered by the signature, and
    // most refusal cases are built on that. Only standard output is discarded; the tool's errors
    // still show in the test log.
    const std::string command = std::string(LAUNCHER_SIGN_BINARY) + " sign --release " + std::to_string(release) +
                                " " + options + " " + key.SecretFile() + " " + server.Directory() + " > /dev/null";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("launcher-sign sign failed");
}

void Publish(const PatchServer& server, const Files& files)
{
    for (const auto& [path, content] : files)
        server.Add(path, content);
}

std::string ManifestOf(const PatchServer& server)
{
    // Read from the published folder on each call, so a case sees the manifest with its own
    // earlier edits.
    return ReadFile(server.Directory() + "/" + ReleaseManifest::kFileName);
}
void SetManifest(const PatchServer& server, const std::string& text)
{
    // Replaces the manifest through the same Add as any published file, without signing again.
    server.Add(ReleaseManifest::kFileName, text);
}

// The library's checksum of a published file, as icepatch2calc lists it.
std::string ListedChecksum(const PatchServer& server, const std::string& path)
{
    // Works on the files now in the folder, so a changed file has to be added before its checksum
    // is asked for.
    const std::string calc = "icepatch2calc " + server.Directory();
    if (std::system(calc.c_str()) != 0)
        throw std::runtime_error("icepatch2calc failed");
    std::istringstream summary(ReadFile(server.Directory() + "/IcePatch2.sum"));
    // Matching the path together with its tab at the start of the line keeps a longer path with
    // the same beginning from being taken. For up.bat the checksum starts at offset 6 + 1 = 7 and
    // is 40 hex digits long.
    for (std::string line; std::getline(summary, line);)
        if (line.rfind(path + "\t", 0) == 0)
            return line.substr(path.size() + 1, 40);
    // An unlisted path gives an empty string, not an error.
    return std::string();
}

// Both releases hold the same paths with different contents, and each script appends its own name
// to scripts.log. The log therefore tells which release's script ran, how often and in what order.
const Files kRelease1 = {{"up.bat", "#!/bin/sh\necho r1 >> scripts.log\n"}, {"data/level.dat", "level of r1"}};
const Files kRelease2 = {{"up.bat", "#!/bin/sh\necho r2 >> scripts.log\n"}, {"data/level.dat", "level of r2"}};

struct Keys
{
    // start.xml names this key whenever it names one at all; the other joins it only in cases with
    // two keys.
    PublisherKey trusted;
    PublisherKey other;
};

struct SignedCase
{
    // Becomes the end of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    // Lays out and signs what the server publishes; a release installed
    // before, if any, goes on `earlier` (started only when laid out).
    std::function<void(PatchServer& server, PatchServer& earlier, const Keys& keys)> publish;
    int keys;        // start.xml names no key (0), the trusted key (1), or it and the other (2)
    bool installs;   // asked, and kRelease2's files and script arrive
    const char* cause; // on the one stderr line when refused
};

// Release 2, signed by the trusted key and past its date: launcher-sign
// dates only forward, so it is signed again here, a minute past.
void PublishStale(PatchServer& server, const Keys& keys)
{
    Publish(server, kRelease2);
    Sign(server, keys.trusted, 2);
    ReleaseManifest manifest;
    std::string problem;
    ASSERT_EQ(ReleaseManifest::Read(ManifestOf(server), {keys.trusted.Decoded()}, 0, manifest, problem),
              ReleaseManifest::Verdict::Valid);
    manifest.expires = static_cast<std::int64_t>(std::time(nullptr)) - 60;
    ReleaseManifest::SecretKey secret;
    std::string secretText = ReadFile(keys.trusted.SecretFile());
    secretText.pop_back();
    ASSERT_TRUE(ReleaseManifest::DecodeSecretKey(secretText, secret));
    std::string text;
    ASSERT_TRUE(manifest.Write(secret, text, problem));
    SetManifest(server, text);
}

// start.xml in `work` naming `server`, the keys and the sample application.
void WriteSignedStartXml(const TempDir& work, const std::string& server, const std::vector<std::string>& keys)
{
    // An empty key list writes no publickey element at all, which is how a case runs the launcher
    // without signature checks. Values go in as they are, without XML escaping.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<start>\n  <server>" + server + "</server>\n";
    for (const std::string& key : keys)
        xml += "  <publickey>" + key + "</publickey>\n";
    xml += "  <start_prog>" + std::string(SAMPLE_APP_BINARY) + "</start_prog>\n</start>\n";
    work.Write("start.xml", xml);
}

class SignedReleaseTest : public LauncherTest, public ::testing::WithParamInterface<SignedCase>
{
protected:
    void WriteStartXml(const std::string& server, const std::vector<std::string>& keys)
    {
        WriteSignedStartXml(m_work, server, keys);
    }

    // The test takes an empty result to mean that the file is not installed.
    std::string DataFile(const std::string& path) const { return ReadFile(m_work / ("update/" + path)); }

    // The fixture is built anew for each test, so every row gets two fresh key pairs.
    Keys m_keys;
};

// Each row runs in up to three steps: lay out the servers, install an earlier release if the row
// started one, then run the launcher against the server under test. What was on the disk before
// the last step is what a refusal must leave behind.
TEST_P(SignedReleaseTest, OnlyWhatThePublisherSigned)
{
    const SignedCase& c = GetParam();
    PatchServer server;
    PatchServer earlier;
    c.publish(server, earlier, m_keys);
    std::vector<std::string> keys = {m_keys.trusted.publicKey, m_keys.other.publicKey};
    // Cuts the list from the end: 0 leaves no key, 1 only the trusted one, 2 both. The trusted key
    // must stay first for this to hold.
    keys.resize(static_cast<std::size_t>(c.keys));

    std::vector<std::string> scriptsBefore;
    // A row asks for a first installation simply by starting this server in its publish function.
    if (earlier.Running())
    {
        WriteStartXml(earlier.Address(), keys);
        const LauncherResult first = RunLauncher(m_work.Path(), Options({Yes()}));
        ASSERT_EQ(first.exitStatus, 0) << first.stderrText;
        ASSERT_EQ(first.stderrText, "");
        scriptsBefore = ScriptRuns(1);
        ASSERT_EQ(scriptsBefore.size(), 1u);
        // The work folder stays, so the second run meets the files and the release record of the
        // first, while start.xml is rewritten to name the other server.
        earlier.Kill();
    }
    // Taken after the optional first installation; without one, both strings are empty.
    const std::string levelBefore = DataFile("data/level.dat");
    const std::string recordBefore = ReadFile(m_work / (std::string("update/") + OwnFiles::kReleaseRecord));

    server.Start();
    WriteStartXml(server.Address(), keys);
    // A refusal gets no prepared answers, so a question asked all the same turns up among the
    // unexpected windows.
    const LauncherResult result = RunLauncher(m_work.Path(), Options(c.installs ? std::vector<BoxAnswer>{Yes()}
                                                                               : std::vector<BoxAnswer>{}));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(result.unexpectedWindows.empty()) << "asked about an update it should refuse";

    if (c.installs)
    {
        EXPECT_EQ(result.boxesAnswered, std::vector<std::string>{"Update"});
        EXPECT_EQ(result.stderrText, "");
        EXPECT_EQ(DataFile("data/level.dat"), kRelease2.at("data/level.dat"));
        EXPECT_EQ(DataFile("up.bat"), kRelease2.at("up.bat"));
        // Kept for the next start's check against an older release.
        EXPECT_EQ(ReadFile(m_work / (std::string("update/") + OwnFiles::kReleaseRecord)).empty(), c.keys == 0);
        // The expected log is the earlier runs followed by r2, in that order.
        scriptsBefore.push_back("r2");
        EXPECT_EQ(ScriptRuns(scriptsBefore.size()), scriptsBefore);
        // The next start finds nothing new: the script ran once.
        const LauncherResult again = RunLauncher(m_work.Path(), Options());
        EXPECT_EQ(again.exitStatus, 0);
        EXPECT_EQ(again.stderrText, "");
        EXPECT_TRUE(again.boxesAnswered.empty());
        // Asks for one run more than expected, so that a second run of the script would show in
        // the comparison.
        EXPECT_EQ(ScriptRuns(scriptsBefore.size() + 1, 500), scriptsBefore);
        return;
    }
    EXPECT_TRUE(result.boxesAnswered.empty());
    EXPECT_FALSE(result.windowSeen);
    EXPECT_TRUE(ProcessAlive(LaunchedApp().pid)) << "the application did not keep running";
    // Exactly one newline means one line, and a finished one.
    EXPECT_EQ(std::count(result.stderrText.begin(), result.stderrText.end(), '\n'), 1) << result.stderrText;
    // rfind with position 0 can match only at the very start, so this checks the prefix; the cause
    // may stand anywhere in the line.
    EXPECT_EQ(result.stderrText.rfind("Update failed: not a release its publisher signed: ", 0), 0u)
        << result.stderrText;
    EXPECT_NE(result.stderrText.find(c.cause), std::string::npos) << result.stderrText;
    // Nothing of the refused release reached the disk, and no script ran.
    EXPECT_EQ(DataFile("data/level.dat"), levelBefore);
    EXPECT_EQ(ReadFile(m_work / (std::string("update/") + OwnFiles::kReleaseRecord)), recordBefore);
    // Both files must exist exactly when an earlier release was installed. After
    // older_release_after_newer they are still there from release 5; in the other refused rows
    // neither may appear.
    for (const std::string& path : {std::string("up.bat"), std::string(ReleaseManifest::kFileName)})
        EXPECT_EQ(FileExists(m_work / ("update/" + path)), !levelBefore.empty()) << path;
    EXPECT_EQ(ScriptRuns(scriptsBefore.size() + 1, 500), scriptsBefore);
}

const SignedCase kCases[] = {
    {"signed_and_intact",
     [](PatchServer& server, PatchServer&, const Keys& keys) {
         Publish(server, kRelease2);
         Sign(server, keys.trusted, 2);
     },
     1, true, ""},
    {"no_publickey_unchanged",
     [](PatchServer& server, PatchServer&, const Keys&) { Publish(server, kRelease2); }, 0, true, ""},
    {"another_key",
     [](PatchServer& server, PatchServer&, const Keys& keys) {
         Publish(server, kRelease2);
         Sign(server, keys.other, 2);
     },
     1, false, "not among the keys"},
    {"rotation_new_key_of_two",
     [](PatchServer& server, PatchServer&, const Keys& keys) {
         Publish(server, kRelease2);
         Sign(server, keys.other, 2);
     },
     2, true, ""},
    {"changed_after_signing_summary_recomputed",
     [](PatchServer& server, PatchServer&, const Keys& keys) {
         Publish(server, kRelease2);
         Sign(server, keys.trusted, 2);
         server.Add("data/level.dat", "changed after signing");
     },
     1, false, "the patch server's `data/level.dat' is not the one release 2 holds"},
    {"file_added_after_signing",
     [](PatchServer& server, PatchServer&, const Keys& keys) {
         Publish(server, kRelease2);
         Sign(server, keys.trusted, 2);
         server.Add("extra.dll", "added after signing");
     },
     1, false, "publishes `extra.dll'"},
    {"manifest_rewritten_for_a_changed_file",
     [](PatchServer& server, PatchServer&, const Keys& keys) {
         Publish(server, kRelease2);
         Sign(server, keys.trusted, 2);
         // The manifest's line of the script made to fit a new one; the
         // signature left as it was.
         const std::string evil = "#!/bin/sh\necho evil >> scripts.log\n";
         // The suffix includes the space before the path, so a name merely ending in up.bat does
         // not match. The newline getline removed is put back, so the whole line can be replaced.
         const std::string oldLine = [&] {
             std::istringstream in(ManifestOf(server));
             for (std::string line; std::getline(in, line);)
                 if (line.size() > 7 && line.compare(line.size() - 7, 7, " up.bat") == 0)
                     return line + "\n";
             return std::string();
         }();
         server.Add("up.bat", evil);
         const ReleaseManifest::Sha256 sha = ReleaseManifest::Sha256Of(evil);
         // Every value is computed from the new script, the size going from 33 to 35 bytes, so the
         // line agrees with the published file and the signature alone gives the change away.
         const std::string newLine = "file " + ListedChecksum(server, "up.bat") + " " +
                                     ReleaseManifest::Hex(sha.data(), sha.size()) + " " +
                                     std::to_string(evil.size()) + " 1 up.bat\n";
         std::string text = ManifestOf(server);
         text.replace(text.find(oldLine), oldLine.size(), newLine);
         SetManifest(server, text);
     },
     1, false, "signature does not match"},
    {"no_manifest",
     [](PatchServer& server, PatchServer&, const Keys&) { Publish(server, kRelease2); }, 1, false,
     "publishes no release.manifest"},
    {"manifest_cut",
     [](PatchServer& server, PatchServer&, const Keys& keys) {
         Publish(server, kRelease2);
         Sign(server, keys.trusted, 2);
         const std::string text = ManifestOf(server);
         SetManifest(server, text.substr(0, text.size() - 10));
     },
     1, false, "damaged"},
    {"manifest_padded",
     [](PatchServer& server, PatchServer&, const Keys& keys) {
         Publish(server, kRelease2);
         Sign(server, keys.trusted, 2);
         SetManifest(server, ManifestOf(server) + "\n");
     },
     1, false, "damaged"},
    {"manifest_byte_flipped",
     [](PatchServer& server, PatchServer&, const Keys& keys) {
         Publish(server, kRelease2);
         Sign(server, keys.trusted, 2);
         std::string text = ManifestOf(server);
         // "release " is 8 characters long, so this is the index of the digit. Swapping one digit
         // for another keeps the manifest well formed, and the refusal names the signature instead
         // of damage.
         const std::size_t at = text.find("release 2") + 8;
         text[at] = '3';
         SetManifest(server, text);
     },
     1, false, "signature does not match"},
    {"older_release_after_newer",
     [](PatchServer& server, PatchServer& earlier, const Keys& keys) {
         Publish(earlier, kRelease2);
         // The release number comes from this argument, not from the constant's name: kRelease2's
         // files are installed as release 5, then kRelease1's are offered as release 4. Both are
         // properly signed by the trusted key, so only the record of 5 stands against 4.
         Sign(earlier, keys.trusted, 5);
         earlier.Start();
         Publish(server, kRelease1);
         Sign(server, keys.trusted, 4);
     },
     1, false, "offers release 4, older than release 5 installed before"},
    {"two_releases_mixed",
     [](PatchServer& server, PatchServer&, const Keys& keys) {
         // Release 2's manifest and script with release 1's level.
         Publish(server, kRelease2);
         Sign(server, keys.trusted, 2);
         // Both levels are 11 bytes long, so the size still agrees and only the checksums tell
         // them apart.
         server.Add("data/level.dat", kRelease1.at("data/level.dat"));
     },
     1, false, "`data/level.dat' is not the one release 2 holds"},
};

// Between the launcher and a real server, passing everything on except
// the script's data, which it swaps for another script's: the list is the
// signed one, what arrives is not.
class ScriptSwapper : public IcePatch2::FileServer
{
public:
    ScriptSwapper(const IcePatch2::FileServerPrx& real, const std::string& script) : m_real(real)
    {
        // IcePatch2 spreads its file list over 256 partitions by the first byte of a checksum, so
        // all of them are searched for the script. The size listed there is that of the compressed
        // file.
        for (Ice::Int partition = 0; partition < 256; ++partition)
            for (const IcePatch2::LargeFileInfo& file : real->getLargeFileInfoSeq(partition))
                if (file.path == "up.bat")
                    m_listedSize = static_cast<std::size_t>(file.size);
        // bzip2 asks for room of the input plus 1% plus 600 bytes; the extra 1024 covers that for
        // a short script. The length passed in is the buffer's capacity and comes back as the
        // number of bytes written.
        std::vector<char> compressed(script.size() + 1024);
        unsigned int length = static_cast<unsigned int>(compressed.size());
        std::string source = script;
        if (BZ2_bzBuffToBuffCompress(compressed.data(), &length, &source[0], static_cast<unsigned int>(source.size()),
                                     9, 0, 0) != BZ_OK ||
            length > m_listedSize)
            throw std::runtime_error("the swapped script does not fit the listed size");
        // Padded to the listed size: the library stops reading at the end of
        // the compressed stream.
        m_swapped.assign(compressed.data(), compressed.data() + length);
        m_swapped.resize(m_listedSize, '\0');
    }

    IcePatch2::FileInfoSeq getFileInfoSeq(Ice::Int, const Ice::Current&) const override
    {
        // Leaves the large file calls as the only way to get the list and the data.
        throw IcePatch2::FileAccessException("only the large file lists");
    }
    IcePatch2::LargeFileInfoSeq getLargeFileInfoSeq(Ice::Int partition, const Ice::Current&) const override
    {
        return m_real->getLargeFileInfoSeq(partition);
    }
    // The real server's checksums go with its unchanged list, so the two agree and the swap shows
    // only in the data.
    IcePatch2::ByteSeqSeq getChecksumSeq(const Ice::Current&) const override { return m_real->getChecksumSeq(); }
    Ice::ByteSeq getChecksum(const Ice::Current&) const override { return m_real->getChecksum(); }
    void getFileCompressed_async(const IcePatch2::AMD_FileServer_getFileCompressedPtr& cb, const std::string& path,
                                 Ice::Int, Ice::Int, const Ice::Current&) const override
    {
        cb->ice_exception(IcePatch2::FileAccessException("only the large file data for " + path));
    }
    void getLargeFileCompressed_async(const IcePatch2::AMD_FileServer_getLargeFileCompressedPtr& cb,
                                      const std::string& path, Ice::Long pos, Ice::Int num,
                                      const Ice::Current&) const override
    {
        try
        {
            if (path != "up.bat")
            {
                const Ice::ByteSeq bytes = m_real->getLargeFileCompressed(path, pos, num);
                cb->ice_response(std::make_pair(bytes.data(), bytes.data() + bytes.size()));
                return;
            }
            // Both ends are clamped to the padded data: with 100 bytes, position 90 and 50 wanted,
            // bytes 90 to 100 are sent, and a position past the end gives an empty range.
            const std::size_t from = std::min(static_cast<std::size_t>(pos), m_swapped.size());
            const std::size_t to = std::min(from + static_cast<std::size_t>(num), m_swapped.size());
            const Ice::Byte* data = reinterpret_cast<const Ice::Byte*>(m_swapped.data());
            cb->ice_response(std::make_pair(data + from, data + to));
        }
        catch (const Ice::Exception& ex)
        {
            // A failure of the real server reaches the launcher as its answer.
            cb->ice_exception(ex);
        }
    }

private:
    const IcePatch2::FileServerPrx m_real;
    // Stays 0 if the server lists no up.bat; the constructor then throws, as no compressed script
    // fits.
    std::size_t m_listedSize = 0;
    // Not changed after construction, so requests handled at the same time can read it without a
    // lock.
    std::string m_swapped;
};

INSTANTIATE_TEST_SUITE_P(Rows, SignedReleaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SignedCase>& info) { return info.param.name; });
using ScriptSwapTest = LauncherTest;

// The list is the signed one, the script's data another script's: caught as
// it arrives, after the question, like any file that is not as listed; the
// swapped script never runs and is never recorded as current.
TEST_F(ScriptSwapTest, ScriptSwappedInTransit)
{
    const PublisherKey key;
    PatchServer server;
    Files files = kRelease2;
    // The long comment line makes the compressed script big enough for the swapped one to fit
    // within its listed size.
    files["up.bat"] = "#!/bin/sh\n# moves the release's files into place: levels, sounds, settings\n"
                      "echo r2 >> scripts.log\n";
    Publish(server, files);
    Sign(server, key, 2);
    server.Start();

    Ice::InitializationData init;
    init.properties = Ice::createProperties();
    // No port is given, so the system picks a free one, which is read back from the adapter below.
    init.properties->setProperty("Swapper.Endpoints", "tcp -h 127.0.0.1");
    const Ice::CommunicatorPtr swapperSide = Ice::initialize(init);
    struct Destroy
    {
        Ice::CommunicatorPtr communicator;
        // Runs on every way out of the test, a failed ASSERT included; Ice requires a communicator
        // to be destroyed before it is released.
        ~Destroy() { communicator->destroy(); }
    } destroy{swapperSide};
    // checkedCast calls the server, so it has to be running by now.
    const IcePatch2::FileServerPrx real =
        IcePatch2::FileServerPrx::checkedCast(swapperSide->stringToProxy(server.Proxy()));
    ASSERT_TRUE(real);
    const Ice::ObjectAdapterPtr adapter = swapperSide->createObjectAdapter("Swapper");
    // Uses the identity IcePatch2 clients look for, so the launcher needs only another address.
    // The servant is added before activation, so no request arrives without one.
    adapter->add(new ScriptSwapper(real, "#!/bin/sh\necho swapped >> scripts.log\n"),
                 Ice::stringToIdentity("IcePatch2/server"));
    adapter->activate();
    const Ice::TCPEndpointInfoPtr endpoint =
        Ice::TCPEndpointInfoPtr::dynamicCast(adapter->getEndpoints().at(0)->getInfo());
    ASSERT_TRUE(endpoint);

    WriteSignedStartXml(m_work, "127.0.0.1:" + std::to_string(endpoint->port), {key.publicKey});
    // The first answer agrees to the update, the second closes the box that reports the failure,
    // which has the same title.
    const LauncherResult result = RunLauncher(m_work.Path(), Options({Yes(), {"Update", "Return"}}));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 1); // an agreed update that did not complete
    EXPECT_EQ(result.boxesAnswered, (std::vector<std::string>{"Update", "Update"}));
    EXPECT_EQ(std::count(result.stderrText.begin(), result.stderrText.end(), '\n'), 1) << result.stderrText;
    EXPECT_NE(result.stderrText.find("up.bat' is not the one the patch server published"), std::string::npos)
        << result.stderrText;
    EXPECT_EQ(ScriptRuns(1, 1000), std::vector<std::string>{});
    // With no entry for it in the local list, the script does not count as installed.
    EXPECT_EQ(ReadFile(m_work / "update/IcePatch2.sum").find("up.bat\t"), std::string::npos)
        << "the swapped script was recorded as current";
    // An update that did not complete must not be recorded as an installed release.
    EXPECT_EQ(ReadFile(m_work / (std::string("update/") + OwnFiles::kReleaseRecord)), "");
}
} // namespace

// A release past its date, the only one the server offers (the publisher
// stopped signing, or the server stopped receiving releases): refused, and
// the player is told once, with the date, that updates are paused; the
// next start says it on stderr only. A release signed after it installs.
TEST_F(LauncherTest, FrozenReleaseToldOnce)
{
    Keys keys;
    PatchServer stale;
    PublishStale(stale, keys);
    stale.Start();
    WriteSignedStartXml(m_work, stale.Address(), {keys.trusted.publicKey});

    const LauncherResult first = RunLauncher(m_work.Path(), Options({{"Update", "Return"}}));
    EXPECT_EQ(first.exitStatus, 0);
    EXPECT_EQ(first.boxesAnswered, std::vector<std::string>{"Update"}) << "not told that updates stopped";
    EXPECT_NE(first.stderrText.find("expired on"), std::string::npos) << first.stderrText;
    EXPECT_FALSE(FileExists(m_work / "update/data/level.dat"));

    const LauncherResult second = RunLauncher(m_work.Path(), Options());
    EXPECT_EQ(second.exitStatus, 0);
    EXPECT_TRUE(second.unexpectedWindows.empty()) << "told twice";
    EXPECT_NE(second.stderrText.find("expired on"), std::string::npos) << second.stderrText;
    stale.Kill();

    PatchServer next;
    Publish(next, kRelease2);
    Sign(next, keys.trusted, 3);
    next.Start();
    WriteSignedStartXml(m_work, next.Address(), {keys.trusted.publicKey});
    const LauncherResult installed = RunLauncher(m_work.Path(), Options({Yes()}));
    EXPECT_EQ(installed.exitStatus, 0) << installed.stderrText;
    EXPECT_EQ(ReadFile(m_work / "update/data/level.dat"), kRelease2.at("data/level.dat"));
}

// A <publickey> element that names no key, as start.xml holds it: checking
// is never off by a mistake in start.xml. An unsigned release is refused
// before the question, nothing of it written, one line on stderr.
TEST_F(LauncherTest, KeyElementWithoutAKeyRefuses)
{
    const struct
    {
        const char* element;
        const char* cause;
    } cases[] = {
        {"<publickey/>", "without a key"},
        {"<publickey></publickey>", "without a key"},
        {"<publickey>   </publickey>", "without a key"},
        {"<publickey>not-a-key</publickey>", "is not a key"},
    };
    PatchServer server;
    Publish(server, kRelease2);
    server.Start();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.element);
        m_work.Write("start.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<start>\n  <server>" + server.Address() +
                                      "</server>\n  " + c.element + "\n  <start_prog>" +
                                      std::string(SAMPLE_APP_BINARY) + "</start_prog>\n</start>\n");
        const LauncherResult result = RunLauncher(m_work.Path(), Options());
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_TRUE(result.unexpectedWindows.empty()) << "asked about an unsigned release";
        EXPECT_FALSE(result.windowSeen);
        EXPECT_EQ(std::count(result.stderrText.begin(), result.stderrText.end(), '\n'), 1) << result.stderrText;
        EXPECT_NE(result.stderrText.find(c.cause), std::string::npos) << result.stderrText;
        EXPECT_FALSE(FileExists(m_work / "update/data/level.dat"));
        EXPECT_FALSE(FileExists(m_work / "update/up.bat"));
    }
}
