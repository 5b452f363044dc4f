/*
 * Lets transport tests wait for what other threads do and run code inside separate network
 * namespaces. The receiver and the packet pool record events under a mutex and signal a condition
 * variable, so a test waits for a result with a deadline instead of sleeping for a fixed time.
 * Namespace work goes through a worker thread that joins the namespace once and then runs closures
 * one at a time, while the caller blocks until its closure is done. A named namespace owns such a
 * worker and has to end it before the name is removed.
 */
#pragma once

#include "BlobPacket.h"
#include "BufferPool.h"
#include "IPacketReceiver.h"
#include "ReferencedBuffer.h"
#include "ThreadsafeObjectPool.h"

#include "NetTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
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

// Generous bounds that only catch hangs.
constexpr int EVENT_WAIT_MS = 10000;

// Polls a condition that another thread or process makes true.
inline bool eventually(const std::function<bool()>& pred, int timeoutMs = EVENT_WAIT_MS)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tried before the clock is read, so it runs at least once even with a
    // timeout of 0. It runs on the calling thread without a lock and must do its own locking for
    // shared data.
    while (!pred())
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::string readFileText(const std::string& path)
{
    std::string out;
    // A file that is not there yet reads as empty text, which lets a test poll for one that
    // another process is about to write.
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

// One received datagram as the receiver saw it.
struct ReceivedDatagram
{
    std::string bytes;
    std::string from;           // sender address text from the buffer's attachment
    // Stays 0, with an empty sender text, when the buffer carried no usable address.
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

    bool onPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb) override
    {
        ReceivedDatagram d;
        // The bytes are copied out here because the reference is given up below, after which the
        // buffer must not be touched.
        d.bytes.assign(reinterpret_cast<const char*>(pRb->getBuffer()), pRb->getSize());
        // The attachment counts as a sender address only when it has exactly this size; otherwise
        // the datagram is kept without one.
        if (pRb->getAttachmentSize() == sizeof(sockaddr_storage))
        {
            sockaddr_storage ss;
            // Copying into a local gives the address proper alignment, which the attachment's raw
            // bytes need not have.
            memcpy(&ss, pRb->getAttachmentBuffer(), sizeof(ss));
            char text[INET6_ADDRSTRLEN] = {0};
            if (ss.ss_family == AF_INET)
            {
                const sockaddr_in* sa = reinterpret_cast<const sockaddr_in*>(&ss);
                inet_ntop(AF_INET, &sa->sin_addr, text, sizeof(text));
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
        // This receiver's reference is dropped before _m is taken, so no buffer is released while
        // the lock is held.
        pRb->__release_a_reference();
        std::lock_guard<std::mutex> g(_m);
        _lastCtx = ctx;
        _received.push_back(d);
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
        // The copy is made under the lock, so a caller can walk through it while further datagrams
        // arrive.
        std::lock_guard<std::mutex> g(_m);
        return std::vector<ReceivedDatagram>(_received.begin(), _received.end());
    }

    std::vector<std::string> payloads()
    {
        std::vector<std::string> out;
        // received() does the locking; taking _m here as well would deadlock, because std::mutex
        // is not recursive.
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
        std::unique_lock<std::mutex> g(_m);
        return _cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            // Conditions call connected(), payloads() and the like, which lock _m themselves, so
            // it has to be free while pred runs and held again before wait_for() goes on. When
            // time runs out, the result is that of a last call of pred.
            g.unlock();
            bool ok = pred();
            g.lock();
            return ok;
        });
    }

    bool waitForPayload(const std::string& payload, int timeoutMs = EVENT_WAIT_MS)
    {
        // Looks through everything received so far, so a payload that arrived before the call is
        // found at once.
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
        _cv.notify_all();
        return true;
    }

    // Taking the counter by reference means it is read here, under the lock; passed by value, it
    // would be read in the caller before the lock is taken.
    int load(int& counter)
    {
        std::lock_guard<std::mutex> g(_m);
        return counter;
    }

    std::mutex _m;                      // guards everything below
    std::condition_variable _cv;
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
        // Blobs are all this pool holds, so a request for another type gets nullptr.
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

    void releasePooledObject(IPooledObject* o) override
    {
        // The packet goes back to the pool before it is counted, so once waitForReleased()
        // succeeds, the counted packets really have been returned.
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

    bool waitForReleased(int n, int timeoutMs = EVENT_WAIT_MS)
    {
        std::unique_lock<std::mutex> g(_m);
        // The count runs from the pool's construction and is never reset, so n is a total: after 3
        // releases, waiting for 2 more means passing 5. The field is read directly because
        // wait_for() holds the lock here.
        return _cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return _released >= n; });
    }

private:
    std::mutex _m;                      // guards _released
    std::condition_variable _cv;
    int _released = 0;
};

// A thread that lives inside one network namespace and runs the closures it is given there, so
// that sockets (and the threads that make them) belong to that namespace.
class NetnsWorker
{
public:
    // Joins the namespace at path, or a fresh one of its own when path is empty.
    explicit NetnsWorker(const std::string& path = "")
    {
        // unshare() and setns() move just the calling thread to another network namespace, so a
        // thread of its own keeps the rest of the test process where it was.
        _th = std::thread([this, path] {
            bool ok;
            if (path.empty())
            {
                ok = (unshare(CLONE_NEWNET) == 0);
            }
            else
            {
                int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                // CLONE_NEWNET makes setns() refuse a descriptor for another kind of namespace.
                // The descriptor can be closed right after, since the thread's membership does not
                // depend on it.
                ok = (fd >= 0 && setns(fd, CLONE_NEWNET) == 0);
                if (fd >= 0)
                    close(fd);
            }
            {
                std::lock_guard<std::mutex> g(_m);
                _ok = ok;
                _ready = true;
            }
            _cv.notify_all();
            // Entered even when joining failed, in which case closures would run in the namespace
            // the thread started in; ask ok() before giving it work.
            loop();
        });
        std::unique_lock<std::mutex> g(_m);
        // Waiting for _ready means _ok has its final value when the constructor returns, which is
        // why ok() can read it without the lock.
        _cv.wait(g, [this] { return _ready; });
    }

    ~NetnsWorker()
    {
        {
            std::lock_guard<std::mutex> g(_m);
            _quit = true;
        }
        _cv.notify_all();
        // Closures already queued still run before the thread ends; the join is required because
        // destroying a joinable std::thread terminates the process.
        _th.join();
    }

    bool ok() const { return _ok; }

    void run(const std::function<void()>& fn)
    {
        // The job refers to this local and to fn, which works because run() does not return until
        // done is set. Calling run() from inside a closure would hang: the worker would be waiting
        // for itself.
        bool done = false;
        {
            std::lock_guard<std::mutex> g(_m);
            _jobs.push_back([&] {
                fn();
                std::lock_guard<std::mutex> g2(_m);
                done = true;
                _cv.notify_all();
            });
        }
        _cv.notify_all();
        std::unique_lock<std::mutex> g(_m);
        _cv.wait(g, [&] { return done; });
    }

    // A shell command run inside the namespace; its exit status.
    int sh(const std::string& cmd)
    {
        int rc = -1;
        // The shell is started from the worker thread and inherits its namespace. The result is
        // the wait status from system(): 0 for success, but 256 for a command that exits with 1.
        run([&] { rc = system(cmd.c_str()); });
        return rc;
    }

    std::string output(const std::string& cmd)
    {
        std::string out;
        run([&] { out = commandOutput(cmd); });
        return out;
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> g(_m);
        for (;;)
        {
            _cv.wait(g, [this] { return _quit || !_jobs.empty(); });
            // Leaving only on an empty queue means a quit request lets the queued jobs finish
            // first.
            if (_jobs.empty())
                return;
            std::function<void()> job = std::move(_jobs.front());
            _jobs.pop_front();
            // The job locks _m itself to report that it is done, so holding the lock across the
            // call would deadlock.
            g.unlock();
            job();
            g.lock();
        }
    }

    std::mutex _m;                      // guards the fields below
    std::condition_variable _cv;
    std::deque<std::function<void()>> _jobs;
    bool _ready = false;
    bool _ok = false;
    bool _quit = false;
    std::thread _th;
};

// A named network namespace made for one test ("ip netns"), removed again with the object.
class NamedNetns
{
public:
    // The process id keeps test programs running side by side apart; within one process, the stem
    // has to differ between objects that live at the same time.
    explicit NamedNetns(const std::string& stem) : _name(stem + std::to_string(getpid()))
    {
        std::string cmd = "ip netns add " + _name + " 2>/dev/null";
        _made = (system(cmd.c_str()) == 0);
        if (_made)
            _worker.reset(new NetnsWorker("/run/netns/" + _name));
    }

    ~NamedNetns()
    {
        // The worker's thread is still inside the namespace and would keep it alive after its name
        // is gone, so it ends first.
        _worker.reset();
        // When the add failed, the name may belong to someone else, so nothing is deleted.
        if (_made)
        {
            std::string cmd = "ip netns del " + _name + " 2>/dev/null";
            if (system(cmd.c_str()) != 0)
                fprintf(stderr, "could not remove network namespace %s\n", _name.c_str());
        }
    }

    bool ok() const { return _made && _worker && _worker->ok(); }
    const std::string& name() const { return _name; }
    // There is no worker when the namespace could not be made, so check ok() before calling this.
    NetnsWorker& worker() { return *_worker; }

private:
    std::string _name;
    bool _made = false;
    std::unique_ptr<NetnsWorker> _worker;
};
