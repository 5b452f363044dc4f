#pragma once

#include "IExternalHealthCheckNotifications.h"
#include "SonvekSemaphore.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// A TCP port that outside monitors probe to learn that the service is alive. Every accepted
// connection counts as one health check; nothing is ever written to it. It is either closed at once
// or held until the prober closes it.
class ExternalHealthCheckResponder
{
public:
    // An outsider could otherwise make the service hold any number of descriptors.
    static constexpr size_t MAX_HELD_CONNECTIONS = 256;

    ExternalHealthCheckResponder(int listenPort, bool immediateClose, IExternalHealthCheckNotifications* notifications);
    virtual ~ExternalHealthCheckResponder();

    ExternalHealthCheckResponder(const ExternalHealthCheckResponder&) = delete;
    ExternalHealthCheckResponder& operator=(const ExternalHealthCheckResponder&) = delete;

    // Returns once both threads run, without waiting for the port: a port that cannot be opened
    // shows in the error log and is retried. True also when already running; false only when a
    // thread cannot be created.
    bool start();

    // Joins both threads and closes the listening socket and every held connection.
    void stop();

private:
    struct HeldConnection
    {
        int fd;
        uint64_t serial;    // tells a held connection from a later one given the same descriptor
    };

    void acceptorThread();
    void readerThread();
    bool setUpListener();
    void cleanupAcceptorSocket();
    void addReaderSocket(int fd);
    void removeReaderSocket(const HeldConnection& held);
    void clearReaderSockets();
    void waitForStopOrTimeout(int ms);
    void closeWakeDescriptors();

    int _listenPort;
    bool _immediateClose;
    std::atomic<int> _sd{-1};                   // listening socket; closed only by the acceptor
    std::atomic<bool> _running{false};
    IExternalHealthCheckNotifications* _notifications;  // borrowed: the owner outlives the responder

    std::thread _acceptorThreadHandle;
    SonvekSemaphore _sigAcceptorThreadRunning;
    SonvekSemaphore _sigAcceptorThreadDone;
    std::thread _readerThreadHandle;
    SonvekSemaphore _sigReaderThreadRunning;
    SonvekSemaphore _sigReaderThreadDone;

    int _stopFd = -1;           // eventfd raised once by stop(); wakes both threads from any wait
    int _readerWakeFd = -1;     // eventfd raised when a connection is added, so it is watched at once

    std::mutex _readerSocketsLock;              // guards _readerSockets and _nextSerial
    std::vector<HeldConnection> _readerSockets; // oldest first
    uint64_t _nextSerial = 0;
};
