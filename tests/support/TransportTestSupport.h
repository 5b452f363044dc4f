/*
 * Gives transport tests a receiver that records what it is told and a blob packet pool that counts
 * what is returned to it. Calls may come from threads other than the test's, so each class changes
 * its counts under a mutex and then signals a condition variable. The test thread blocks in a wait
 * with a timeout and afterwards reads copies through the getters. Payload bytes are copied out
 * before the buffer's reference is dropped, so a recorded datagram does not depend on the buffer
 * pool.
 */
#pragma once

#include "BlobPacket.h"
#include "BufferPool.h"
#include "IPacketReceiver.h"
#include "ReferencedBuffer.h"
#include "ThreadsafeObjectPool.h"

#include "NetTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One received datagram as the receiver saw it.
struct ReceivedDatagram
{
    std::string bytes;
    std::string from;           // sender address text from the buffer's attachment
    uint16_t fromPort = 0;
};

// A receiver that keeps everything it is told, hands out buffers from a pool of its own and lets a
// test wait for a condition on what it has seen.
class RecordingReceiver : public IPacketReceiver
{
public:
    bool onPacketReceiverConnected(uintptr_t ctx) override { return note(ctx, _connected); }
    bool onPacketReceiverConnectFailed(uintptr_t ctx) override { return note(ctx, _connectFailed); }
    bool onPacketReceiverDisconnected(uintptr_t ctx) override { return note(ctx, _disconnected); }

    // Drops one reference to pRb once the bytes and the sender are copied, so pRb must not be
    // touched after that. The copying runs outside the lock, which covers just the append and the
    // wake-up.
    bool onPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb) override
    {
        ReceivedDatagram d;
        d.bytes.assign(reinterpret_cast<const char*>(pRb->getBuffer()), pRb->getSize());
        // An attachment of any other size is not read as an address: from then stays empty and
        // fromPort 0.
        if (pRb->getAttachmentSize() == sizeof(sockaddr_storage))
        {
            sockaddr_storage ss;
            // Copied into a local so that the casts below work on properly aligned storage.
            memcpy(&ss, pRb->getAttachmentBuffer(), sizeof(ss));
            char text[INET6_ADDRSTRLEN] = {0};
            if (ss.ss_family == AF_INET)
            {
                const sockaddr_in* sa = reinterpret_cast<const sockaddr_in*>(&ss);
                inet_ntop(AF_INET, &sa->sin_addr, text, sizeof(text));
                // Ports are stored in network order: the bytes 13 C4 become 5060.
                d.fromPort = ntohs(sa->sin_port);
            }
            else if (ss.ss_family == AF_INET6)
            {
                const sockaddr_in6* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
                inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof(text));
                d.fromPort = ntohs(sa->sin6_port);
            }
            d.from = text;
        }
        pRb->__release_a_reference();
        std::lock_guard<std::mutex> g(_m);
        _lastCtx = ctx;
        _received.push_back(d);
        _changes++;
        _cv.notify_all();
        return true;
    }

    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uintptr_t, const uint8_t* bytes, size_t size) override
    {
        return _pool.allocate(bytes, size);
    }

    int connected() { return load(_connected); }
    int connectFailed() { return load(_connectFailed); }
    int disconnected() { return load(_disconnected); }

    std::vector<ReceivedDatagram> received()
    {
        std::lock_guard<std::mutex> g(_m);
        return std::vector<ReceivedDatagram>(_received.begin(), _received.end());
    }

    // Must not be called with _m held, because received() locks it and std::mutex is not
    // recursive.
    std::vector<std::string> payloads()
    {
        std::vector<std::string> out;
        for (const auto& d : received())
            out.push_back(d.bytes);
        return out;
    }

    uintptr_t lastCtx()
    {
        std::lock_guard<std::mutex> g(_m);
        return _lastCtx;
    }

    bool waitUntil(const std::function<bool()>& pred, int timeoutMs = EVENT_WAIT_MS)
    {
        // One deadline for the whole wait, so wake-ups that do not satisfy the predicate do not
        // restart the timeout.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::unique_lock<std::mutex> g(_m);
        for (;;)
        {
            // The predicate reads through the locked getters, so it runs unlocked; a change it missed
            // meanwhile shows in the count and is not waited out.
            const uint64_t seen = _changes;
            g.unlock();
            const bool ok = pred();
            g.lock();
            if (ok)
                return true;
            // If seen was 3 and a datagram made the count 4 while the predicate ran, the wait is
            // skipped and the predicate runs again at once.
            if (_changes == seen && _cv.wait_until(g, deadline) == std::cv_status::timeout)
            {
                // One last look after the timeout, unlocked because the getters inside the
                // predicate take _m.
                g.unlock();
                return pred();
            }
        }
    }

    bool waitForPayload(const std::string& payload, int timeoutMs = EVENT_WAIT_MS)
    {
        return waitUntil([&] {
            for (const auto& p : payloads())
                if (p == payload)
                    return true;
            return false;
        }, timeoutMs);
    }

private:
    bool note(uintptr_t ctx, int& counter)
    {
        std::lock_guard<std::mutex> g(_m);
        _lastCtx = ctx;
        counter++;
        _changes++;
        _cv.notify_all();
        return true;
    }

    // Takes the counter by reference so that it is read under the lock; by value, the caller would
    // read it before the lock is taken.
    int load(int& counter)
    {
        std::lock_guard<std::mutex> g(_m);
        return counter;
    }

    std::mutex _m;                      // guards everything below
    std::condition_variable _cv;
    uint64_t _changes = 0;              // every notice and datagram counts one
    int _connected = 0;
    int _connectFailed = 0;
    int _disconnected = 0;
    uintptr_t _lastCtx = 0;
    std::deque<ReceivedDatagram> _received;
    BufferPool _pool;
};

// Blob packets from a pool that counts what comes back, standing in for the engine's allocator.
class CountingBlobPool : public ThreadsafeObjectPool<BlobPacket>, public IPooledPacket::IAllocator
{
public:
    IPooledPacket* allocatePooledPacket(IPooledPacket::PooledPacketType_t type) override
    {
        if (type != IPooledPacket::blob)
            return nullptr;
        return static_cast<BlobPacket*>(allocatePooledObject());
    }

    IPooledPacket* packet(const std::string& bytes)
    {
        IPooledPacket* p = allocatePooledPacket(IPooledPacket::blob);
        p->assignBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        return p;
    }

    // The object goes back to the base pool before it is counted, so once waitForReleased sees n,
    // those n objects have been handed back. The qualified call keeps this override from calling
    // itself.
    void releasePooledObject(IPooledObject* o) override
    {
        ThreadsafeObjectPool<BlobPacket>::releasePooledObject(o);
        std::lock_guard<std::mutex> g(_m);
        _released++;
        _cv.notify_all();
    }

    int released()
    {
        std::lock_guard<std::mutex> g(_m);
        return _released;
    }

    // The count is a running total that is never reset: after waiting for 2, a test expecting 3
    // more must pass 5. Releases made before the call count too, since the condition is checked
    // before sleeping.
    bool waitForReleased(int n, int timeoutMs = EVENT_WAIT_MS)
    {
        std::unique_lock<std::mutex> g(_m);
        return _cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return _released >= n; });
    }

private:
    std::mutex _m;                      // guards _released
    std::condition_variable _cv;
    int _released = 0;
};
