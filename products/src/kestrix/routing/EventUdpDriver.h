#pragma once

#include "IUdpEventDriver.h"

#include <memory>

struct event;
struct event_base;

// Runs a UdpSocketConnection on one of the relay's libevent bases: a persistent read event on its
// receive socket and a persistent write event on its transmit socket, added only while datagrams
// wait. The base must have libevent's thread support, as the relay's bases do, because the write
// event is armed from the threads that queue datagrams.
// Runs on: its base's I/O thread; armWrite() from the threads that queue datagrams.
class EventUdpDriver : public IUdpEventDriver
{
public:
    explicit EventUdpDriver(event_base* base) : _base(base) {}
    ~EventUdpDriver() override;

    EventUdpDriver(const EventUdpDriver&) = delete;
    EventUdpDriver& operator=(const EventUdpDriver&) = delete;

    static std::unique_ptr<IUdpEventDriver> forBase(event_base* base)
    {
        return std::unique_ptr<IUdpEventDriver>(new EventUdpDriver(base));
    }

    bool attach(IHandler* handler, int rxFd, int txFd) override;
    void armWrite() override;
    void disarmWrite() override;
    void detach() override;

private:
    static void cb_onReadSocketEvent(int fd, short what, void* arg);
    static void cb_onWriteSocketEvent(int fd, short what, void* arg);

    event_base* _base = nullptr;            // borrowed: the relay's base outlives its sockets
    IHandler* _handler = nullptr;           // borrowed: the connection that owns this driver
    event* _evReadEvent = nullptr;          // owned
    event* _evWriteEvent = nullptr;         // owned
};
