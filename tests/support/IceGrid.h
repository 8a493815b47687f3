// A group of real icepatch2server replicas behind a real IceGrid registry,
// all on 127.0.0.1: one icegridnode with a collocated registry, in a scratch
// directory of its own, running the application "Patch" whose servers join
// the replica group "PatchServers" (round-robin). Each replica serves a
// directory of its own. Everything the grid starts is stopped, and waited
// for, on destruction.
//
// With a link, each replica is reached through a relay of its own (a slow
// line): the registry hands out the relay's port, so a download stays under
// way long enough for a test to break it, whatever the machine's speed.
//
// The servers are activated manually: a replica that is killed stays down,
// and the registry stops handing it out, until the test starts it again.
// (On-demand or always activation would bring it back within the same run,
// and a test could not tell which replica served what.)
#ifndef LAUNCHER_TESTS_ICEGRID_H
#define LAUNCHER_TESTS_ICEGRID_H

#include "support/Relay.h"
#include "support/TempDir.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// What a program printed (stdout and stderr together) and its exit status:
// -1 when it was killed for running longer than it was given.
struct ProgramRun
{
    int status = -1;
    std::string output;
};

// Runs a program to its end, stdin on /dev/null, with `env` ("NAME=value")
// added to this process's environment.
ProgramRun RunProgram(const std::vector<std::string>& argv, int timeoutMs,
                      const std::vector<std::string>& env = {});

class IceGrid
{
public:
    using Files = std::vector<std::pair<std::string, std::string>>; // relative path, content

    static const char* const kGroup;       // the replica group: "PatchServers"
    static const char* const kApplication; // "Patch"
    static const char* const kNode;        // "node1"

    // The line between the players and each replica.
    struct Link
    {
        int delayMs = 0;
        long long bytesPerSecond = 0;
    };

    // Replicas named "patch1", "patch2", ... Nothing runs before Start().
    explicit IceGrid(int replicas = 3, std::optional<Link> link = std::nullopt);
    ~IceGrid();
    IceGrid(const IceGrid&) = delete;
    IceGrid& operator=(const IceGrid&) = delete;

    // Publishes `files` in every replica's directory (icepatch2calc), starts
    // the node with its registry, loads the application and starts every
    // replica; returns once each accepts connections.
    void Start(const Files& files);
    // Ends everything: frozen processes first, then the node and its
    // servers (node shutdown, else signals), then any server left behind.
    void Stop();

    const std::vector<std::string>& Replicas() const { return m_replicas; }
    // The directory `replica` publishes (IcePatch2.Directory).
    std::string Directory(const std::string& replica) const;
    // "127.0.0.1:PORT", as start.xml names the registry.
    std::string Registry() const;
    // "IceGrid/Locator:tcp -h 127.0.0.1 -p PORT"
    std::string Locator() const;
    // The server's direct proxy, not through its relay:
    // "IcePatch2/server:tcp -h 127.0.0.1 -p PORT".
    std::string Proxy(const std::string& replica) const;
    // The scratch directory: registry database, node data, server output.
    const std::string& Root() const { return m_root.Path(); }

    // Publishes `files` on `replica` in place of what it had: stops it,
    // rewrites its directory, runs icepatch2calc and starts it again.
    void Publish(const std::string& replica, const Files& files);
    // Publishes on `replica` a copy of what `from` publishes, the same way.
    void PublishCopy(const std::string& replica, const std::string& from);
    // Through icegridadmin; both return once the server is stopped or active.
    void StartServer(const std::string& replica);
    void StopServer(const std::string& replica);

    // A disabled server keeps running, but the registry hands it out no
    // more (nor starts it) until it is enabled again.
    void Disable(const std::string& replica);
    void Enable(const std::string& replica);

    // The replicas with an established connection from a client right now.
    std::vector<std::string> Serving() const;
    // The replica's process id (icegridadmin "server pid"); -1 when it is not running.
    pid_t Pid(const std::string& replica);
    // SIGKILL: a crash or a lost machine. The node sees it end.
    void Kill(const std::string& replica);
    // SIGSTOP: a hung server; its connections stay open, nothing answers.
    void Freeze(const std::string& replica);
    // The node with its registry ended at once (SIGKILL); the replicas
    // keep running, orphaned, until Stop().
    void KillRegistry();
    // The node with its registry stopped where it stands (SIGSTOP), and let
    // go on again (SIGCONT).
    void FreezeRegistry();
    void ThawRegistry();
    // Returns once the registry names each of `replicas` with endpoints in
    // the group again. A registry that hung for longer than its node
    // session timeout (30 s) may drop the node as it goes on, and names no
    // replica of it until the node's next keep-alive (every 15 s) finds that
    // out and the node registers again. Throws when that takes over a minute.
    void WaitUntilNamed(const std::vector<std::string>& replicas) const;

    // The version a server publishes: its top checksum, asked over Ice.
    static std::vector<unsigned char> Checksum(const std::string& proxy);

    // Runs icegridadmin with `commands`, each as one -e; returns what it
    // printed. Throws when it fails or does not end within 20 s.
    std::string Admin(const std::vector<std::string>& commands) const;
    // What the node and its servers wrote (for failure messages).
    std::string Log() const;

private:
    void PickPorts();
    void StartNode();
    void WriteConfiguration() const;
    void WriteDescriptor() const;
    void WaitForNode();
    void RememberServerPids();
    // Still running, and one of this grid's servers (not a reused pid).
    bool IsServer(pid_t pid) const;
    pid_t RunningPid(const std::string& replica);

    TempDir m_root;
    std::vector<std::string> m_replicas;
    std::map<std::string, int> m_ports; // fixed per replica: clients are found by it
    std::optional<Link> m_link;
    std::map<std::string, std::unique_ptr<Relay>> m_relays; // per replica, with a link
    int m_registryPort = 0;
    pid_t m_node = -1;
    bool m_nodeFrozen = false;
    std::map<std::string, pid_t> m_pids; // each replica's last known process
    std::set<pid_t> m_seenPids;          // every server process seen, for Stop()
    std::vector<pid_t> m_frozen;
};

#endif
