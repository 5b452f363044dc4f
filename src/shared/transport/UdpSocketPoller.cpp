/*
 * Runs one poll() loop over a changing set of sockets and hands readiness and errors to their
 * sinks. Callers edit the table under _objectLock and raise _socketsChanged; the loop rebuilds its
 * own pollfd array from the table at its next cycle, so a change takes effect once the current
 * poll() has returned. stopThread joins while it holds the lock, which is why the loop takes the
 * lock with try_lock alone. Sinks run under that same recursive lock, so they can call back into
 * the table, and the loop looks an entry up again before it uses it.
 */
#include "UdpSocketPoller.h"

#include "Log.h"
#include "Platform.h"

#include <errno.h>
#include <poll.h>

#include <chrono>
#include <vector>

namespace
{
const char* const TAG = "UdpSocketPoller";
constexpr int POLL_TIMEOUT_MS = 500;
constexpr int IDLE_SLEEP_MS = 500;
}

UdpSocketPoller::UdpSocketPoller() = default;

// stopThread joins only while _running is still set. The extra joinThread collects a thread that
// ended through selfStop, because destroying a joinable std::thread terminates the process.
UdpSocketPoller::~UdpSocketPoller()
{
    std::lock_guard<std::recursive_mutex> g(_objectLock);
    stopThread();
    joinThread();
    _sockets.clear();
}

void UdpSocketPoller::start()
{
    std::lock_guard<std::recursive_mutex> g(_objectLock);
    stopThread();
    _sockets.clear();
}

void UdpSocketPoller::stop()
{
    stopThread();
}

void UdpSocketPoller::stopThread()
{
    // Held across the join, so nobody can add a socket or start a second thread halfway through a
    // stop. The caller may wait here for the poll or idle sleep in progress, up to about 500 ms.
    std::lock_guard<std::recursive_mutex> g(_objectLock);
    if (_running)
    {
        _running = false;
        joinThread();
        _socketsChanged = false;
    }
}

// Also collects a thread that ended by itself: it is left joinable rather than detached, so it can
// never outlive the poller or be overwritten while still attached.
void UdpSocketPoller::joinThread()
{
    // A thread that joins itself gets an exception from join(), so on the poller's own thread this
    // does nothing.
    if (_th.joinable() && _th.get_id() != std::this_thread::get_id())
        _th.join();
}

void UdpSocketPoller::addSocket(int sock, void* ctx, IUdpSocketPollerNotifications* notifications)
{
    std::lock_guard<std::recursive_mutex> g(_objectLock);
    _sockets[sock] = SocketTracker{sock, ctx, notifications};
    // Replacing the entry of a lone socket also leaves the size at 1; startThread then returns
    // early if the thread is running.
    if (_sockets.size() == 1)
    {
        LOG_D(TAG, "adding %d and starting thread", sock);
        _socketsChanged = true;
        startThread();
    }
    else
    {
        LOG_D(TAG, "adding %d", sock);
        _socketsChanged = true;
    }
}

void UdpSocketPoller::startThread()
{
    std::lock_guard<std::recursive_mutex> g(_objectLock);
    if (_running)
        return;
    // Must come before _running turns true again: a self-stopped thread that has not left its loop
    // yet would see the flag set and carry on beside the new one.
    joinThread();
    _running = true;
    _socketsChanged = true;
    _th = std::thread(&UdpSocketPoller::pollerThread, this);
}

void UdpSocketPoller::removeSocket(int sock)
{
    std::lock_guard<std::recursive_mutex> g(_objectLock);
    removeSocketWithoutStop(sock);
    if (_sockets.empty())
    {
        LOG_D(TAG, "stopping thread");
        stopThread();
    }
}

void UdpSocketPoller::removeSocketWithoutStop(int sock)
{
    std::lock_guard<std::recursive_mutex> g(_objectLock);
    auto it = _sockets.find(sock);
    if (it == _sockets.end())
        return;
    LOG_D(TAG, "removing %d", sock);
    // The loop's array still lists sock until it is rebuilt; the lookup after poll() keeps a stale
    // result from reaching the sink.
    _socketsChanged = true;
    _sockets.erase(it);
}

bool UdpSocketPoller::isWatching(int sock)
{
    std::lock_guard<std::recursive_mutex> g(_objectLock);
    return _sockets.find(sock) != _sockets.end();
}

void UdpSocketPoller::selfStop(const char* why)
{
    // Clears the flag and no more, since this runs on the thread to be ended. The join is left to
    // the next startThread or to the destructor.
    LOG_W(TAG, "%s", why);
    _running = false;
}

void UdpSocketPoller::pollerThread()
{
    PlatformMarkLibraryThread();
    PlatformSetThreadName("udpPoller");
    LOG_D(TAG, "poller thread started");

    std::vector<pollfd> fds;
    while (_running)
    {
        // Never block on the lock while waiting to start a cycle: stopThread holds it while it
        // joins this thread.
        if (!_objectLock.try_lock())
        {
            std::this_thread::yield();
            continue;
        }
        // Happens when another thread took out the last entry with removeSocketWithoutStop. The
        // sleep is made without the lock, so that addSocket can get in.
        if (_sockets.empty())
        {
            _objectLock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(IDLE_SLEEP_MS));
            continue;
        }
        if (_socketsChanged)
        {
            _socketsChanged = false;
            fds.clear();
            for (const auto& entry : _sockets)
                fds.push_back(pollfd{entry.first, 0, 0});
        }
        _objectLock.unlock();

        for (pollfd& p : fds)
        {
            p.events = POLLIN;
            p.revents = 0;
        }
        int rc = poll(fds.data(), fds.size(), POLL_TIMEOUT_MS);
        // Saved at once, because the locking below may change errno.
        int err = errno;
        if (rc == 0)
            continue;

        // The same rule after the wait: a stop in progress holds the lock while joining us.
        bool locked = false;
        while (_running && !(locked = _objectLock.try_lock()))
            std::this_thread::yield();
        if (!locked)
            break;

        if (rc < 0)
        {
            if (err == EINTR)
                LOG_W(TAG, "errno == EINTR");
            else if (err == EINVAL)
                LOG_W(TAG, "errno == EINVAL");
            else if (err == EAGAIN)
                LOG_W(TAG, "errno == EAGAIN");
        }
        else
        {
            LOG_D(TAG, "pollerThread detected %d descriptor changes", rc);
            for (size_t i = 0; i < fds.size() && _running; i++)
            {
                short re = fds[i].revents;
                if (re == 0)
                    continue;
                // Removed since the copy was made (by another thread while we waited, or by a sink
                // in this cycle): its owner may have closed it and freed the sink already.
                auto live = _sockets.find(fds[i].fd);
                if (live == _sockets.end())
                    continue;
                // A copy, because the entry may be erased before or during the sink call.
                const SocketTracker t = live->second;
                // Errors come first: a socket that reports POLLIN and POLLERR together is removed
                // without a read notification.
                if ((re & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                {
                    // Removed before the sink is told, so the sink can add the same descriptor
                    // again during the call without losing the new entry.
                    removeSocketWithoutStop(t._fd);
                    if (t._notificationSink != nullptr)
                        t._notificationSink->onPolledSocketError(t._ctx, t._fd, re);
                    if (_sockets.empty())
                        selfStop("pollerThread self-stopping due to error on last remaining socket");
                }
                else if ((re & POLLIN) != 0)
                {
                    bool keep = (t._notificationSink == nullptr) || t._notificationSink->onPolledSocketReadable(t._ctx, t._fd);
                    if (!keep)
                    {
                        removeSocketWithoutStop(t._fd);
                        if (_sockets.empty())
                            selfStop("pollerThread self-stopping due to socket close request");
                    }
                }
            }
        }
        _objectLock.unlock();
    }

    LOG_D(TAG, "poller thread ended");
}
