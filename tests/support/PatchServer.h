// A real icepatch2server on 127.0.0.1, publishing a directory of files that
// the test lays out. Stopped (and waited for) on destruction.
#ifndef LAUNCHER_TESTS_PATCHSERVER_H
#define LAUNCHER_TESTS_PATCHSERVER_H

#include "support/TempDir.h"

#include <string>
#include <vector>
#include <sys/types.h>

class PatchServer
{
public:
    PatchServer();
    ~PatchServer();
    PatchServer(const PatchServer&) = delete;
    PatchServer& operator=(const PatchServer&) = delete;

    // Files to publish, relative to the published directory.
    void Add(const std::string& relative, const std::string& content) const;
    // Serves a bzip2 bomb for `relative` (added before): its compressed copy
    // becomes a few hundred bytes that unpack to `unpacked` zero bytes, and
    // its listed size follows (the copy is newer than the file, so
    // icepatch2calc keeps it); its checksum stays the file's.
    void ServeBomb(const std::string& relative, std::size_t unpacked) const;
    const std::string& Directory() const { return m_files.Path(); }

    // Runs icepatch2calc over the directory and starts the server on a free
    // port; waits until it accepts connections. `options` go to the server
    // as they are; `protocol` is "tcp" or "ssl".
    void Start(const std::vector<std::string>& options = {}, const std::string& protocol = "tcp");
    // Ends the server at once (SIGKILL), as a crash or a lost link would.
    void Kill();
    // Stops the server where it stands (SIGSTOP): connections stay open and
    // nothing answers, as with a hung server. Kill() still ends it.
    void Freeze();
    // Start() serves on `port` instead of a free one: a republished version
    // at the same address.
    void UsePort(int port) { m_fixedPort = port; }

    int Port() const { return m_port; }
    bool Running() const { return m_pid > 0; }
    // "127.0.0.1:PORT", as start.xml names a server
    std::string Address() const;
    // "IcePatch2/server:<protocol> -h 127.0.0.1 -p PORT"
    std::string Proxy() const;

    // Whether a client holds a connection to the server now.
    bool HasClient() const;

    // Whether something on 127.0.0.1 accepts connections on `port`.
    static bool Accepts(int port);
    // Ports with an established connection whose local end is that port:
    // the server side of clients' connections.
    static std::vector<int> ConnectedPorts();
    // Whether `port` on 127.0.0.1 is free to listen on.
    static bool CanBind(int port);
    // A TCP port on 127.0.0.1 that nothing listens on right now.
    static int FreePort();

private:
    TempDir m_files;
    std::string m_protocol = "tcp";
    int m_port = 0;
    int m_fixedPort = 0;
    pid_t m_pid = -1;
};

#endif
