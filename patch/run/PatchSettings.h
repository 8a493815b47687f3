// The patch client's settings. The launcher's own are the IcePatch2.*
// properties (from the command line, and the server address from start.xml);
// the installed IcePatch2 client library reads IcePatch2Client.*. Remove
// stays off unless the user asks for it by name: the library's default
// deletes every local file the server lacks.
//
// No state shared; runs on the thread that calls it, never on Ice's.
#ifndef LAUNCHER_PATCH_PATCHSETTINGS_H
#define LAUNCHER_PATCH_PATCHSETTINGS_H

#include <Ice/Properties.h>
#include <Ice/Proxy.h>
#include <cstdint>
#include <string>
#include <vector>

struct PatchSettings
{
    // The data directory when the command line names none.
    static const char* const kDefaultDirectory;
    // The update script's name inside the data directory.
    static const char* const kUpdateScript;

    std::string proxy;     // stringified proxy of the file server; may be empty
    std::string directory; // local data directory
    // The publisher's keys: only a release one of them signed is installed.
    std::vector<std::string> publicKeys;
    // How many <publickey> elements start.xml has, with a key or without: one
    // without a key refuses every release rather than checking none.
    std::size_t publicKeyElements = 0;

    // Where the keys that start.xml gives travel to the run, blank-separated,
    // and how many elements held them; no command-line option sets either.
    static const char* const kPublicKeysProperty;
    static const char* const kPublicKeyElementsProperty;

    // Ice settings for a desktop program, each unless the command line gave
    // it: give up on a silent server in seconds, not minutes, and leave the
    // failure to be reported once, by the launcher. Call on the properties
    // before the communicator is made from them.
    static void ApplyClientDefaults(const Ice::PropertiesPtr& properties);

    // How long a request to the patch server or its registry waits for the
    // answer, unless the command line gives Ice.Default.InvocationTimeout.
    static const int kAnswerTimeoutMs;
    // `server` with that limit on itself and on its locator. Not Ice's
    // default: the patcher's requests to the path-checking stand-in, in
    // this process, must outwait a request that the stand-in sends again to
    // another replica.
    static Ice::ObjectPrx WithAnswerTimeout(const Ice::PropertiesPtr& properties, const Ice::ObjectPrx& server);

    // How long a run may spend with the server before the update question
    // (its version, the file lists, the release manifest; the local
    // checksumming aside), unless the command line gives
    // kPrepareTimeoutProperty (ms).
    static const int kPrepareTimeoutMs;
    static const char* const kPrepareTimeoutProperty;
    int prepareTimeoutMs = kPrepareTimeoutMs;

    // What an update leaves free on the disk: a tenth of what was free, at
    // most this much. Its files may unpack to no more than the rest (and the
    // space of the files they replace), whatever the server sends.
    static const std::uint64_t kDiskReserve;

    // Turns the server address from start.xml ("host:port", or
    // "[IPv6 address]:port") into the IcePatch2.* properties, filling only
    // what is still empty, then hands everything to the client's names.
    // Returns the address as rewritten: "tcp -h host -p port", or unchanged
    // without a colon.
    //
    // With `registry` ("host:port" of an IceGrid registry) and an address
    // without a colon, the address names a replica group of patch servers
    // behind that registry: the proxy becomes "<instance>/server@<group>",
    // located through the registry, unless the command line names a proxy.
    // Remove is "0" whenever the address names a server or a group.
    static std::string Configure(const Ice::PropertiesPtr& properties, const std::string& address,
                                 const std::string& registry = std::string());

    // Fills in IcePatch2Client.Proxy/Directory/Thorough/Remove from the
    // IcePatch2.* values, keeping what the command line gave under the client
    // names. `namesServer` (start.xml names a server or a replica group)
    // forces Remove to "0" under both names: a player's files are never
    // deleted then.
    static void MapToClientProperties(const Ice::PropertiesPtr& properties, bool namesServer);

    // Where a run goes and where it writes, read from the client properties.
    static PatchSettings Read(const Ice::PropertiesPtr& properties);

    // The update script's path, relative to the working directory.
    std::string UpdateScriptPath() const;
};

#endif
