#include "patch/run/PatchSettings.h"

#include <Ice/Locator.h>

#include <sstream>

const char* const PatchSettings::kDefaultDirectory = "update";
const char* const PatchSettings::kUpdateScript = "up.bat";
const int PatchSettings::kAnswerTimeoutMs = 15000;
const int PatchSettings::kPrepareTimeoutMs = 120000;
const std::uint64_t PatchSettings::kDiskReserve = 256 * 1024 * 1024;
const char* const PatchSettings::kPrepareTimeoutProperty = "Launcher.PrepareTimeout";
const char* const PatchSettings::kPublicKeysProperty = "Launcher.PublicKeys";
const char* const PatchSettings::kPublicKeyElementsProperty = "Launcher.PublicKeyElements";

namespace
{
const char* const kRemoveOff = "0";

void SetIfEmpty(const Ice::PropertiesPtr& properties, const std::string& name, const std::string& value)
{
    if (properties->getProperty(name).empty())
        properties->setProperty(name, value);
}

// Command-line value under the client name, else the IcePatch2.* value.
void MapOne(const Ice::PropertiesPtr& properties, const std::string& name)
{
    const std::string value = properties->getProperty("IcePatch2." + name);
    if (!value.empty())
        SetIfEmpty(properties, "IcePatch2Client." + name, value);
}
} // namespace

void PatchSettings::ApplyClientDefaults(const Ice::PropertiesPtr& properties)
{
    // Connecting, and each read or write on a connection, gives up after
    // 10 s (twice that with Ice's one retry); a request whose answer does not
    // come gives up after kAnswerTimeoutMs (WithAnswerTimeout). A silent
    // server is thus left within 30 s.
    SetIfEmpty(properties, "Ice.Default.Timeout", "10000");
    // Also for the addresses a registry hands out, whatever timeout they
    // carry.
    SetIfEmpty(properties, "Ice.Override.ConnectTimeout", "10000");
    // Closing a connection to a server that went silent must not hold up
    // the launcher's exit.
    SetIfEmpty(properties, "Ice.Override.CloseTimeout", "2000");
    // Failures reach the launcher, which says once what went wrong.
    SetIfEmpty(properties, "Ice.Warn.Dispatch", "0");
    SetIfEmpty(properties, "Ice.Warn.Connections", "0");
}

Ice::ObjectPrx PatchSettings::WithAnswerTimeout(const Ice::PropertiesPtr& properties, const Ice::ObjectPrx& server)
{
    if (!server || !properties->getProperty("Ice.Default.InvocationTimeout").empty())
        return server;
    Ice::ObjectPrx limited = server->ice_invocationTimeout(kAnswerTimeoutMs);
    const Ice::LocatorPrx locator = server->ice_getLocator();
    if (locator)
        limited = limited->ice_locator(locator->ice_invocationTimeout(kAnswerTimeoutMs));
    return limited;
}

std::string PatchSettings::Configure(const Ice::PropertiesPtr& properties, const std::string& address,
                                     const std::string& registry)
{
    const std::string::size_type colon = address.find(':');
    std::string rewritten = address;
    const std::string::size_type registryColon = registry.find(':');
    const bool namesGroup = colon == std::string::npos && !address.empty() && registryColon != std::string::npos;
    if (namesGroup && properties->getProperty("IcePatch2Client.Proxy").empty() &&
        properties->getProperty("IcePatch2.Endpoints").empty())
    {
        const std::string instance = properties->getPropertyWithDefault("IcePatch2.InstanceName", "IcePatch2");
        properties->setProperty("IcePatch2Client.Proxy", instance + "/server@" + address);
        SetIfEmpty(properties, "IcePatch2Client.Proxy.Locator",
                   "IceGrid/Locator:tcp -h " + registry.substr(0, registryColon) + " -p " +
                       registry.substr(registryColon + 1));
    }
    if (colon != std::string::npos)
    {
        // An IPv6 address goes in brackets, as in a URL: "[::1]:10000". Its
        // colons would end the endpoint in a proxy, so Ice gets it quoted.
        const std::string::size_type bracket = address.find("]:");
        rewritten = (address[0] == '[' && bracket != std::string::npos)
                        ? "tcp -h \"" + address.substr(1, bracket - 1) + "\" -p " + address.substr(bracket + 2)
                        : "tcp -h " + address.substr(0, colon) + " -p " + address.substr(colon + 1);
        SetIfEmpty(properties, "IcePatch2.Endpoints", rewritten);
        SetIfEmpty(properties, "IcePatch2.Directory", kDefaultDirectory);
        SetIfEmpty(properties, "IcePatch2.Thorough", "0");
        properties->setProperty("IcePatch2.Remove", kRemoveOff);
    }
    MapToClientProperties(properties, colon != std::string::npos || namesGroup);
    return rewritten;
}

void PatchSettings::MapToClientProperties(const Ice::PropertiesPtr& properties, bool namesServer)
{
    const std::string endpoints = properties->getProperty("IcePatch2.Endpoints");
    if (!endpoints.empty())
    {
        const std::string instance = properties->getPropertyWithDefault("IcePatch2.InstanceName", "IcePatch2");
        SetIfEmpty(properties, "IcePatch2Client.Proxy", instance + "/server:" + endpoints);
    }

    MapOne(properties, "Directory");
    MapOne(properties, "Thorough");
    MapOne(properties, "Remove");
    // Never the working directory, where start.xml and the application live.
    SetIfEmpty(properties, "IcePatch2Client.Directory", kDefaultDirectory);

    if (namesServer || properties->getProperty("IcePatch2Client.Remove").empty())
    {
        properties->setProperty("IcePatch2.Remove", kRemoveOff);
        properties->setProperty("IcePatch2Client.Remove", kRemoveOff);
    }
}

PatchSettings PatchSettings::Read(const Ice::PropertiesPtr& properties)
{
    PatchSettings settings;
    settings.proxy = properties->getProperty("IcePatch2Client.Proxy");
    settings.directory = properties->getPropertyWithDefault("IcePatch2Client.Directory", kDefaultDirectory);
    std::istringstream keys(properties->getProperty(kPublicKeysProperty));
    for (std::string key; keys >> key;)
        settings.publicKeys.push_back(key);
    const int prepare = properties->getPropertyAsIntWithDefault(kPrepareTimeoutProperty, kPrepareTimeoutMs);
    settings.prepareTimeoutMs = prepare > 0 ? prepare : kPrepareTimeoutMs;
    const int elements = properties->getPropertyAsInt(kPublicKeyElementsProperty);
    settings.publicKeyElements = elements > 0 ? static_cast<std::size_t>(elements) : settings.publicKeys.size();
    return settings;
}

std::string PatchSettings::UpdateScriptPath() const
{
    return directory + "/" + kUpdateScript;
}
