#pragma once

#include "LogThrottle.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

class IConnection;
class Kestrix;
struct event_base;
struct evconnlistener;

// The TCP listener and what becomes of each accepted socket: handed to "kxMainQ", judged against
// the connection limits, given an id, the default identity and the least-loaded loop, wrapped in a
// link and listed, and challenged when it is to prove itself.
// Runs on: kxMainQ; the listener's callback runs on its loop's I/O thread and only posts.
class AcceptPath
{
public:
    explicit AcceptPath(Kestrix& kx) : _kx(kx), _cpuRefusalWarnings(CPU_REFUSAL_WARNING_INTERVAL_MS) {}
    ~AcceptPath();

    AcceptPath(const AcceptPath&) = delete;
    AcceptPath& operator=(const AcceptPath&) = delete;

    // The listener on base, bound to address; false (the reason logged) when it cannot be made.
    bool listen(event_base* base, const sockaddr* address, socklen_t addressLen, int backlog);
    void close();

    static void cb_OnAccept(evconnlistener* listener, int fd, sockaddr* address, int socklen, void* ctx);
    void processIncomingConnection(int sd);
    IConnection* internal_processIncomingConnection(int sd, const uint8_t* clientAuthMaterial, size_t caumSz);
    // Whether one more link may come in (the CPU load, the routing queue's depths, the number of
    // links); beingJudged is a listed link that does not compete with itself.
    bool canNewClientConnectionBeAcceptedDueToLimits(IConnection* beingJudged = nullptr);

private:
    void sendChallenge(IConnection* c);

    // Once per interval at most while the CPU limit keeps refusing links.
    static constexpr uint64_t CPU_REFUSAL_WARNING_INTERVAL_MS = 10000;

    Kestrix& _kx;                           // borrowed: the owner
    evconnlistener* _listener = nullptr;    // owned: from listen() to close()
    LogThrottle _cpuRefusalWarnings;        // kxMainQ only: the CPU refusal's warning
};
