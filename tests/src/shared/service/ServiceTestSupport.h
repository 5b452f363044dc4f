#pragma once

// Small helpers of the service tests: loopback sockets, the process's descriptors and threads.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>

namespace ServiceTestSupport
{
    // A TCP port nobody listens on right now (the test namespace has no other users).
    inline int freeTcpPort()
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        close(s);
        return ntohs(a.sin_port);
    }

    // A connected socket to 127.0.0.1:port, or -1.
    inline int connectLoopback(int port)
    {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return -1;
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        {
            close(s);
            return -1;
        }
        return s;
    }

    // A socket that holds 0.0.0.0:port as a listener.
    inline int holdPort(int port)
    {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(s, 1) != 0)
        {
            close(s);
            return -1;
        }
        return s;
    }

    inline std::set<std::string> entriesOf(const char* dir)
    {
        std::set<std::string> out;
        DIR* d = opendir(dir);
        if (d == nullptr)
            return out;
        while (dirent* e = readdir(d))
        {
            if (e->d_name[0] != '.')
                out.insert(e->d_name);
        }
        closedir(d);
        return out;
    }

    // The process's open descriptors with what each refers to, the listing's own descriptor left out.
    inline std::set<std::string> openDescriptors()
    {
        std::set<std::string> out;
        for (const auto& fd : entriesOf("/proc/self/fd"))
        {
            char target[512] = {0};
            std::string path = "/proc/self/fd/" + fd;
            ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
            if (n > 0)
                out.insert(fd + " -> " + target);
        }
        std::set<std::string> clean;
        for (const auto& e : out)
        {
            if (e.find("/proc/") == std::string::npos)
                clean.insert(e);
        }
        return clean;
    }

    // How many threads of this process carry the name.
    inline int threadsNamed(const std::string& name)
    {
        int n = 0;
        for (const auto& tid : entriesOf("/proc/self/task"))
        {
            std::ifstream f("/proc/self/task/" + tid + "/comm");
            std::string comm;
            std::getline(f, comm);
            n += (comm == name);
        }
        return n;
    }
}
