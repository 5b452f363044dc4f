/*
 * Runs shell commands, opens loopback sockets, and builds throwaway network namespaces and veth
 * pairs with the ip tool. A NetNamespace holds a named namespace together with an open descriptor
 * of it; a Scope uses that descriptor to move the calling thread inside, and a VethPair links two
 * namespaces, or one with the caller's own. Failures come back as false, -1, an empty result or an
 * object that is not ok, so callers have to check before they go on. Namespace and interface names
 * contain the pid and a counter, which keeps test processes running side by side apart.
 */
#include "NetTestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace
{
const char* const NETNS_DIR = "/run/netns";
// The maker's pid follows the prefix, as in svt-1234-0; removeStaleNamespaces depends on that
// form.
const char* const NETNS_PREFIX = "svt-";

std::atomic<unsigned> g_nextNamespace{0};
std::atomic<unsigned> g_nextVeth{0};

bool shell(const std::string& cmd)
{
    int rc = system(cmd.c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Namespaces are kept alive by their mount under /run/netns, so a test process that crashed leaves
// its own behind; its pid in the name tells whether it is still running.
void removeStaleNamespaces()
{
    // The first caller in the process does the sweep. Others return at once, without waiting for
    // it to end.
    static std::atomic<bool> done{false};
    if (done.exchange(true))
        return;
    DIR* d = opendir(NETNS_DIR);
    if (d == nullptr)
        return;
    while (dirent* e = readdir(d))
    {
        std::string n = e->d_name;
        if (n.compare(0, strlen(NETNS_PREFIX), NETNS_PREFIX) != 0)
            continue;
        long pid = strtol(n.c_str() + strlen(NETNS_PREFIX), nullptr, 10);
        // strtol stops at the dash behind the pid, and a name without digits gives 0 and is
        // skipped. Signal 0 only asks whether the process exists: ESRCH means it is gone, while
        // EPERM means it runs under another user, so its namespace stays.
        if (pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            shell("ip netns delete " + n + " 2>/dev/null");
    }
    closedir(d);
}

std::string ipPrefix(const NetNamespace* ns)
{
    return ns == nullptr ? std::string("ip ") : "ip -n " + ns->name() + " ";
}
}

bool commandSucceeds(const std::string& cmd)
{
    int status = -1;
    commandOutputStatus(cmd + " >/dev/null 2>&1", &status);
    return status == 0;
}

// Returns what the command wrote to stdout; stderr is not captured. The pipe is read to its end
// before pclose waits for the child, which could otherwise block on a full pipe. status may be
// null; it gets the exit code, or -1 when the command could not be started or did not exit
// normally.
std::string commandOutputStatus(const std::string& cmd, int* status)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
    {
        if (status != nullptr)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    if (status != nullptr)
        *status = (rc != -1 && WIFEXITED(rc)) ? WEXITSTATUS(rc) : -1;
    return out;
}

namespace
{
// True when a socket of this type binds 127.0.0.1:port (0: any port, written back to *port).
bool bindsLoopback(int type, int* port)
{
    // The socket is closed again before the return, so true means that the port was free a moment
    // ago, not that it is held.
    int s = ::socket(AF_INET, type, 0);
    if (s < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(*port));
    socklen_t len = sizeof(a);
    bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
              ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(s);
    *port = ntohs(a.sin_port);
    return ok;
}
}

int freeLoopbackPort()
{
    // Below the kernel's ephemeral range (32768 and up by default): a port picked here and given
    // back before the server binds it can't be taken meanwhile by an outgoing connection or by
    // another process's bind to port 0, as happens with the suite's tests running side by side.
    // The same range as the Python cases' picker.
    static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    // The generator is shared by all threads of the process and is not thread-safe by itself.
    static std::mutex pickLock;
    std::lock_guard<std::mutex> g(pickLock);
    for (int i = 0; i < 500; i++)
    {
        int port = 20000 + static_cast<int>(pick() % 10000);
        int udp = port;
        // The port, from 20000 to 29999, must be free for both TCP and UDP. Each probe writes its
        // port back, hence the separate copy for UDP.
        if (bindsLoopback(SOCK_STREAM, &port) && bindsLoopback(SOCK_DGRAM, &udp))
            return port;
    }
    // After 500 misses the kernel picks a port, checked for TCP only. The result is 0 if even that
    // bind fails.
    int port = 0;
    bindsLoopback(SOCK_STREAM, &port);
    return port;
}

HeldNameServer::HeldNameServer(const std::string& resolvConfPath)
{
    FILE* f = fopen(resolvConfPath.c_str(), "w");
    if (f == nullptr)
    {
        _failure = resolvConfPath + ": " + strerror(errno);
        return;
    }
    // One attempt with a long timeout keeps a lookup pending for up to 20 seconds instead of
    // sending the query again, so a test can hold it and answer later.
    fputs("nameserver 127.0.0.1\noptions timeout:20 attempts:1\n", f);
    fclose(f);
    if (!commandSucceeds("ip link set lo up"))
    {
        _failure = "ip link set lo up failed";
        return;
    }
    // The mount covers /etc/resolv.conf for the caller's whole mount namespace. The destructor
    // closes only the socket, so the mount outlives this object.
    if (mount(resolvConfPath.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    {
        _failure = std::string("bind mount of /etc/resolv.conf: ") + strerror(errno);
        return;
    }
    // Non-blocking, so that answerHeld can drain the queued queries and stop when none is left.
    _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        _failure = std::string("name server socket: ") + strerror(errno);
}

HeldNameServer::~HeldNameServer()
{
    if (_fd >= 0)
        ::close(_fd);
}

size_t HeldNameServer::answerHeld()
{
    size_t answered = 0;
    uint8_t q[1500];
    sockaddr_storage from;
    socklen_t fromLen = sizeof(from);
    // Queries wait in the socket's buffer until this call. The loop ends when the buffer is empty
    // or a datagram is shorter than the 12-byte DNS header. recvfrom overwrites fromLen, so it is
    // reset for each round.
    for (ssize_t n; _fd >= 0 && (n = recvfrom(_fd, q, sizeof(q), 0, reinterpret_cast<sockaddr*>(&from), &fromLen)) >= 12;
         fromLen = sizeof(from))
    {
        // The query echoed with the answer bit and "no such name" set.
        q[2] = static_cast<uint8_t>(0x80 | (q[2] & 0x79));
        // The mask above keeps the opcode and the recursion-desired bit and clears the
        // authoritative and truncated bits, so 0x01 becomes 0x81. This byte sets recursion
        // available and code 3, NXDOMAIN.
        q[3] = 0x83;
        (void)!sendto(_fd, q, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        ++answered;
    }
    return answered;
}

// port is output only: the kernel picks it, and it is written on success alone. socketFlags are
// joined to the socket type, for example SOCK_NONBLOCK. The caller closes the returned descriptor.
int bindLoopbackUdp(uint16_t* port, int socketFlags)
{
    int s = ::socket(AF_INET, SOCK_DGRAM | socketFlags, 0);
    if (s < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    {
        ::close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

void sendLoopbackUdp(uint16_t port, const void* data, size_t size)
{
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(s, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ::close(s);
}

int listenTcp(const char* address, int* port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof(a);
    // inet_pton takes a numeric IPv4 address only, so a host name ends in -1. The port is left 0
    // for the kernel to choose.
    if (::inet_pton(AF_INET, address, &a.sin_addr) != 1 || ::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(s, 64) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    {
        ::close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

int connectLoopbackTcp(int port, int receiveTimeoutSecs)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    if (receiveTimeoutSecs > 0)
    {
        // With the timeout set, a silent peer makes recv fail after that many seconds; with 0 it
        // would block without limit.
        timeval tv{receiveTimeoutSecs, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    {
        ::close(s);
        return -1;
    }
    return s;
}

std::vector<std::string> processThreadNames()
{
    std::vector<std::string> names;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return names;
    while (dirent* e = readdir(d))
    {
        if (e->d_name[0] == '.')
            continue;
        // A thread may end between the listing and this read; it then appears as an empty name.
        std::string comm = readFileText(std::string("/proc/self/task/") + e->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        names.push_back(comm);
    }
    closedir(d);
    return names;
}

std::string readFileText(const std::string& path)
{
    std::string out;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

NetNamespace::NetNamespace()
{
    removeStaleNamespaces();
    _name = NETNS_PREFIX + std::to_string(getpid()) + "-" + std::to_string(g_nextNamespace++);
    if (!shell("ip netns add " + _name))
        return;
    // The descriptor is what Scope passes to setns. If this or the next step fails, the namespace
    // is deleted here and _fd stays -1, so the destructor has nothing to undo.
    _fd = open((std::string(NETNS_DIR) + "/" + _name).c_str(), O_RDONLY | O_CLOEXEC);
    if (_fd < 0 || !ip("link set lo up"))
    {
        if (_fd >= 0)
            close(_fd);
        _fd = -1;
        shell("ip netns delete " + _name + " 2>/dev/null");
    }
}

NetNamespace::~NetNamespace()
{
    if (_fd < 0)
        return;
    // An open descriptor would keep the namespace alive after its name is deleted.
    close(_fd);
    shell("ip netns delete " + _name);
}

bool NetNamespace::ip(const std::string& args) const
{
    return ok() && shell("ip -n " + _name + " " + args);
}

std::string NetNamespace::exec(const std::string& command, int* status) const
{
    if (!ok())
    {
        if (status != nullptr)
            *status = -1;
        return std::string();
    }
    // Inside single quotes a quote can't be escaped, so each one closes the string, adds an
    // escaped quote and opens it again: it's becomes it'\''s.
    std::string quoted;
    for (char c : command)
        quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return commandOutputStatus("ip netns exec " + _name + " sh -c '" + quoted + "'", status);
}

NetNamespace::Scope::Scope(const NetNamespace& ns)
{
    if (!ns.ok())
        return;
    // Opened before setns, since afterwards this path would lead to the new namespace. setns moves
    // only the calling thread, so the Scope must be destroyed on the thread that made it.
    _home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (_home < 0)
        return;
    _entered = setns(ns.fd(), CLONE_NEWNET) == 0;
}

NetNamespace::Scope::~Scope()
{
    if (_home < 0)
        return;
    if (_entered && setns(_home, CLONE_NEWNET) != 0)
        abort();                        // a test thread left in the wrong namespace would mislead every later check
    close(_home);
}

// A null namespace stands for the caller's own. The pair keeps the pointer a for its destructor,
// so that NetNamespace object has to outlive it.
VethPair::VethPair(const NetNamespace* a, const std::string& addressA, const NetNamespace* b,
                   const std::string& addressB)
    : _a(a)
{
    const std::string id = std::to_string(getpid()) + "_" + std::to_string(g_nextVeth++);
    _nameA = "sv" + id + "a";
    _nameB = "sv" + id + "b";
    // Linux interface names hold at most 15 characters. With pid 4194304 and counter 10000,
    // sv4194304_10000a has 16 and becomes v4194304_10000a. Both names are equally long, so one
    // test is enough.
    if (_nameA.size() > 15)
    {
        // Very large pids: keep the end, which is the part that differs.
        _nameA = "v" + _nameA.substr(_nameA.size() - 14);
        _nameB = "v" + _nameB.substr(_nameB.size() - 14);
    }
    if ((a != nullptr && !a->ok()) || (b != nullptr && !b->ok()))
        return;

    std::string cmd = "ip link add " + _nameA;
    if (a != nullptr)
        cmd += " netns " + a->name();
    cmd += " type veth peer name " + _nameB;
    if (b != nullptr)
        cmd += " netns " + b->name();
    if (!shell(cmd))
        return;

    struct End
    {
        const NetNamespace* ns;
        const std::string& name;
        const std::string& address;
    };
    // Either end may lie in the caller's own namespace; that end gets its address and is brought
    // up, but the multicast route is left alone there.
    for (const End& end : {End{a, _nameA, addressA}, End{b, _nameB, addressB}})
    {
        const std::string ip = ipPrefix(end.ns);
        if (!end.address.empty())
        {
            // A colon marks an IPv6 address. nodad skips duplicate address detection, so the
            // address can be used at once.
            const bool v6 = end.address.find(':') != std::string::npos;
            if (!shell(ip + "addr add " + end.address + " dev " + end.name + (v6 ? " nodad" : "")))
                return;
        }
        if (!shell(ip + "link set " + end.name + " multicast on up"))
            return;
        // IPv6 multicast routes come with every interface that is up; IPv4 needs one.
        if (end.ns != nullptr && !shell(ip + "route replace 224.0.0.0/4 dev " + end.name))
            return;
    }
    // Set only after both ends are complete. After an early return the destructor still removes
    // what was made.
    _ok = true;
}

VethPair::~VethPair()
{
    // Deleting one end deletes the pair; it is already gone when its namespace went first.
    shell(ipPrefix(_a) + "link del " + _nameA + " 2>/dev/null");
}

bool prepareLoopbackMulticast(const NetNamespace& ns)
{
    return ns.ip("link set lo multicast on") && ns.ip("route replace 224.0.0.0/4 dev lo");
}

bool withoutLinkLocal(const NetNamespace& ns, const std::string& dev)
{
    // Address generation is turned off first, so the kernel does not make a new link-local address
    // after the flush.
    return ns.ip("link set " + dev + " addrgenmode none") && ns.ip("addr flush dev " + dev + " scope link");
}

size_t countOccurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Moving on by one counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}
