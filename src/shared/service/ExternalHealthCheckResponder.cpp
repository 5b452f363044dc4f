/*
 * Answers TCP health probes on a port: accepting the connection is the whole answer, and no data
 * is sent. The acceptor thread listens, tells the notification object of each connection, and
 * either closes it at once or adds it to a locked list. The reader thread polls a copy of that
 * list, discards what probers send and closes connections that have ended. Both threads stop when
 * _running is cleared and the stop eventfd is raised; a second eventfd tells the reader that the
 * list has grown. The eventfds are made before the threads and closed after the threads are
 * joined.
 */
#include "ExternalHealthCheckResponder.h"

#include "Log.h"
#include "Platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace
{
    const char* const TAG = "ExternalHealthCheckResponder";

    constexpr int LISTEN_BACKLOG = 5;
    constexpr int RETRY_STEP_MS = 100;
    constexpr int MAX_RETRY_DELAY_MS = 1000;
    constexpr int READER_WAIT_MS = 1000;
    constexpr size_t READ_CHUNK_BYTES = 256;
    constexpr uint64_t COUNT_LOG_EVERY = 10;

    void shutdownAndClose(int fd)
    {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    // Adds 1 to the eventfd's counter, which keeps the descriptor readable until somebody reads
    // it.
    void raise(int eventFd)
    {
        if (eventFd >= 0)
        {
            uint64_t one = 1;
            ssize_t rc = ::write(eventFd, &one, sizeof(one));
            (void)rc;   // an eventfd that is already raised stays raised
        }
    }
}

// The notification object is borrowed and used without a null check, so it must exist and stay
// alive until stop() has returned.
ExternalHealthCheckResponder::ExternalHealthCheckResponder(int listenPort, bool immediateClose,
                                                           IExternalHealthCheckNotifications* notifications)
    : _listenPort(listenPort), _immediateClose(immediateClose), _notifications(notifications)
{
}

ExternalHealthCheckResponder::~ExternalHealthCheckResponder()
{
    stop();
}

// True means that both threads run, not that the port is bound: the acceptor sets up the listener
// itself and keeps retrying if that fails.
bool ExternalHealthCheckResponder::start()
{
    if (_running)
        return true;

    LOG_D(TAG, "{%p} starting on port %d", this, _listenPort);

    _stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    _readerWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_stopFd < 0 || _readerWakeFd < 0)
    {
        LOG_E(TAG, "{%p} eventfd() failed: %s", this, strerror(errno));
        // One of the two may have been created, so each is checked and closed on its own.
        closeWakeDescriptors();
        return false;
    }

    _running = true;
    _sigAcceptorThreadRunning.reset();
    _sigAcceptorThreadDone.reset();
    try
    {
        _acceptorThreadHandle = std::thread(&ExternalHealthCheckResponder::acceptorThread, this);
    }
    catch (const std::system_error& e)
    {
        LOG_E(TAG, "{%p} cannot start the acceptor thread: %s", this, e.what());
        _running = false;
        closeWakeDescriptors();
        return false;
    }
    _sigAcceptorThreadRunning.wait();

    _sigReaderThreadRunning.reset();
    _sigReaderThreadDone.reset();
    try
    {
        _readerThreadHandle = std::thread(&ExternalHealthCheckResponder::readerThread, this);
    }
    catch (const std::system_error& e)
    {
        LOG_E(TAG, "{%p} cannot start the reader thread: %s", this, e.what());
        _running = false;
        // The acceptor is already running and may hold connections by now. It has to be woken and
        // joined before the list is emptied, or it could add another one afterwards.
        raise(_stopFd);
        _acceptorThreadHandle.join();
        clearReaderSockets();
        closeWakeDescriptors();
        return false;
    }
    _sigReaderThreadRunning.wait();

    LOG_D(TAG, "{%p} started", this);
    return true;
}

void ExternalHealthCheckResponder::stop()
{
    if (!_running)
        return;

    LOG_D(TAG, "{%p} stopping", this);
    // Cleared before the eventfd is raised, so that a thread woken by it finds the flag down and
    // leaves its loop.
    _running = false;

    // The listening socket is closed by the acceptor alone: touching it here by number could hit
    // a descriptor the acceptor has just closed and the process has already reused.
    raise(_stopFd);

    _sigAcceptorThreadDone.wait();
    _acceptorThreadHandle.join();
    _sigReaderThreadDone.wait();
    _readerThreadHandle.join();

    // Both threads have been joined, so nothing can add a connection or poll these descriptors any
    // more.
    clearReaderSockets();
    closeWakeDescriptors();
    LOG_D(TAG, "{%p} stopped", this);
}

void ExternalHealthCheckResponder::acceptorThread()
{
    PlatformMarkLibraryThread();
    PlatformSetThreadName("extHcAcceptor");
    _sigAcceptorThreadRunning.notify();

    uint64_t healthChecks = 0;
    int retryDelayMs = 0;
    while (_running)
    {
        if (retryDelayMs > 0)
        {
            waitForStopOrTimeout(retryDelayMs);
            if (!_running)
                break;
        }
        // The first attempt runs without a wait. After failures the waits grow by 100 ms, so the
        // second attempt waits 100, the third 200, and from the eleventh on each waits 1000.
        retryDelayMs = std::min(retryDelayMs + RETRY_STEP_MS, MAX_RETRY_DELAY_MS);
        if (!setUpListener())
            continue;

        while (_running)
        {
            const int sd = _sd.load();
            // There is no timeout, so only a connection, an error, a signal or the stop eventfd
            // ends this wait. After a signal the revents are still 0, and the check below goes
            // round again.
            pollfd fds[2] = {{sd, POLLIN, 0}, {_stopFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            {
                LOG_E(TAG, "{%p} accept() on port %d failed", this, _listenPort);
                retryDelayMs = 0;
                break;
            }
            if (!_running)
                break;
            if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0)
                continue;

            // The accepted socket does not inherit the listener's non-blocking mode on Linux,
            // which is why the reader asks for MSG_DONTWAIT. SOCK_CLOEXEC keeps it out of programs
            // the process launches.
            const int fd = ::accept4(sd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
            {
                // Runs on the acceptor thread before the connection is closed or held, so a slow
                // handler delays the next accept.
                _notifications->onExternalHealthCheck();
                healthChecks++;
                if (healthChecks % COUNT_LOG_EVERY == 0)
                {
                    LOG_D(TAG, "{%p} %llu health checks on port %d so far", this,
                          static_cast<unsigned long long>(healthChecks), _listenPort);
                }
                if (_immediateClose)
                    shutdownAndClose(fd);
                else
                    addReaderSocket(fd);
                continue;
            }

            // The prober gave up between the wake-up and the accept: nothing to do.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            if (!_running)
                break;
            LOG_E(TAG, "{%p} accept() on port %d failed", this, _listenPort);
            retryDelayMs = 0;
            break;
        }
    }

    // Done before the signal, so the port is released by the time stop() goes on.
    cleanupAcceptorSocket();
    _sigAcceptorThreadDone.notify();
}

bool ExternalHealthCheckResponder::setUpListener()
{
    // Any earlier listener is closed first, since it would still occupy the port that bind()
    // needs.
    cleanupAcceptorSocket();

    const int sd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sd < 0)
    {
        LOG_E(TAG, "{%p} socket() on port %d failed", this, _listenPort);
        return false;
    }
    _sd = sd;

    int one = 1;
    // Lets bind() succeed while connections of an earlier listener on this port linger in
    // TIME_WAIT.
    if (::setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
    {
        LOG_E(TAG, "{%p} setsockopt() on port %d failed", this, _listenPort);
        cleanupAcceptorSocket();
        return false;
    }

    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(_listenPort));
    if (::bind(sd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    {
        LOG_E(TAG, "{%p} bind() on port %d failed", this, _listenPort);
        cleanupAcceptorSocket();
        return false;
    }

    if (::listen(sd, LISTEN_BACKLOG) != 0)
    {
        LOG_E(TAG, "{%p} listen() on port %d failed", this, _listenPort);
        cleanupAcceptorSocket();
        return false;
    }
    return true;
}

void ExternalHealthCheckResponder::cleanupAcceptorSocket()
{
    // Swapping in -1 makes a repeated call do nothing, so a descriptor number is closed only once.
    const int sd = _sd.exchange(-1);
    if (sd >= 0)
        shutdownAndClose(sd);
}

void ExternalHealthCheckResponder::readerThread()
{
    PlatformMarkLibraryThread();
    PlatformSetThreadName("extHcReader");
    _sigReaderThreadRunning.notify();

    std::vector<HeldConnection> held;
    std::vector<HeldConnection> finished;
    std::vector<pollfd> fds;
    char scratch[READ_CHUNK_BYTES];

    // poll, not select: held descriptors may be numbered above FD_SETSIZE.
    while (_running)
    {
        {
            std::lock_guard<std::mutex> g(_readerSocketsLock);
            // Polling a copy keeps the lock free during the wait, so the acceptor can add
            // connections meanwhile. The copy may go stale, which removeReaderSocket() allows for.
            held = _readerSockets;
        }
        fds.clear();
        fds.push_back({_stopFd, POLLIN, 0});
        fds.push_back({_readerWakeFd, POLLIN, 0});
        for (const auto& h : held)
            fds.push_back({h.fd, POLLIN | POLLPRI, 0});

        if (::poll(fds.data(), fds.size(), READER_WAIT_MS) <= 0)
            continue;

        // Reading resets the counter to 0; left unread, it would make each later poll() return at
        // once. The stop eventfd is never read, so it stays raised for both threads.
        if (fds[1].revents & POLLIN)
        {
            uint64_t drained;
            ssize_t rc = ::read(_readerWakeFd, &drained, sizeof(drained));
            (void)rc;
        }

        for (size_t i = 0; i < held.size(); i++)
        {
            // Two eventfds come first in fds, so held[0] matches fds[2].
            const short revents = fds[i + 2].revents;
            if (revents == 0)
                continue;
            // Urgent data, an error, a hang-up or a descriptor that is no longer open ends the
            // connection without a read.
            if (revents & (POLLPRI | POLLERR | POLLHUP | POLLNVAL))
            {
                finished.push_back(held[i]);
                continue;
            }
            // Not blocking: the descriptor may have been closed and reused since the copy was taken.
            const ssize_t n = ::recv(held[i].fd, scratch, sizeof(scratch), MSG_DONTWAIT);
            // Zero means the prober closed its side. Received bytes are dropped, and anything
            // beyond the 256 read here makes the next poll() return again.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                finished.push_back(held[i]);
        }

        for (const auto& h : finished)
            removeReaderSocket(h);
        finished.clear();
    }

    _sigReaderThreadDone.notify();
}

// Takes over fd. When the list is full the oldest connection makes room first, so the list never
// exceeds MAX_HELD_CONNECTIONS.
void ExternalHealthCheckResponder::addReaderSocket(int fd)
{
    HeldConnection evicted = {-1, 0};
    size_t heldCount;
    {
        std::lock_guard<std::mutex> g(_readerSocketsLock);
        if (_readerSockets.size() >= MAX_HELD_CONNECTIONS)
        {
            // New entries go to the back, so the front is the oldest.
            evicted = _readerSockets.front();
            _readerSockets.erase(_readerSockets.begin());
        }
        _readerSockets.push_back({fd, _nextSerial++});
        heldCount = _readerSockets.size();
    }
    if (evicted.fd >= 0)
    {
        // The entry has already left the list, so removeReaderSocket() cannot find it and close
        // the same number a second time.
        shutdownAndClose(evicted.fd);
        LOG_D(TAG, "{%p} %zu probe connections held on port %d - closed the oldest", this,
              heldCount, _listenPort);
    }
    // Without this the reader would notice the new connection only when its current wait ends, up
    // to 1000 ms later.
    raise(_readerWakeFd);
}

void ExternalHealthCheckResponder::removeReaderSocket(const HeldConnection& h)
{
    std::lock_guard<std::mutex> g(_readerSocketsLock);
    // The serial tells a reused number apart. If descriptor 9 with serial 4 was evicted and a new
    // connection got 9 with serial 7, a stale request for 9 and 4 matches nothing and the new one
    // stays open.
    auto it = std::find_if(_readerSockets.begin(), _readerSockets.end(),
                           [&h](const HeldConnection& x) { return x.fd == h.fd && x.serial == h.serial; });
    if (it != _readerSockets.end())
    {
        shutdownAndClose(it->fd);
        _readerSockets.erase(it);
    }
}

void ExternalHealthCheckResponder::clearReaderSockets()
{
    std::vector<HeldConnection> all;
    {
        std::lock_guard<std::mutex> g(_readerSocketsLock);
        // Works from a copy because removeReaderSocket() takes the same non-recursive mutex and
        // erases from the list.
        all = _readerSockets;
    }
    for (const auto& h : all)
        removeReaderSocket(h);
}

void ExternalHealthCheckResponder::waitForStopOrTimeout(int ms)
{
    // Returns early once stop is raised, so a retry delay does not hold up stop().
    pollfd pfd = {_stopFd, POLLIN, 0};
    ::poll(&pfd, 1, ms);
}

void ExternalHealthCheckResponder::closeWakeDescriptors()
{
    if (_stopFd >= 0)
        ::close(_stopFd);
    if (_readerWakeFd >= 0)
        ::close(_readerWakeFd);
    // With -1 in place, a second call closes nothing and raise() ignores the descriptor.
    _stopFd = -1;
    _readerWakeFd = -1;
}
