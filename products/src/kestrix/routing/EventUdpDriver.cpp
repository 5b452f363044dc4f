/*
 * Binds one handler's receive and transmit sockets to a libevent base and turns their readiness
 * into onReadable() and onWritable() calls. attach() creates both events but adds only the read
 * event; armWrite() and disarmWrite() add and delete the write event as output comes and goes.
 * detach() frees whatever exists and may be repeated, so attach(), its failure path and the
 * destructor all rely on it.
 */
#include "EventUdpDriver.h"

#include <event2/event.h>

EventUdpDriver::~EventUdpDriver()
{
    detach();
}

bool EventUdpDriver::attach(IHandler* handler, int rxFd, int txFd)
{
    detach();
    if (_base == nullptr || handler == nullptr)
        return false;
    _handler = handler;
    _evReadEvent = event_new(_base, rxFd, EV_READ | EV_PERSIST, cb_onReadSocketEvent, this);
    _evWriteEvent = event_new(_base, txFd, EV_WRITE | EV_PERSIST, cb_onWriteSocketEvent, this);
    // The write event stays unadded: an idle UDP socket is nearly always writable, so a persistent
    // write event would fire continuously.
    if (_evReadEvent == nullptr || _evWriteEvent == nullptr || event_add(_evReadEvent, nullptr) != 0)
    {
        detach();
        return false;
    }
    return true;
}

void EventUdpDriver::armWrite()
{
    if (_evWriteEvent != nullptr)
        event_add(_evWriteEvent, nullptr);
}

void EventUdpDriver::disarmWrite()
{
    if (_evWriteEvent != nullptr)
        event_del(_evWriteEvent);
}

void EventUdpDriver::detach()
{
    // event_del from another thread waits for a running callback of the event to end.
    if (_evReadEvent != nullptr)
    {
        event_del(_evReadEvent);
        event_free(_evReadEvent);
        _evReadEvent = nullptr;
    }
    if (_evWriteEvent != nullptr)
    {
        event_del(_evWriteEvent);
        event_free(_evWriteEvent);
        _evWriteEvent = nullptr;
    }
    _handler = nullptr;
}

void EventUdpDriver::cb_onReadSocketEvent(int /*fd*/, short what, void* arg)
{
    EventUdpDriver* self = static_cast<EventUdpDriver*>(arg);
    if ((what & EV_READ) != 0 && self->_handler != nullptr)
        self->_handler->onReadable();
}

void EventUdpDriver::cb_onWriteSocketEvent(int /*fd*/, short what, void* arg)
{
    EventUdpDriver* self = static_cast<EventUdpDriver*>(arg);
    if ((what & EV_WRITE) != 0 && self->_handler != nullptr)
        self->_handler->onWritable();
}
