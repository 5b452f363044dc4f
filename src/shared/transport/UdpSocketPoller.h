#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

// The sink of one watched socket. Both calls run on the poller's thread with the poller's lock
// held: a sink may add sockets and remove them with removeSocketWithoutStop, but must not stop the
// poller (the thread cannot join itself).
class IUdpSocketPollerNotifications
{
public:
    virtual ~IUdpSocketPollerNotifications() = default;
    // The socket is readable; false removes it from the poller.
    virtual bool onPolledSocketReadable(void* ctx, int fd) = 0;
    // The socket reported POLLERR, POLLHUP or POLLNVAL; it has already been removed.
    virtual void onPolledSocketError(void* ctx, int fd, short revents) = 0;
};

// Watches many datagram sockets with one thread ("udpPoller") and one poll call per cycle. The
// thread starts with the first socket and ends with the last. The poller never closes a socket.
class UdpSocketPoller
{
public:
    UdpSocketPoller();
    virtual ~UdpSocketPoller();

    // Stops the thread and forgets every socket.
    void start();
    void stop();
    void stopThread();

    // Inserts or replaces the entry for sock; the first entry starts the thread.
    void addSocket(int sock, void* ctx, IUdpSocketPollerNotifications* notifications);
    // Removes the entry; the last one stops the thread.
    void removeSocket(int sock);
    void removeSocketWithoutStop(int sock);

    bool isWatching(int sock);
    bool isRunning() const { return _running; }

private:
    struct SocketTracker
    {
        int _fd;
        void* _ctx;
        IUdpSocketPollerNotifications* _notificationSink;   // borrowed
    };

    void startThread();
    void joinThread();
    void pollerThread();
    // Ends the thread from inside when its table has run empty.
    void selfStop(const char* why);

    std::recursive_mutex _objectLock;           // guards every member below
    std::map<int, SocketTracker> _sockets;
    bool _socketsChanged = false;
    std::atomic<bool> _running{false};          // also polled by the thread between cycles
    std::thread _th;
};
