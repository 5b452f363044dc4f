#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// Reads many datagram sockets from one thread ("udpReadLoop"), so that a host joined to many groups
// pays one wake-up for all the datagrams that arrived together rather than one thread's wake-up per
// datagram. The thread starts with the first socket and ends with the loop. The loop never closes a
// socket. What the handlers post through TaskBatch during one wake-up is queued once they have all
// run, so a queue that gets the datagrams of many sockets wakes once for them.
class UdpReadLoop
{
public:
    // What the loop calls on its thread, with no lock held.
    class IHandler
    {
    public:
        // The socket is readable (or has an error pending); false removes it from the loop.
        virtual bool onSharedReadable(int fd) = 0;

    protected:
        ~IHandler() = default;
    };

    UdpReadLoop() = default;
    ~UdpReadLoop();
    UdpReadLoop(const UdpReadLoop&) = delete;
    UdpReadLoop& operator=(const UdpReadLoop&) = delete;

    // Watches fd for handler; false (logged) when the loop cannot take it.
    bool add(int fd, IHandler* handler);
    // Once it returns, handler is not running for fd and will not be called for it again, and what
    // it posted through TaskBatch has been queued. Called from the loop's thread, it does not wait.
    void remove(int fd);

    size_t watchedCount();

private:
    struct Entry
    {
        IHandler* handler = nullptr;            // borrowed: removed before its owner goes
        uint32_t generation = 0;                // tells a stale event of a reused descriptor apart
    };

    bool startThreadLocked();
    void run();

    std::mutex _lock;                           // guards every member below but _thread
    std::condition_variable _roundDone;         // signalled when a wake-up's handlers and batch are done
    std::vector<Entry> _byFd;                   // indexed by descriptor
    size_t _watched = 0;
    uint32_t _nextGeneration = 1;
    int _epoll = -1;
    int _stopFd = -1;                           // eventfd that ends the thread
    uint64_t _roundsStarted = 0;                // wake-ups whose handlers have begun
    uint64_t _roundsDone = 0;                   // ... and whose batch has been queued
    std::thread::id _loopThread;
    std::thread _thread;
};
