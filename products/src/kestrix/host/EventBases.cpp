#include "EventBases.h"

#include "Log.h"
#include "Platform.h"

#include <event2/dns.h>
#include <event2/event.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

namespace
{
    const char* const TAG = "Kestrix";
    constexpr int HANDSHAKE_THREAD_NICE = 10;
}

EventBases::~EventBases()
{
    stopResolver();
    end_loops();
    free_bases();
}

bool EventBases::start_bases(int count)
{
    std::lock_guard<std::mutex> g(_lock);
    if (!_bases.empty())
    {
        return true;
    }
    count = count > 0 ? count : 1;
    std::vector<BaseTracker> made(static_cast<size_t>(count));
    for (int i = 0; i < count; i++)
    {
        made[i].index = i;
        made[i].num_fds = 0;
        made[i].base = event_base_new();
        if (made[i].base == nullptr)
        {
            // A base that cannot be made fails the start; the process (or its Java host) lives on.
            printf("Couldn't open event base\n");
            for (int j = 0; j < i; j++)
            {
                event_base_free(made[j].base);
            }
            return false;
        }
    }
    // SIGHUP is ignored by the process; the loops end only when the server stops them. The stop
    // is an event made active on each base: a loop break asked for before the thread has entered
    // its loop would be forgotten when the loop starts, and the stop would wait for ever.
    for (BaseTracker& t : made)
    {
        t.evstop = event_new(t.base, -1, 0, &EventBases::stop_cb, t.base);
    }
    _bases = std::move(made);
    for (BaseTracker& t : _bases)
    {
        event_base* eb = t.base;
        t.threadHandle = std::thread([eb]() { theThread(eb); });
    }
    // Without a handshake thread the links make their handshakes on their own I/O threads.
    _handshakeBase.base = event_base_new();
    if (_handshakeBase.base != nullptr)
    {
        _handshakeBase.evstop = event_new(_handshakeBase.base, -1, 0, &EventBases::stop_cb, _handshakeBase.base);
        event_base* eb = _handshakeBase.base;
        _handshakeBase.threadHandle = std::thread([eb]() { handshakeThread(eb); });
    }
    return true;
}

void EventBases::end_loops()
{
    {
        std::lock_guard<std::mutex> g(_lock);
        for (BaseTracker& t : _bases)
        {
            if (t.evstop != nullptr)
            {
                event_active(t.evstop, 0, 0);
            }
            else
            {
                event_base_loopbreak(t.base);
            }
        }
        if (_handshakeBase.evstop != nullptr)
        {
            event_active(_handshakeBase.evstop, 0, 0);
        }
    }
    // Joined outside the lock: a loop's last callbacks may still pick a base.
    if (_handshakeBase.threadHandle.joinable())
    {
        _handshakeBase.threadHandle.join();
    }
    for (BaseTracker& t : _bases)
    {
        if (t.threadHandle.joinable())
        {
            t.threadHandle.join();
        }
    }
}

void EventBases::free_bases()
{
    std::lock_guard<std::mutex> g(_lock);
    for (BaseTracker& t : _bases)
    {
        if (t.evstop != nullptr)
        {
            event_free(t.evstop);
        }
        event_base_free(t.base);
    }
    _bases.clear();
    if (_handshakeBase.evstop != nullptr)
    {
        event_free(_handshakeBase.evstop);
        _handshakeBase.evstop = nullptr;
    }
    if (_handshakeBase.base != nullptr)
    {
        event_base_free(_handshakeBase.base);
        _handshakeBase.base = nullptr;
    }
}

event_base* EventBases::assignBase()
{
    std::lock_guard<std::mutex> g(_lock);
    if (_bases.empty())
    {
        return nullptr;
    }
    size_t best = 0;
    for (size_t i = 1; i < _bases.size(); i++)
    {
        if (_bases[i].num_fds < _bases[best].num_fds)
        {
            best = i;
        }
    }
    _bases[best].num_fds++;
    return _bases[best].base;
}

event_base* EventBases::getHandshakeBase()
{
    std::lock_guard<std::mutex> g(_lock);
    return _handshakeBase.base;
}

int EventBases::getBaseCount()
{
    std::lock_guard<std::mutex> g(_lock);
    return static_cast<int>(_bases.size());
}

bool EventBases::startResolver()
{
    if (_dnsBase == nullptr)
    {
        _dnsBase = evdns_base_new(assignBase(), EVDNS_BASE_INITIALIZE_NAMESERVERS);
    }
    return _dnsBase != nullptr;
}

void EventBases::stopResolver()
{
    if (_dnsBase != nullptr)
    {
        evdns_base_free(_dnsBase, 1);
        _dnsBase = nullptr;
    }
}

void EventBases::theThread(event_base* eb)
{
    char name[64];
    snprintf(name, sizeof(name), "iod-%p", (void*)eb);
    PlatformMarkLibraryThread();
    PlatformSetThreadName(name);
    LOG_D(TAG, "starting i/o event loop for %p", (void*)eb);
    event_base_loop(eb, EVLOOP_NO_EXIT_ON_EMPTY);
    LOG_D(TAG, "ended i/o event loop for %p", (void*)eb);
}

void EventBases::handshakeThread(event_base* eb)
{
    PlatformMarkLibraryThread();
    PlatformSetThreadName("kxHandshake");
    // Handshakes yield the CPU to forwarding; a failure leaves the thread at the I/O threads' priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), HANDSHAKE_THREAD_NICE);
    event_base_loop(eb, EVLOOP_NO_EXIT_ON_EMPTY);
}

void EventBases::stop_cb(int /*fd*/, short /*what*/, void* arg)
{
    event_base_loopbreak(static_cast<event_base*>(arg));
}
