#include "support/IceGrid.h"

#include "support/PatchServer.h"
#include "support/SampleAppRecord.h"

#include <Ice/Ice.h>
#include <IcePatch2/FileServer.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

ProgramRun RunProgram(const std::vector<std::string>& argv, int timeoutMs, const std::vector<std::string>& env)
{
    // Everything the child needs is made before the fork.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // The given variables first: the first of a name is the one that counts.
    std::vector<char*> environment;
    for (const std::string& variable : env)
        environment.push_back(const_cast<char*>(variable.c_str()));
    for (char** variable = environ; *variable; ++variable)
        environment.push_back(*variable);
    environment.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0)
    {
        // A group of its own: what it starts ends with it on a timeout.
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execvpe(args[0], args.data(), environment.data());
        _exit(127);
    }
    close(out[1]);

    ProgramRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool killed = false;
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
        {
            kill(-pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd watch{out[0], POLLIN, 0};
        if (poll(&watch, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        run.output.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return run;
}

const char* const IceGrid::kGroup = "PatchServers";
const char* const IceGrid::kApplication = "Patch";
const char* const IceGrid::kNode = "node1";

namespace
{
// A free port below the range the system hands out to outgoing connections,
// so that none of the many short connections to the grid takes it before,
// or between, the server's starts.
int FixedPort()
{
    int firstEphemeral = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> firstEphemeral;
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(10000, std::max(10001, firstEphemeral - 1));
    for (int attempt = 0; attempt < 1000; ++attempt)
    {
        const int port = pick(random);
        if (PatchServer::CanBind(port))
            return port;
    }
    return PatchServer::FreePort();
}

void WaitForExit(pid_t pid, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs && ProcessAlive(pid); waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void RunCalc(const std::string& dir)
{
    const ProgramRun calc = RunProgram({"icepatch2calc", dir}, 60000);
    if (calc.status != 0)
        throw std::runtime_error("icepatch2calc failed on " + dir + ": " + calc.output);
}

void LayOut(const std::string& dir, const IceGrid::Files& files)
{
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    fs::create_directories(dir);
    for (const auto& [path, content] : files)
    {
        const fs::path target = fs::path(dir) / path;
        fs::create_directories(target.parent_path());
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out)
            throw std::runtime_error("cannot write " + target.string());
    }
}
} // namespace

IceGrid::IceGrid(int replicas, std::optional<Link> link) : m_link(link)
{
    for (int i = 1; i <= replicas; ++i)
        m_replicas.push_back("patch" + std::to_string(i));
    PickPorts();
}

void IceGrid::PickPorts()
{
    m_relays.clear();
    for (const std::string& replica : m_replicas)
    {
        m_ports[replica] = FixedPort();
        if (m_link)
            m_relays[replica] = std::make_unique<Relay>(m_ports[replica], m_link->delayMs, m_link->bytesPerSecond);
    }
    m_registryPort = FixedPort();
}

IceGrid::~IceGrid()
{
    Stop();
}

std::string IceGrid::Directory(const std::string& replica) const
{
    return m_root / ("replicas/" + replica);
}

std::string IceGrid::Registry() const
{
    return "127.0.0.1:" + std::to_string(m_registryPort);
}

std::string IceGrid::Locator() const
{
    return "IceGrid/Locator:tcp -h 127.0.0.1 -p " + std::to_string(m_registryPort);
}

std::string IceGrid::Proxy(const std::string& replica) const
{
    return "IcePatch2/server:tcp -h 127.0.0.1 -p " + std::to_string(m_ports.at(replica));
}

void IceGrid::WriteConfiguration() const
{
    const bool root = geteuid() == 0;
    std::ostringstream config;
    config << "Ice.Default.Locator=" << Locator() << "\n"
           << "Ice.Default.Host=127.0.0.1\n"
           << "IceGrid.Registry.Client.Endpoints=tcp -h 127.0.0.1 -p " << m_registryPort << "\n"
           << "IceGrid.Registry.Server.Endpoints=tcp -h 127.0.0.1\n"
           << "IceGrid.Registry.Internal.Endpoints=tcp -h 127.0.0.1\n"
           << "IceGrid.Registry.LMDB.Path=" << (m_root / "registry") << "\n"
           // Any user name and password may administer this grid.
           << "IceGrid.Registry.AdminPermissionsVerifier=IceGrid/NullPermissionsVerifier\n"
           // No multicast: nothing leaves 127.0.0.1.
           << "IceGrid.Registry.Discovery.Enabled=0\n"
           << "IceGrid.Node.Name=" << kNode << "\n"
           << "IceGrid.Node.Endpoints=tcp -h 127.0.0.1\n"
           << "IceGrid.Node.Data=" << (m_root / "node") << "\n"
           << "IceGrid.Node.Output=" << (m_root / "output") << "\n"
           << "IceGrid.Node.CollocateRegistry=1\n"
           // A hung server that is asked to stop is killed after this long.
           << "IceGrid.Node.WaitTime=5\n";
    // As root the node runs servers as "nobody" unless they name a user;
    // the descriptor names root, which the node must be told to allow.
    if (root)
        config << "IceGrid.Node.AllowRunningServersAsRoot=1\n";
    m_root.Write("node.cfg", config.str());
}

void IceGrid::WriteDescriptor() const
{
    const std::string user = geteuid() == 0 ? " user=\"root\"" : "";
    std::ostringstream xml;
    xml << "<icegrid>\n"
        << "  <application name=\"" << kApplication << "\">\n"
        << "    <replica-group id=\"" << kGroup << "\">\n"
        << "      <load-balancing type=\"round-robin\"/>\n"
        << "    </replica-group>\n"
        << "    <server-template id=\"PatchServer\">\n"
        << "      <parameter name=\"name\"/>\n"
        << "      <parameter name=\"port\"/>\n"
        << "      <parameter name=\"published\"/>\n"
        << "      <parameter name=\"dir\"/>\n"
        << "      <server id=\"${name}\" exe=\"icepatch2server\" activation=\"manual\"" << user << ">\n"
        << "        <adapter name=\"IcePatch2\" endpoints=\"tcp -h 127.0.0.1 -p ${port} -t 10000\" replica-group=\""
        << kGroup << "\"/>\n"
        // What the registry hands out: the relay's port with a link. -t: the
        // timeout clients use; without it they get the server's default, 60 s.
        << "        <property name=\"IcePatch2.PublishedEndpoints\" value=\"tcp -h 127.0.0.1 -p ${published} -t 10000\"/>\n"
        << "        <property name=\"IcePatch2.Directory\" value=\"${dir}\"/>\n"
        << "        <property name=\"Ice.Admin.Endpoints\" value=\"tcp -h 127.0.0.1\"/>\n"
        << "      </server>\n"
        << "    </server-template>\n"
        << "    <node name=\"" << kNode << "\">\n";
    for (const std::string& replica : m_replicas)
        xml << "      <server-instance template=\"PatchServer\" name=\"" << replica << "\" port=\""
            << m_ports.at(replica) << "\" published=\""
            << (m_link ? m_relays.at(replica)->Port() : m_ports.at(replica)) << "\" dir=\"" << Directory(replica)
            << "\"/>\n";
    xml << "    </node>\n  </application>\n</icegrid>\n";
    m_root.Write("application.xml", xml.str());
}

void IceGrid::Start(const Files& files)
{
    // icepatch2calc once; the others get copies of its work.
    LayOut(Directory(m_replicas.front()), files);
    RunCalc(Directory(m_replicas.front()));
    for (size_t i = 1; i < m_replicas.size(); ++i)
        fs::copy(Directory(m_replicas.front()), Directory(m_replicas[i]), fs::copy_options::recursive);

    for (int attempt = 1;; ++attempt)
    {
        try
        {
            StartNode();
            return;
        }
        catch (const std::runtime_error&)
        {
            // A port found free may have been taken since by someone else's
            // server: once more from scratch, on other ports.
            if (attempt == 3)
                throw;
            Stop();
            PickPorts();
        }
    }
}

void IceGrid::StartNode()
{
    for (const char* dir : {"registry", "node", "output"})
    {
        std::error_code ignored;
        fs::remove_all(m_root / dir, ignored);
        fs::create_directories(m_root / dir);
    }
    WriteConfiguration();
    WriteDescriptor();

    const std::string config = "--Ice.Config=" + (m_root / "node.cfg");
    const std::string log = m_root / "node.log";
    m_node = fork();
    if (m_node == 0)
    {
        const int null = open("/dev/null", O_RDONLY);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        execlp("icegridnode", "icegridnode", config.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    WaitForNode();
    Admin({"application add '" + (m_root / "application.xml") + "'"});
    for (const std::string& replica : m_replicas)
        StartServer(replica);
}

void IceGrid::WaitForNode()
{
    for (int attempt = 0; attempt < 200; ++attempt)
    {
        int status = 0;
        if (waitpid(m_node, &status, WNOHANG) == m_node)
        {
            m_node = -1;
            throw std::runtime_error("icegridnode ended at start:\n" + Log());
        }
        if (PatchServer::Accepts(m_registryPort) &&
            RunProgram({"icegridadmin", "--Ice.Default.Locator=" + Locator(), "-u", "test", "-p", "test", "-e",
                      std::string("node ping ") + kNode},
                     10000)
                    .output.find("is up") != std::string::npos)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the IceGrid node did not come up:\n" + Log());
}

std::string IceGrid::Admin(const std::vector<std::string>& commands) const
{
    // Short timeouts: a grid that does not answer fails the test, not hangs it.
    std::vector<std::string> argv{"icegridadmin",
                                  "--Ice.Default.Locator=" + Locator(),
                                  "--Ice.Default.Timeout=5000",
                                  "--Ice.Default.InvocationTimeout=15000",
                                  "-u",
                                  "test",
                                  "-p",
                                  "test"};
    for (const std::string& command : commands)
    {
        argv.push_back("-e");
        argv.push_back(command);
    }
    const ProgramRun admin = RunProgram(argv, 20000);
    if (admin.status != 0 || admin.output.find("error:") != std::string::npos)
    {
        std::string joined;
        for (const std::string& command : commands)
            joined += "`" + command + "' ";
        throw std::runtime_error("icegridadmin " + joined + "failed: " + admin.output);
    }
    return admin.output;
}

void IceGrid::StartServer(const std::string& replica)
{
    Admin({"server start " + replica});
    for (int i = 0; i < 500 && !PatchServer::Accepts(m_ports.at(replica)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!PatchServer::Accepts(m_ports.at(replica)))
        throw std::runtime_error(replica + " does not accept connections:\n" + Log());
    Pid(replica);
}

void IceGrid::StopServer(const std::string& replica)
{
    try
    {
        Admin({"server stop " + replica});
    }
    catch (const std::runtime_error& error)
    {
        // Killed before: stopped is what was asked for.
        if (std::string(error.what()).find("already inactive") == std::string::npos)
            throw;
    }
}

void IceGrid::Disable(const std::string& replica)
{
    Admin({"server disable " + replica});
}

void IceGrid::Enable(const std::string& replica)
{
    Admin({"server enable " + replica});
}

void IceGrid::Publish(const std::string& replica, const Files& files)
{
    StopServer(replica);
    LayOut(Directory(replica), files);
    RunCalc(Directory(replica));
    StartServer(replica);
}

void IceGrid::PublishCopy(const std::string& replica, const std::string& from)
{
    StopServer(replica);
    std::error_code ignored;
    fs::remove_all(Directory(replica), ignored);
    fs::copy(Directory(from), Directory(replica), fs::copy_options::recursive);
    StartServer(replica);
}

std::vector<std::string> IceGrid::Serving() const
{
    std::vector<std::string> serving;
    const std::vector<int> ports = PatchServer::ConnectedPorts();
    for (const std::string& replica : m_replicas)
        for (int port : ports)
            if (port == m_ports.at(replica))
            {
                serving.push_back(replica);
                break;
            }
    return serving;
}

pid_t IceGrid::Pid(const std::string& replica)
{
    try
    {
        const pid_t pid = static_cast<pid_t>(std::stol(Admin({"server pid " + replica})));
        m_pids[replica] = pid;
        m_seenPids.insert(pid);
        return pid;
    }
    catch (const std::exception&)
    {
        return -1;
    }
}

bool IceGrid::IsServer(pid_t pid) const
{
    const std::string commandLine = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    return ProcessAlive(pid) && commandLine.rfind("icepatch2server", 0) == 0 &&
           commandLine.find(Root()) != std::string::npos;
}

pid_t IceGrid::RunningPid(const std::string& replica)
{
    // The pid known from its start, if that still is the server: a kill
    // mid-download must not wait for the registry.
    const auto known = m_pids.find(replica);
    const pid_t pid = (known != m_pids.end() && IsServer(known->second)) ? known->second : Pid(replica);
    if (pid <= 0)
        throw std::runtime_error(replica + " is not running");
    return pid;
}

void IceGrid::Kill(const std::string& replica)
{
    const pid_t pid = RunningPid(replica);
    kill(pid, SIGKILL);
    WaitForExit(pid, 5000);
}

void IceGrid::Freeze(const std::string& replica)
{
    const pid_t pid = RunningPid(replica);
    kill(pid, SIGSTOP);
    m_frozen.push_back(pid);
}

void IceGrid::RememberServerPids()
{
    for (const std::string& replica : m_replicas)
        Pid(replica);
}

void IceGrid::KillRegistry()
{
    if (m_node <= 0)
        return;
    RememberServerPids();
    kill(m_node, SIGKILL);
    waitpid(m_node, nullptr, 0);
    m_node = -1;
}

void IceGrid::FreezeRegistry()
{
    if (m_node <= 0)
        return;
    RememberServerPids();
    kill(m_node, SIGSTOP);
    m_nodeFrozen = true;
}

void IceGrid::ThawRegistry()
{
    if (m_node <= 0 || !m_nodeFrozen)
        return;
    kill(m_node, SIGCONT);
    m_nodeFrozen = false;
}

void IceGrid::WaitUntilNamed(const std::vector<std::string>& replicas) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;)
    {
        std::string listed;
        try
        {
            listed = Admin({std::string("adapter endpoints ") + kGroup});
        }
        catch (const std::runtime_error& error)
        {
            listed = error.what(); // a registry still busy with the node
        }
        // One line per adapter of the group: "patch2.IcePatch2: <inactive>"
        // while the registry has no endpoints for it.
        const auto named = [&listed](const std::string& replica) {
            std::istringstream lines(listed);
            const std::string start = replica + ".IcePatch2: ";
            for (std::string line; std::getline(lines, line);)
                if (line.rfind(start, 0) == 0)
                    return line.size() > start.size() &&
                           line.compare(start.size(), std::string::npos, "<inactive>") != 0;
            return false;
        };
        if (std::all_of(replicas.begin(), replicas.end(), named))
            return;
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("the registry does not name the replicas again:\n" + listed + Log());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::vector<unsigned char> IceGrid::Checksum(const std::string& proxy)
{
    Ice::InitializationData init;
    init.properties = Ice::createProperties();
    init.properties->setProperty("Ice.Default.Timeout", "5000");
    init.properties->setProperty("Ice.Default.InvocationTimeout", "10000");
    Ice::CommunicatorHolder ice(init);
    const IcePatch2::FileServerPrx server = IcePatch2::FileServerPrx::uncheckedCast(ice->stringToProxy(proxy));
    const Ice::ByteSeq checksum = server->getChecksum();
    return std::vector<unsigned char>(checksum.begin(), checksum.end());
}

std::string IceGrid::Log() const
{
    std::string log = ReadFile(m_root / "node.log");
    for (const std::string& replica : m_replicas)
        log += ReadFile(m_root / ("output/" + replica + ".err"));
    return log;
}

void IceGrid::Stop()
{
    // A frozen server would hold up its node's shutdown: it goes first.
    for (pid_t pid : m_frozen)
        if (IsServer(pid))
            kill(pid, SIGKILL);
    m_frozen.clear();

    if (m_node > 0)
    {
        if (m_nodeFrozen)
            kill(m_node, SIGCONT);
        m_nodeFrozen = false;
        RememberServerPids();
        try
        {
            Admin({std::string("node shutdown ") + kNode});
        }
        catch (const std::exception&)
        {
            kill(m_node, SIGTERM);
        }
        WaitForExit(m_node, 10000);
        if (ProcessAlive(m_node))
            kill(m_node, SIGKILL);
        waitpid(m_node, nullptr, 0);
        m_node = -1;
    }

    // Servers whose node is gone (killed) are no one's children: ended
    // here, and only while the process is still one of this grid's servers.
    for (pid_t pid : m_seenPids)
        if (IsServer(pid))
        {
            kill(pid, SIGKILL);
            WaitForExit(pid, 5000);
        }
    m_seenPids.clear();
    m_pids.clear();
}
