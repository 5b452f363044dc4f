#pragma once

#include <event2/event.h>
#include <event2/thread.h>

#include <thread>

// One thread-aware libevent base running on a thread of its own, as the relay's I/O bases do.
class EventLoopThread
{
public:
    EventLoopThread()
    {
        evthread_use_pthreads();
        _base = event_base_new();
        _stop = event_new(_base, -1, 0, [](int, short, void* b) { event_base_loopbreak(static_cast<event_base*>(b)); },
                          _base);
    }
    ~EventLoopThread()
    {
        stop();
        event_free(_stop);
        event_base_free(_base);
    }
    EventLoopThread(const EventLoopThread&) = delete;
    EventLoopThread& operator=(const EventLoopThread&) = delete;

    event_base* base() const { return _base; }

    void start()
    {
        if (!_t.joinable())
            _t = std::thread([this] { event_base_loop(_base, EVLOOP_NO_EXIT_ON_EMPTY); });
    }
    // A break made before the loop runs would be lost; an active event is not.
    void stop()
    {
        if (_t.joinable())
        {
            event_active(_stop, EV_TIMEOUT, 0);
            _t.join();
        }
    }

private:
    event_base* _base = nullptr;
    event* _stop = nullptr;
    std::thread _t;
};
