#pragma once

// Drives a UdpSocketConnection from an event loop the transport does not own. The transport library
// links no event library: the owner of the loop supplies the driver, bound to that loop.
class IUdpEventDriver
{
public:
    // What the driver calls on the loop's thread; a connection's calls never overlap.
    class IHandler
    {
    public:
        virtual void onReadable() = 0;
        virtual void onWritable() = 0;

    protected:
        ~IHandler() = default;
    };

    virtual ~IUdpEventDriver() = default;

    // Creates a persistent read event on rxFd, armed, and a persistent write event on txFd, not
    // armed. False when the loop refuses them; nothing is left behind then.
    virtual bool attach(IHandler* handler, int rxFd, int txFd) = 0;
    // From any thread.
    virtual void armWrite() = 0;
    virtual void disarmWrite() = 0;
    // Removes and frees both events. Called from another thread, it returns only once a callback
    // that is running has ended.
    virtual void detach() = 0;
};
