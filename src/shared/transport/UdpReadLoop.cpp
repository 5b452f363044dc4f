/*
 * Waits on one epoll set and calls the handler of each readable socket from a single thread. add
 * and remove change the table and the epoll set together under the lock, while run looks each
 * event up again before acting on it, because the table may have changed since the kernel reported
 * it. Generations tell old registrations from new ones, and the two round counters let remove wait
 * for handlers under way. The destructor signals the eventfd, joins the thread and closes the
 * descriptors last.
 */
#include "UdpReadLoop.h"

#include "Log.h"
#include "Platform.h"
#include "TaskBatch.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

namespace
{
constexpr const char* TAG = "UdpReadLoop";
constexpr int MAX_EVENTS = 64;
constexpr uint32_t STOP_MARK = UINT32_MAX;

// Descriptor 7 with generation 3 packs to 0x0000000300000007; run splits it again by mask and
// shift.
uint64_t eventData(int fd, uint32_t generation)
{
    return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
}
}

UdpReadLoop::~UdpReadLoop()
{
    {
        std::lock_guard<std::mutex> g(_lock);
        if (_stopFd >= 0)
        {
            const uint64_t one = 1;
            if (write(_stopFd, &one, sizeof(one)) != sizeof(one))
                LOG_E(TAG, "{%p} cannot wake the loop: %s", this, strerror(errno));
        }
    }
    if (_thread.joinable())
        _thread.join();
    // Closed only after the join, since until then the thread may be inside epoll_wait on it.
    if (_epoll >= 0)
        close(_epoll);
    if (_stopFd >= 0)
        close(_stopFd);
}

// Needs _lock held. A failed start sets both descriptors back to -1, so the next add tries afresh.
bool UdpReadLoop::startThreadLocked()
{
    if (_thread.joinable())
        return true;
    _epoll = epoll_create1(EPOLL_CLOEXEC);
    _stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The stop event is told by its upper half alone, as 0 is also a valid descriptor.
    ev.data.u64 = eventData(0, STOP_MARK);
    if (_epoll < 0 || _stopFd < 0 || epoll_ctl(_epoll, EPOLL_CTL_ADD, _stopFd, &ev) != 0)
    {
        LOG_E(TAG, "{%p} cannot make the loop: %s", this, strerror(errno));
        if (_epoll >= 0)
            close(_epoll);
        if (_stopFd >= 0)
            close(_stopFd);
        _epoll = _stopFd = -1;
        return false;
    }
    _thread = std::thread(&UdpReadLoop::run, this);
    return true;
}

bool UdpReadLoop::add(int fd, IHandler* handler)
{
    std::lock_guard<std::mutex> g(_lock);
    if (fd < 0 || handler == nullptr || !startThreadLocked())
        return false;
    if (static_cast<size_t>(fd) >= _byFd.size())
        _byFd.resize(static_cast<size_t>(fd) + 1);
    Entry& e = _byFd[static_cast<size_t>(fd)];
    const bool known = e.handler != nullptr;
    e.handler = handler;
    // A new generation, even for a known descriptor, makes events already reported for the earlier
    // handler miss. Zero marks an empty entry and STOP_MARK the eventfd, so the numbers wrap from
    // UINT32_MAX - 1 to 1.
    e.generation = _nextGeneration++;
    if (_nextGeneration == STOP_MARK)
        _nextGeneration = 1;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = eventData(fd, e.generation);
    if (epoll_ctl(_epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0)
    {
        LOG_E(TAG, "{%p} cannot watch descriptor %d: %s", this, fd, strerror(errno));
        e = Entry();
        if (known)
            _watched--;
        return false;
    }
    if (!known)
        _watched++;
    return true;
}

void UdpReadLoop::remove(int fd)
{
    std::unique_lock<std::mutex> g(_lock);
    if (fd < 0 || static_cast<size_t>(fd) >= _byFd.size() || _byFd[static_cast<size_t>(fd)].handler == nullptr)
        return;
    _byFd[static_cast<size_t>(fd)] = Entry();
    _watched--;
    epoll_ctl(_epoll, EPOLL_CTL_DEL, fd, nullptr);
    // A wake-up under way may still call the handler or hold what it posted; later ones no longer
    // see fd.
    if (std::this_thread::get_id() != _loopThread)
    {
        // With 8 rounds started and 7 done this waits for the eighth; with 8 and 8 it goes on at
        // once. On the loop's own thread the wait would never end, as the round finishes only
        // after the handler returns.
        const uint64_t round = _roundsStarted;
        _roundDone.wait(g, [&] { return _roundsDone >= round; });
    }
}

size_t UdpReadLoop::watchedCount()
{
    std::lock_guard<std::mutex> g(_lock);
    return _watched;
}

void UdpReadLoop::run()
{
    PlatformMarkLibraryThread();
    PlatformSetThreadName("udpReadLoop");
    {
        std::lock_guard<std::mutex> g(_lock);
        _loopThread = std::this_thread::get_id();
    }
    epoll_event events[MAX_EVENTS];
    for (;;)
    {
        const int n = epoll_wait(_epoll, events, MAX_EVENTS, -1);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            LOG_E(TAG, "{%p} epoll_wait failed: %s", this, strerror(errno));
            return;
        }
        {
            std::lock_guard<std::mutex> g(_lock);
            _roundsStarted++;
        }
        bool stop = false;
        {
            // The batch's scope ends before _roundsDone moves, so remove does not return while
            // posted tasks are still held back.
            TaskBatch batch;
            for (int i = 0; i < n && !stop; i++)
            {
                const int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
                const uint32_t generation = static_cast<uint32_t>(events[i].data.u64 >> 32);
                if (generation == STOP_MARK)
                {
                    stop = true;
                    break;
                }
                IHandler* handler;
                {
                    std::lock_guard<std::mutex> g(_lock);
                    // A socket removed (or its descriptor reused) since epoll_wait returned is skipped.
                    if (static_cast<size_t>(fd) >= _byFd.size() ||
                        _byFd[static_cast<size_t>(fd)].generation != generation ||
                        _byFd[static_cast<size_t>(fd)].handler == nullptr)
                        continue;
                    handler = _byFd[static_cast<size_t>(fd)].handler;
                }
                const bool keep = handler->onSharedReadable(fd);
                if (!keep)
                {
                    std::lock_guard<std::mutex> g(_lock);
                    Entry& e = _byFd[static_cast<size_t>(fd)];
                    // The handler ran without the lock and may have removed or re-added its
                    // descriptor, so only the same registration is taken out. The index still
                    // holds because _byFd never shrinks.
                    if (e.generation == generation && e.handler != nullptr)
                    {
                        e = Entry();
                        _watched--;
                        epoll_ctl(_epoll, EPOLL_CTL_DEL, fd, nullptr);
                    }
                }
            }
        }
        {
            std::lock_guard<std::mutex> g(_lock);
            _roundsDone = _roundsStarted;
        }
        _roundDone.notify_all();
        if (stop)
            return;
    }
}
