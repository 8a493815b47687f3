// The server address from start.xml becomes the patch client's settings, on
// properties made from a command line as Ice makes them.
#include "patch/run/PatchSettings.h"

#include <Ice/Ice.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace
{
// Checks how PatchSettings turns the launcher's command line and the texts of start.xml into Ice
// properties. Each Case goes through FromCommandLine and then Configure, which changes the
// properties in place; the returned server text and the properties listed in the case are
// compared. The expected maps start from Defaults or Untouched, and With lays the differences over
// them. The tests at the end need more than strings: they hand proxies to a real communicator to
// see how Ice reads an endpoint and which timeouts a proxy carries, without contacting a server.
struct Case
{
    const char* name;
    const char* address; // the text of start.xml's <server>
    std::vector<std::string> args;
    // A property missing from the map is not checked at all. Ice returns an empty string for a
    // property that is not set, so "" is a real expectation here.
    std::map<std::string, std::string> expected; // property -> value ("" = not set)
    // What Configure returns: the endpoint made from an address with a colon, or else the address
    // as it is. "host:1" gives "tcp -h host -p 1", while "localhost" stays "localhost".
    const char* expectedServer;
    const char* registry = ""; // the text of start.xml's <registry>
};

// Test names in ctest's report: the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// What every property ends up as, for one command line and one start.xml.
class PatchSettingsTest : public ::testing::TestWithParam<Case>
{
};

Ice::PropertiesPtr FromCommandLine(const std::vector<std::string>& args)
{
    // The first element stands for the program name, as in main's argv; the options follow it.
    std::vector<std::string> storage{"launcher"};
    storage.insert(storage.end(), args.begin(), args.end());
    // The pointers lead into the strings of storage, so storage has to be complete before they are
    // taken and must not grow afterwards. They are not const because Ice may rearrange argv as it
    // takes out its options.
    std::vector<char*> argv;
    for (std::string& arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Counted from storage, as argv also holds the closing null: one option makes argc 2 and argv
    // three entries long. It is a variable because Ice takes it by reference.
    int argc = static_cast<int>(storage.size());
    return Ice::createProperties(argc, argv.data());
}

TEST_P(PatchSettingsTest, Writes)
{
    const Case& c = GetParam();
    const Ice::PropertiesPtr properties = FromCommandLine(c.args);

    EXPECT_EQ(PatchSettings::Configure(properties, c.address, c.registry), c.expectedServer);

    for (const auto& [name, value] : c.expected)
        EXPECT_EQ(properties->getProperty(name), value) << name;
}

// What an address with a colon leads to when the command line gives nothing. The endpoint is
// expected twice, on its own and after "IcePatch2/server:" in the client's proxy.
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

// For an address without a colon and without a registry: no endpoint or proxy is made up, yet the
// client's directory and both Remove settings still get a value.
std::map<std::string, std::string> Untouched()
{
    // The data directory is never the working directory.
    return {{"IcePatch2.Endpoints", ""},             {"IcePatch2.Directory", ""},
            {"IcePatch2.Thorough", ""},              {"IcePatch2Client.Proxy", ""},
            {"IcePatch2Client.Directory", "update"}, {"IcePatch2Client.Thorough", ""},
            {"IcePatch2.Remove", "0"},               {"IcePatch2Client.Remove", "0"}};
}

std::map<std::string, std::string> With(std::map<std::string, std::string> base,
                                        std::map<std::string, std::string> overrides)
{
    // Replaces a value or adds a property the base lacks, such as the locator in the grid cases.
    // Since base is a copy, the maps can be built up within one expression.
    for (const auto& [name, value] : overrides)
        base[name] = value;
    return base;
}

// The cases fix who wins. A value given under IcePatch2Client stays, and one under IcePatch2 is
// carried over to the client. Remove is the exception: with a colon or a grid group it becomes 0
// whatever the command line says, and otherwise a given value is kept. EndpointsGiven shows that
// the returned text still follows the address when the command line overrides the endpoint. A
// registry counts when the address has no colon and no proxy is given: "PatchServers" with
// "grid:4061" gives "IcePatch2/server@PatchServers" and a locator on grid, port 4061.
const Case kCases[] = {
    {"HostAndPort", "patch.example.com:10000", {},
     Defaults("tcp -h patch.example.com -p 10000"), "tcp -h patch.example.com -p 10000"},
    {"Ipv6InBrackets", "[::1]:10000", {}, Defaults("tcp -h \"::1\" -p 10000"), "tcp -h \"::1\" -p 10000"},
    {"NoColon", "localhost", {}, Untouched(), "localhost"},
    {"EmptyElement", "", {}, Untouched(), ""},
    {"EndpointsGiven", "host:10000", {"--IcePatch2.Endpoints=tcp -h other -p 1"},
     Defaults("tcp -h other -p 1"), "tcp -h host -p 10000"},
    {"RemoveForcedOff", "host:1", {"--IcePatch2.Remove=1"},
     Defaults("tcp -h host -p 1"), "tcp -h host -p 1"},
    {"NoColonRemoveKept", "host", {"--IcePatch2.Remove=1"},
     With(Untouched(), {{"IcePatch2.Remove", "1"}, {"IcePatch2Client.Remove", "1"}}), "host"},
    {"ThoroughKept", "host:1", {"--IcePatch2.Thorough=1"},
     With(Defaults("tcp -h host -p 1"), {{"IcePatch2.Thorough", "1"}, {"IcePatch2Client.Thorough", "1"}}),
     "tcp -h host -p 1"},
    {"DirectoryKept", "host:1", {"--IcePatch2.Directory=data"},
     With(Defaults("tcp -h host -p 1"), {{"IcePatch2.Directory", "data"}, {"IcePatch2Client.Directory", "data"}}),
     "tcp -h host -p 1"},
    {"ClientNamesWin", "host:1",
     {"--IcePatch2Client.Directory=mine", "--IcePatch2Client.Thorough=1", "--IcePatch2Client.Proxy=P/server:tcp -p 9",
      "--IcePatch2Client.Remove=2"},
     With(Defaults("tcp -h host -p 1"), {{"IcePatch2Client.Directory", "mine"},
                                         {"IcePatch2Client.Thorough", "1"},
                                         {"IcePatch2Client.Proxy", "P/server:tcp -p 9"}}),
     "tcp -h host -p 1"},
    {"NoColonClientRemoveKept", "host", {"--IcePatch2Client.Remove=2"},
     With(Untouched(), {{"IcePatch2.Remove", ""}, {"IcePatch2Client.Remove", "2"}}), "host"},
    {"InstanceNameInProxy", "host:1", {"--IcePatch2.InstanceName=Game"},
     With(Defaults("tcp -h host -p 1"), {{"IcePatch2Client.Proxy", "Game/server:tcp -h host -p 1"}}),
     "tcp -h host -p 1"},
    {"GridGroup", "PatchServers", {},
     With(Untouched(), {{"IcePatch2Client.Proxy", "IcePatch2/server@PatchServers"},
                        {"IcePatch2Client.Proxy.Locator", "IceGrid/Locator:tcp -h grid -p 4061"}}),
     "PatchServers", "grid:4061"},
    {"GridGroupRemoveForcedOff", "PatchServers", {"--IcePatch2.Remove=1", "--IcePatch2Client.Remove=1"},
     With(Untouched(), {{"IcePatch2Client.Proxy", "IcePatch2/server@PatchServers"},
                        {"IcePatch2Client.Proxy.Locator", "IceGrid/Locator:tcp -h grid -p 4061"}}),
     "PatchServers", "grid:4061"},
    {"GridIgnoredWithColon", "h:1", {}, Defaults("tcp -h h -p 1"), "tcp -h h -p 1", "grid:4061"},
    {"GridProxyGiven", "PatchServers", {"--IcePatch2Client.Proxy=P/server:tcp -p 9"},
     With(Untouched(), {{"IcePatch2Client.Proxy", "P/server:tcp -p 9"}, {"IcePatch2Client.Proxy.Locator", ""}}),
     "PatchServers", "grid:4061"},
    {"NoColonDirectoryGiven", "host", {"--IcePatch2.Directory=mine"},
     With(Untouched(), {{"IcePatch2.Directory", "mine"}, {"IcePatch2Client.Directory", "mine"}}), "host"},
};

INSTANTIATE_TEST_SUITE_P(Address, PatchSettingsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
} // namespace

namespace
{
// The endpoint written for an address in brackets is one Ice takes for an
// IPv6 host, also inside the proxy built from it.
TEST(ServerAddressTest, Ipv6AddressReachesIce)
{
    const Ice::PropertiesPtr properties = FromCommandLine({});
    PatchSettings::Configure(properties, "[::1]:10000");
    const Ice::CommunicatorHolder ice(Ice::InitializationData{});
    // A colon separates endpoints in a proxy string, so an unquoted ::1 would be torn apart.
    // Parsing the finished proxy shows that the quotes survive being built into it.
    const Ice::EndpointSeq endpoints =
        ice->stringToProxy(properties->getProperty("IcePatch2Client.Proxy"))->ice_getEndpoints();
    ASSERT_EQ(endpoints.size(), 1u);
    // The cast gives null for an endpoint that is not an IP one, hence the ASSERT before its
    // fields are read.
    const Ice::IPEndpointInfoPtr info = Ice::IPEndpointInfoPtr::dynamicCast(endpoints[0]->getInfo());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->host, "::1");
    EXPECT_EQ(info->port, 10000);
}

// Desktop timeouts, unless the command line says otherwise.
TEST(ClientDefaultsTest, CommandLineWins)
{
    const Ice::PropertiesPtr plain = FromCommandLine({});
    PatchSettings::ApplyClientDefaults(plain);
    // The timeouts are in milliseconds: 10 s for connecting and for the default, 2 s for closing.
    EXPECT_EQ(plain->getProperty("Ice.Default.Timeout"), "10000");
    EXPECT_EQ(plain->getProperty("Ice.Warn.Dispatch"), "0");
    EXPECT_EQ(plain->getProperty("Ice.Override.CloseTimeout"), "2000");
    EXPECT_EQ(plain->getProperty("Ice.Override.ConnectTimeout"), "10000");

    // Both values differ from the defaults above, so a default written over a given value would
    // show.
    const Ice::PropertiesPtr given = FromCommandLine({"--Ice.Default.Timeout=500", "--Ice.Warn.Dispatch=1"});
    PatchSettings::ApplyClientDefaults(given);
    EXPECT_EQ(given->getProperty("Ice.Default.Timeout"), "500");
    EXPECT_EQ(given->getProperty("Ice.Warn.Dispatch"), "1");
}

// The wait for an answer is on the server's proxy and on its registry's,
// not Ice's default, which would also bound the requests within the
// process; a default from the command line applies everywhere instead.
TEST(ClientDefaultsTest, AnswerTimeoutOnTheServerAndItsRegistry)
{
    const Ice::PropertiesPtr plain = FromCommandLine({});
    PatchSettings::ApplyClientDefaults(plain);
    // Has to stay unset, as Ice would apply it to each proxy of the communicator that has no
    // timeout of its own.
    EXPECT_EQ(plain->getProperty("Ice.Default.InvocationTimeout"), "");

    Ice::InitializationData init;
    init.properties = plain;
    const Ice::CommunicatorHolder ice(init);
    // Made without any network traffic: uncheckedCast does not ask the remote side, whereas
    // checkedCast would, and nothing is expected to listen at this address.
    const Ice::ObjectPrx grid = ice->stringToProxy("IcePatch2/server@PatchServers")
                                    ->ice_locator(Ice::LocatorPrx::uncheckedCast(
                                        ice->stringToProxy("IceGrid/Locator:tcp -h 127.0.0.1 -p 9")));
    const Ice::ObjectPrx limited = PatchSettings::WithAnswerTimeout(plain, grid);
    EXPECT_EQ(limited->ice_getInvocationTimeout(), PatchSettings::kAnswerTimeoutMs);
    // The locator is a proxy with a timeout of its own. With the limit on the server's proxy
    // alone, looking up the group could still wait without end.
    EXPECT_EQ(limited->ice_getLocator()->ice_getInvocationTimeout(), PatchSettings::kAnswerTimeoutMs);
    // The limited proxy still names the group and has not been replaced by a direct one.
    EXPECT_EQ(limited->ice_getAdapterId(), "PatchServers");
    // A direct proxy has no locator, so the limit has to work without one as well.
    EXPECT_EQ(PatchSettings::WithAnswerTimeout(plain, ice->stringToProxy("IcePatch2/server:tcp -p 9"))
                  ->ice_getInvocationTimeout(),
              PatchSettings::kAnswerTimeoutMs);

    const Ice::PropertiesPtr given = FromCommandLine({"--Ice.Default.InvocationTimeout=3000"});
    // The properties passed in decide, not those of the proxy's communicator, which was made from
    // plain. As they hold a default, the proxy comes back equal to the one given.
    EXPECT_EQ(PatchSettings::WithAnswerTimeout(given, grid), grid);
}
} // namespace
