#pragma once

#include <sched.h>
#include <sys/mount.h>

#include "CapturingLogger.h"
#include "Eventually.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Network helpers for tests. Tests send only to loopback or into namespaces they make themselves:
// - runInPrivateNamespaces: an anonymous namespace (network, mounts) for one function;
// - NetNamespace and VethPair: named network namespaces joined by veth pairs, for tests that need
//   two hosts (an engine in each, or a peer tool started with NetNamespace::exec);
// - PacketCapture (PacketCapture.h): tshark on an interface of a named namespace.

// Runs body on a thread of its own inside fresh namespaces, so a test can shape interfaces or the
// hosts file without touching the rest of the suite. Threads and child processes that body starts
// inherit the namespaces. False when the namespaces cannot be made here (the test then skips).
template <typename F>
bool runInPrivateNamespaces(int cloneFlags, const std::string& hostsFile, F body)
{
    bool made = false;
    std::thread t([&] {
        if (unshare(cloneFlags) != 0)
            return;
        if (cloneFlags & CLONE_NEWNS)
        {
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return;
            if (!hostsFile.empty() && mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
                return;
        }
        made = true;
        body();
    });
    t.join();
    return made;
}

// Runs a shell command and returns its standard output.
inline std::string commandOutput(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Runs a shell command and gives its standard output; its exit status (or -1) goes to *status.
std::string commandOutputStatus(const std::string& cmd, int* status);

// Runs a shell command with its output discarded; true when it exits with 0.
bool commandSucceeds(const std::string& cmd);

// The whole content of a file (empty when it cannot be read); for /proc entries and capture files.
std::string readFileText(const std::string& path);
// How many times what occurs in text (overlapping ones too).
size_t countOccurrences(const std::string& text, const std::string& what);

// The names of this process's threads (their /proc comm, without the newline).
std::vector<std::string> processThreadNames();

// A loopback port free for TCP and UDP right now, outside the kernel's ephemeral range.
int freeLoopbackPort();

// A UDP socket bound to a port the system picks on 127.0.0.1 (given in *port), or -1; socketFlags
// joins SOCK_DGRAM (e.g. SOCK_NONBLOCK). The caller closes it.
int bindLoopbackUdp(uint16_t* port, int socketFlags = 0);

// A name server on 127.0.0.1:53 of the calling thread's network namespace that holds every query
// until answerHeld() answers them "no such name", so a host-name lookup waits as long as a test
// wants. Run it inside runInPrivateNamespaces(CLONE_NEWNET | CLONE_NEWNS, ...): it binds
// /etc/resolv.conf to resolvConfPath, a file it writes to point at itself (one attempt, 20 s).
class HeldNameServer
{
public:
    explicit HeldNameServer(const std::string& resolvConfPath);
    ~HeldNameServer();
    HeldNameServer(const HeldNameServer&) = delete;
    HeldNameServer& operator=(const HeldNameServer&) = delete;

    // Empty when the server runs; otherwise what stopped it.
    const std::string& failure() const { return _failure; }
    // Answers every query waiting now; the number answered.
    size_t answerHeld();

private:
    int _fd = -1;
    std::string _failure;
};

// Sends size bytes as one datagram, from a socket of its own, to 127.0.0.1:port.
void sendLoopbackUdp(uint16_t port, const void* data, size_t size);

// A TCP socket listening on address (IPv4 text) at a port the system picks (given in *port), or
// -1; the caller closes it.
int listenTcp(const char* address, int* port);

// A TCP socket connected to 127.0.0.1:port, or -1 when nobody accepts there; the caller closes it.
// With receiveTimeoutSecs, a read waits at most that long.
int connectLoopbackTcp(int port, int receiveTimeoutSecs = 0);

// A named network namespace for one test, with lo up, removed (with every interface in it) when the
// object goes, also when the test fails on the way. Names are unique per process and object
// ("svt-<pid>-<n>"); namespaces that a crashed test process left behind are removed by the next
// process that makes one.
class NetNamespace
{
public:
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    // False when namespaces cannot be made here; the test then skips.
    bool ok() const { return _fd >= 0; }
    const std::string& name() const { return _name; }
    // An open descriptor of the namespace (for setns), -1 when not made.
    int fd() const { return _fd; }

    // Runs "ip -n <name> <args>"; true when it exits with 0.
    bool ip(const std::string& args) const;
    // Runs a shell command inside the namespace (ip netns exec) and gives its standard output.
    std::string exec(const std::string& command, int* status = nullptr) const;

    // Moves the calling thread into the namespace until the object goes; sockets made meanwhile stay
    // in the namespace, threads started meanwhile start there.
    class Scope
    {
    public:
        explicit Scope(const NetNamespace& ns);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        bool entered() const { return _entered; }

    private:
        int _home = -1;                 // the thread's namespace before, owned
        bool _entered = false;
    };

    // Runs fn on a thread of its own inside the namespace and waits for it; false (fn not run) when
    // the thread could not enter.
    template <typename F>
    bool run(F fn) const
    {
        bool entered = false;
        std::thread t([&] {
            Scope in(*this);
            entered = in.entered();
            if (entered)
                fn();
        });
        t.join();
        return entered;
    }

    // Starts a thread that runs fn inside the namespace (fn is not run when it cannot enter); the
    // caller joins it.
    template <typename F>
    std::thread thread(F fn) const
    {
        return std::thread([this, fn = std::move(fn)]() mutable {
            Scope in(*this);
            if (in.entered())
                fn();
        });
    }

private:
    std::string _name;
    int _fd = -1;
};

// A veth pair between two namespaces; a null namespace is the one the test runs in (shared by every
// test of the run: no routes are changed there). Each end gets its address when one is given
// ("10.7.0.1/24", "fd00:7::1/64"; IPv6 without duplicate detection, so it is usable at once), is up
// with multicast on, and in a named namespace carries the IPv4 multicast route (224.0.0.0/4; the
// latest pair made in a namespace takes it).
// Interface names are unique per process and object and at most 15 characters. The pair is deleted
// when the object goes; deleting either namespace deletes it too.
class VethPair
{
public:
    VethPair(const NetNamespace* a, const std::string& addressA, const NetNamespace* b, const std::string& addressB);
    ~VethPair();
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    bool ok() const { return _ok; }
    const std::string& nameA() const { return _nameA; }
    const std::string& nameB() const { return _nameB; }

private:
    const NetNamespace* _a;
    std::string _nameA;
    std::string _nameB;
    bool _ok = false;
};

// Routes IPv4 multicast over lo in a named namespace, as the suite's own namespace does, so that
// connections there can talk to groups without any other interface.
bool prepareLoopbackMulticast(const NetNamespace& ns);

// Removes the interface's link-local IPv6 addresses and keeps new ones from coming, so that its
// first IPv6 address is the one the test gave it.
bool withoutLinkLocal(const NetNamespace& ns, const std::string& dev);
