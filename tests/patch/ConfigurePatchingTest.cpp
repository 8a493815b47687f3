// The server address in start.xml becomes the patch client's settings, on a
// real communicator made from a command line.
#include "app/PatchApp.h"
#include "support/ScopedCwd.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace
{
// One row pairs a start.xml element and extra launcher options with the properties and server
// string they must lead to. Properties left out of `expected` are not checked.
struct Case
{
    // Becomes the suffix of the test's name, so it must be unique and made of characters gtest
    // accepts there.
    const char* name;
    const char* serverElement; // the whole <server> element, or "" for none
    std::vector<std::string> args;
    std::map<std::string, std::string> expected; // property -> value ("" = not set)
    // What GetServer() returns afterwards. It follows the file even where command line endpoints
    // win, and without a colon it is the bare text, such as "localhost".
    const char* expectedServer;
};

// What every property ends up as, for one command line and one start.xml.
class ConfigurePatchingTest : public ::testing::TestWithParam<Case>
{
};

TEST_P(ConfigurePatchingTest, WritesTheExpectedProperties)
{
    const Case& c = GetParam();
    TempDir dir;
    dir.Write("start.xml", std::string("<?xml version=\"1.0\"?>\n<start>\n") + c.serverElement +
                               "\n<start_prog>true</start_prog>\n</start>\n");
    // No path is handed to the app, so start.xml has to be found through the working directory.
    // Declared after `dir`, this object is destroyed before it.
    ScopedCwd cwd(dir.Path());

    std::vector<std::string> storage{"launcher"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    // These pointers refer into `storage`, which must not grow or change from here on.
    std::vector<char*> argv;
    for (std::string& arg : storage)
        argv.push_back(arg.data());
    // The closing null is not part of argc: one option gives two strings, three pointers and an
    // argc of 2.
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());

    PatchApp& app = wxGetApp();
    // Options such as --IcePatch2.Thorough=1 become properties here, before ConfigurePatching()
    // runs, so a row can show which of them it keeps.
    const Ice::CommunicatorPtr communicator = Ice::initialize(argc, argv.data());
    app.SetCommunicator(communicator);
    app.ConfigurePatching();

    const Ice::PropertiesPtr properties = communicator->getProperties();
    // getProperty() gives an empty string for a property that is not set, which is why "" stands
    // for that in the table.
    for (const auto& [name, value] : c.expected)
        EXPECT_EQ(properties->getProperty(name), value) << name;
    EXPECT_EQ(app.GetServer(), c.expectedServer);

    // The app object outlives this case, so it lets go of the communicator before that is
    // destroyed. The EXPECT checks above do not return early, so a mismatch still gets here.
    app.SetCommunicator(nullptr);
    communicator->destroy();
}

// The outcome for an address with a colon when no option interferes. The endpoints appear twice,
// alone and inside the proxy after "IcePatch2/server:".
std::map<std::string, std::string> Defaults(const std::string& endpoints)
{
    return {{"IcePatch2.Endpoints", endpoints},
            {"IcePatch2.Directory", "update"},
            {"IcePatch2.Thorough", "0"},
            {"IcePatch2.Remove", "0"},
            {"IcePatch2Client.Proxy", "IcePatch2/server:" + endpoints},
            {"IcePatch2Client.Directory", "update"},
            {"IcePatch2Client.Thorough", "0"},
            {"IcePatch2Client.Remove", "0"}};
}

// The outcome without a colon: both Remove properties still become "0", the rest stay unset.
std::map<std::string, std::string> Untouched()
{
    return {{"IcePatch2.Endpoints", ""},       {"IcePatch2.Directory", ""},
            {"IcePatch2.Thorough", ""},        {"IcePatch2Client.Proxy", ""},
            {"IcePatch2Client.Directory", ""}, {"IcePatch2Client.Thorough", ""},
            {"IcePatch2.Remove", "0"},         {"IcePatch2Client.Remove", "0"}};
}

// Takes `base` by value, so the changes go into a copy; names missing from it are added.
std::map<std::string, std::string> With(std::map<std::string, std::string> base,
                                        std::map<std::string, std::string> overrides)
{
    for (const auto& [name, value] : overrides)
        base[name] = value;
    return base;
}

// The first colon splits the address and nothing is trimmed: "a:b:c" gives host "a" and port
// "b:c", and " h : 1 " keeps its blanks. Options given under either prefix survive, except that a
// colon forces IcePatch2Client.Remove to "0" even over a given 2. Without a colon that 2 stays and
// IcePatch2.Remove is left unset.
const Case kCases[] = {
    {"HostAndPort", "<server>patch.example.com:10000</server>", {},
     Defaults("tcp -h patch.example.com -p 10000"), "tcp -h patch.example.com -p 10000"},
    {"PortKeepsFurtherColons", "<server>a:b:c</server>", {}, Defaults("tcp -h a -p b:c"), "tcp -h a -p b:c"},
    {"EmptyHost", "<server>:p</server>", {}, Defaults("tcp -h  -p p"), "tcp -h  -p p"},
    {"EmptyPort", "<server>h:</server>", {}, Defaults("tcp -h h -p "), "tcp -h h -p "},
    {"BlanksKept", "<server> h : 1 </server>", {}, Defaults("tcp -h  h  -p  1 "), "tcp -h  h  -p  1 "},
    {"NoColonWritesOnlyRemove", "<server>localhost</server>", {}, Untouched(), "localhost"},
    {"EmptyElement", "<server></server>", {}, Untouched(), ""},
    {"MissingElement", "", {}, Untouched(), ""},
    {"CommandLineEndpointsKept", "<server>host:10000</server>", {"--IcePatch2.Endpoints=tcp -h other -p 1"},
     Defaults("tcp -h other -p 1"), "tcp -h host -p 10000"},
    {"RemoveForcedOffWithColon", "<server>host:1</server>", {"--IcePatch2.Remove=1"},
     Defaults("tcp -h host -p 1"), "tcp -h host -p 1"},
    {"RemoveKeptWithoutColon", "<server>host</server>", {"--IcePatch2.Remove=1"},
     With(Untouched(), {{"IcePatch2.Remove", "1"}, {"IcePatch2Client.Remove", "1"}}), "host"},
    {"ThoroughKept", "<server>host:1</server>", {"--IcePatch2.Thorough=1"},
     With(Defaults("tcp -h host -p 1"), {{"IcePatch2.Thorough", "1"}, {"IcePatch2Client.Thorough", "1"}}),
     "tcp -h host -p 1"},
    {"DirectoryKept", "<server>host:1</server>", {"--IcePatch2.Directory=data"},
     With(Defaults("tcp -h host -p 1"), {{"IcePatch2.Directory", "data"}, {"IcePatch2Client.Directory", "data"}}),
     "tcp -h host -p 1"},
    {"ClientNamesWin", "<server>host:1</server>",
     {"--IcePatch2Client.Directory=mine", "--IcePatch2Client.Thorough=1", "--IcePatch2Client.Proxy=P/server:tcp -p 9",
      "--IcePatch2Client.Remove=2"},
     With(Defaults("tcp -h host -p 1"), {{"IcePatch2Client.Directory", "mine"},
                                         {"IcePatch2Client.Thorough", "1"},
                                         {"IcePatch2Client.Proxy", "P/server:tcp -p 9"}}),
     "tcp -h host -p 1"},
    {"ClientRemoveKeptWithoutColon", "<server>host</server>", {"--IcePatch2Client.Remove=2"},
     With(Untouched(), {{"IcePatch2.Remove", ""}, {"IcePatch2Client.Remove", "2"}}), "host"},
    {"InstanceNameInProxy", "<server>host:1</server>", {"--IcePatch2.InstanceName=Game"},
     With(Defaults("tcp -h host -p 1"), {{"IcePatch2Client.Proxy", "Game/server:tcp -h host -p 1"}}),
     "tcp -h host -p 1"},
};

// Has to follow kCases, whose rows are built at start-up in order of definition and copied by
// ValuesIn.
INSTANTIATE_TEST_SUITE_P(Addresses, ConfigurePatchingTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
} // namespace
