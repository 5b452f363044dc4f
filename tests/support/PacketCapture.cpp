/*
 * Runs tshark as a child process inside the namespace and learns from marked datagrams when its
 * file has caught up. The constructor forks the child and blocks until the start marker is in the
 * file or the time limit passes; fields() goes through finish() before a second tshark reads that
 * file. A positive _pid means a child still to be stopped, so finish() does its work once and the
 * destructor may call it again. The namespace is held by reference and must outlive the object.
 */
#include "PacketCapture.h"

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{
std::string makeTempDir()
{
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/sv-capture-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    return dir == nullptr ? std::string() : std::string(dir);
}

// One datagram to a literal address; the caller's thread decides the namespace.
void sendProbe(const std::string& to, const std::string& marker)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* ai = nullptr;
    if (getaddrinfo(to.c_str(), std::to_string(PacketCapture::PROBE_PORT).c_str(), &hints, &ai) != 0)
        return;
    int s = socket(ai->ai_family, SOCK_DGRAM, 0);
    if (s >= 0)
    {
        sendto(s, marker.data(), marker.size(), 0, ai->ai_addr, ai->ai_addrlen);
        close(s);
    }
    freeaddrinfo(ai);
}
}

PacketCapture::PacketCapture(const NetNamespace& ns, const std::string& iface, const std::string& filter,
                             const std::string& probeTo)
    : _ns(ns), _probeTo(probeTo), _dir(makeTempDir()), _file(_dir + "/cap.pcap")
{
    if (_dir.empty())
        return;
    const std::string err = _dir + "/err";
    ns.run([&] {
        std::vector<std::string> args = {"tshark", "-q", "-i", iface, "-f", filter, "-F", "pcap", "-w", _file};
        std::vector<char*> argv;
        // argv points into the strings of args, which must stay unchanged until the exec.
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // Forked from this thread, the child starts in the thread's network namespace.
        _pid = fork();
        if (_pid == 0)
        {
            // The child's pid becomes its group's number, which lets finish() signal the group as
            // -_pid.
            setpgid(0, 0);
            int devnull = open("/dev/null", O_WRONLY);
            int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(devnull, 1);
            dup2(errFd, 2);
            execvp("tshark", argv.data());
            // _exit skips the exit handlers and stdio buffers copied from the test process.
            _exit(127);
        }
    });
    // Still -1 when the thread could not enter the namespace or the fork failed.
    if (_pid <= 0)
        return;
    _started = probeUntilCaptured("sv-capture-start");
}

PacketCapture::~PacketCapture()
{
    finish();
    if (!_dir.empty())
        system(("rm -rf " + _dir).c_str());
}

std::string PacketCapture::fields(const std::string& fieldArgs)
{
    finish();
    return commandOutput("tshark -r " + _file + " -Y 'not udp.port==" + std::to_string(PROBE_PORT) +
                         "' -T fields -E separator=, " + fieldArgs + " 2>/dev/null");
}

// tshark loads every dissector before it captures: slow on a busy machine.
bool PacketCapture::probeUntilCaptured(const std::string& marker)
{
    const int startupLimitMs = 90000;
    return eventually([&] {
        // Each round sends a fresh probe, since one sent before tshark listens is never captured.
        _ns.run([&] { sendProbe(_probeTo, marker); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return readFileText(_file).find(marker) != std::string::npos;
    }, startupLimitMs);
}

void PacketCapture::finish()
{
    if (_pid <= 0)
        return;
    probeUntilCaptured("sv-capture-end");
    // The whole group, so tshark's capture child gets the signal too.
    kill(-_pid, SIGINT);
    int status;
    waitpid(_pid, &status, 0);
    _pid = -1;
}
