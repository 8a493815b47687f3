// Hands the launcher's IcePatch2.* settings to the properties that the
// installed IcePatch2 client library reads (IcePatch2Client.*), and reads
// them back for a run. Remove stays off unless the user asked for it by name:
// the library's own default deletes every local file the server lacks.
#ifndef LAUNCHER_APP_PATCHSETTINGS_H
#define LAUNCHER_APP_PATCHSETTINGS_H

#include <Ice/Properties.h>
#include <string>

struct PatchSettings
{
    std::string proxy;     // stringified proxy of the file server; may be empty
    std::string directory; // local data directory

    // Fills in IcePatch2Client.Proxy/Directory/Thorough/Remove from the
    // IcePatch2.* values, keeping what the command line gave under the client
    // names. `addressHasColon` forces Remove to "0" under both names.
    static void MapToClientProperties(const Ice::PropertiesPtr& properties, bool addressHasColon);

    // Where a run goes and where it writes, read from the client properties.
    static PatchSettings Read(const Ice::PropertiesPtr& properties);
};

#endif
