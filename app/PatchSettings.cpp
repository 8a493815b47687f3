#include "app/PatchSettings.h"

namespace
{
// Command-line value under the client name, else the IcePatch2.* value.
void MapOne(const Ice::PropertiesPtr& properties, const std::string& name)
{
    const std::string clientName = "IcePatch2Client." + name;
    if (properties->getProperty(clientName).empty())
    {
        const std::string value = properties->getProperty("IcePatch2." + name);
        if (!value.empty())
            properties->setProperty(clientName, value);
    }
}
} // namespace

void PatchSettings::MapToClientProperties(const Ice::PropertiesPtr& properties, bool addressHasColon)
{
    if (properties->getProperty("IcePatch2Client.Proxy").empty())
    {
        const std::string endpoints = properties->getProperty("IcePatch2.Endpoints");
        if (!endpoints.empty())
        {
            const std::string instance = properties->getPropertyWithDefault("IcePatch2.InstanceName", "IcePatch2");
            properties->setProperty("IcePatch2Client.Proxy", instance + "/server:" + endpoints);
        }
    }

    MapOne(properties, "Directory");
    MapOne(properties, "Thorough");
    MapOne(properties, "Remove");

    // Removing is only ever done when the user asks for it by name: the
    // library's default would delete every local file the server lacks.
    if (addressHasColon || properties->getProperty("IcePatch2Client.Remove").empty())
    {
        properties->setProperty("IcePatch2.Remove", "0");
        properties->setProperty("IcePatch2Client.Remove", "0");
    }
}

PatchSettings PatchSettings::Read(const Ice::PropertiesPtr& properties)
{
    PatchSettings settings;
    settings.proxy = properties->getProperty("IcePatch2Client.Proxy");
    settings.directory = properties->getPropertyWithDefault("IcePatch2Client.Directory", ".");
    return settings;
}
