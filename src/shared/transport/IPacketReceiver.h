#pragma once

#include <cstddef>
#include <cstdint>

class ReferencedBuffer;

// The consumer of a datagram (or relay) transport. Every call comes from the transport's own
// threads, so implementations copy what they need and post the work to their own queues.
//
// The contract every transport keeps:
//   - a successful set-up is announced with onPacketReceiverConnected before its first packet; a
//     failed attempt with onPacketReceiverConnectFailed (the transport retries by itself);
//   - for each datagram that passes the transport's filters it asks for a buffer holding a copy and,
//     when one comes back, hands it over with onPacketReceived: the buffer's reference passes to the
//     receiver, and the transport may have put the sender's address into its attachment;
//   - onPacketReceiverDisconnected follows the end of each connection's receiving and the end of
//     the transport's reader, so it can repeat for one connection and repeats are harmless.
// ctx is the value the transport was constructed with; the results are not looked at.
class IPacketReceiver
{
public:
    virtual ~IPacketReceiver() = default;

    virtual bool onPacketReceiverConnected(uintptr_t ctx) = 0;
    virtual bool onPacketReceiverConnectFailed(uintptr_t ctx) = 0;
    virtual bool onPacketReceiverDisconnected(uintptr_t ctx) = 0;
    virtual bool onPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb) = 0;
    // A buffer holding a copy of the size bytes, with one reference for the transport to pass on;
    // null drops the datagram.
    virtual ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uintptr_t ctx, const uint8_t* bytes,
                                                                       size_t size) = 0;
};

// The transport's side of the three notices: a receiver may be absent, and whatever it throws stays
// out of the transport's threads.
namespace PacketReceiverNotices
{
inline void connected(IPacketReceiver* pReceiver, uintptr_t ctx) noexcept
{
    try
    {
        if (pReceiver != nullptr)
            pReceiver->onPacketReceiverConnected(ctx);
    }
    catch (...)
    {
    }
}

inline void connectFailed(IPacketReceiver* pReceiver, uintptr_t ctx) noexcept
{
    try
    {
        if (pReceiver != nullptr)
            pReceiver->onPacketReceiverConnectFailed(ctx);
    }
    catch (...)
    {
    }
}

inline void disconnected(IPacketReceiver* pReceiver, uintptr_t ctx) noexcept
{
    try
    {
        if (pReceiver != nullptr)
            pReceiver->onPacketReceiverDisconnected(ctx);
    }
    catch (...)
    {
    }
}
}  // namespace PacketReceiverNotices
