// The health-check responder on loopback ports of the test's own network namespace.
#include "ExternalHealthCheckResponder.h"
#include "CapturingLogger.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

using namespace ServiceTestSupport;

namespace
{
    constexpr int HANG_MS = 15000;     // only catches hangs

    class CountingOwner : public IExternalHealthCheckNotifications
    {
    public:
        void onExternalHealthCheck() override
        {
            std::lock_guard<std::mutex> g(_m);
            _count++;
            _cv.notify_all();
        }

        bool waitForCount(uint64_t n, int timeoutMs = HANG_MS)
        {
            std::unique_lock<std::mutex> g(_m);
            return _cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return _count >= n; });
        }

        uint64_t count()
        {
            std::lock_guard<std::mutex> g(_m);
            return _count;
        }

    private:
        std::mutex _m;      // guards _count
        std::condition_variable _cv;
        uint64_t _count = 0;
    };

    // start() does not wait for the listener: a refused connect only means it is not up yet.
    int connectWhenListening(int port)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HANG_MS);
        int fd = connectLoopback(port);
        while (fd < 0 && std::chrono::steady_clock::now() < deadline)
        {
            usleep(20 * 1000);
            fd = connectLoopback(port);
        }
        return fd;
    }

    // One probe: connect and wait until the responder has counted it.
    int probe(int port, CountingOwner& owner)
    {
        const uint64_t before = owner.count();
        int fd = connectWhenListening(port);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(owner.waitForCount(before + 1));
        return fd;
    }

    // Waits for the far end to close: true when recv reports the end within the bound.
    bool seesEndOfStream(int fd, int timeoutMs = HANG_MS)
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return false;
        char b[16];
        return recv(fd, b, sizeof(b), MSG_DONTWAIT) == 0;
    }

    // Waits, under one deadline for all, until each connection sees the far end close; returns the
    // indexes that did not.
    std::vector<size_t> notEnded(const std::vector<int>& fds, size_t from, size_t to, int timeoutMs = HANG_MS)
    {
        std::vector<size_t> waiting;
        for (size_t i = from; i < to; i++)
            waiting.push_back(i);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!waiting.empty() && std::chrono::steady_clock::now() < deadline)
        {
            std::vector<pollfd> p;
            for (size_t i : waiting)
                p.push_back({fds[i], POLLIN, 0});
            if (poll(p.data(), p.size(), 200) <= 0)
                continue;
            std::vector<size_t> still;
            for (size_t k = 0; k < waiting.size(); k++)
            {
                char b[16];
                if (!(p[k].revents & POLLIN) || recv(fds[waiting[k]], b, sizeof(b), MSG_DONTWAIT) != 0)
                    still.push_back(waiting[k]);
            }
            waiting.swap(still);
        }
        return waiting;
    }

    // Whether the connection is still open: nothing to read and no end of stream.
    bool stillOpen(int fd)
    {
        char b[16];
        ssize_t n = recv(fd, b, sizeof(b), MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    std::string pythonRecvAfterConnect(int port)
    {
        char cmd[512];
        snprintf(cmd, sizeof(cmd),
                 "python3 -c \"import socket,time; s=socket.create_connection(('127.0.0.1',%d)); s.settimeout(10);"
                 "t=time.monotonic(); d=s.recv(16); print(repr(d), 'late' if time.monotonic()-t>5 else 'prompt')\"",
                 port);
        std::string out;
        FILE* p = popen(cmd, "r");
        if (p == nullptr)
            return out;
        char buf[256];
        while (fgets(buf, sizeof(buf), p) != nullptr)
            out += buf;
        pclose(p);
        return out;
    }
}

TEST(ExternalHealthCheckResponder, ImmediateCloseCountsEveryProbeAndClosesAtOnce)
{
    CapturingLogger log;
    CountingOwner owner;
    const int port = freeTcpPort();
    ExternalHealthCheckResponder r(port, true, &owner);
    ASSERT_TRUE(r.start());

    for (int i = 0; i < 25; i++)
    {
        int fd = probe(port, owner);
        EXPECT_TRUE(seesEndOfStream(fd)) << "probe " << i;
        close(fd);
    }
    EXPECT_EQ(25u, owner.count());
    EXPECT_EQ(1u, log.count("10 health checks on port " + std::to_string(port) + " so far"));
    EXPECT_EQ(1u, log.count("20 health checks on port " + std::to_string(port) + " so far"));
    EXPECT_EQ(0u, log.count("30 health checks"));

    EXPECT_EQ("b'' prompt\n", pythonRecvAfterConnect(port));
    EXPECT_TRUE(owner.waitForCount(26));
    r.stop();
}

TEST(ExternalHealthCheckResponder, HeldProbeStaysOpenUntilTheProberCloses)
{
    CountingOwner owner;
    const int port = freeTcpPort();
    ExternalHealthCheckResponder r(port, false, &owner);
    ASSERT_TRUE(r.start());

    int fd = probe(port, owner);
    const char junk[] = "what a prober sends is read and dropped";
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(static_cast<ssize_t>(sizeof(junk)), send(fd, junk, sizeof(junk), 0));
    pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 300)) << "nothing is ever written to a probe";
    EXPECT_TRUE(stillOpen(fd));

    // The prober closes its side; the responder follows.
    auto t0 = std::chrono::steady_clock::now();
    shutdown(fd, SHUT_WR);
    EXPECT_TRUE(seesEndOfStream(fd));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    close(fd);

    // stop() closes what is still held.
    int a = probe(port, owner);
    int b = probe(port, owner);
    r.stop();
    EXPECT_TRUE(seesEndOfStream(a));
    EXPECT_TRUE(seesEndOfStream(b));
    close(a);
    close(b);
}

TEST(ExternalHealthCheckResponder, BusyPortIsRetriedWithGrowingDelayUntilFree)
{
    CapturingLogger log;
    CountingOwner owner;
    const int port = freeTcpPort();
    int holder = holdPort(port);
    ASSERT_GE(holder, 0);

    ExternalHealthCheckResponder r(port, true, &owner);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.start()) << "start does not wait for the port";
    const std::string bindFailed = "bind() on port " + std::to_string(port) + " failed";
    ASSERT_TRUE(log.waitFor(bindFailed, HANG_MS, 4));
    // Three retries wait 100 + 200 + 300 ms at least.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(600));
    for (const auto& l : log.lines())
    {
        if (l.text.find(bindFailed) != std::string::npos)
        {
            EXPECT_EQ(ILogger::error, l.level);
            EXPECT_EQ("ExternalHealthCheckResponder", l.tag);
        }
    }

    close(holder);
    int fd = -1;
    for (int i = 0; i < 300 && fd < 0; i++)
    {
        fd = connectLoopback(port);
        if (fd < 0)
            usleep(50 * 1000);
    }
    ASSERT_GE(fd, 0) << "the responder took the port once it was free";
    EXPECT_TRUE(owner.waitForCount(1));
    close(fd);
    r.stop();
}

// More probes than select() could watch, on descriptors numbered above 1023, and more than the
// responder will hold: the oldest are closed, the newest held, and stop() leaves nothing behind.
TEST(ExternalHealthCheckResponder, ManyHeldProbesAreCappedAndStopLeavesNoDescriptor)
{
    constexpr int PROBES = 2000;
    constexpr size_t HELD = ExternalHealthCheckResponder::MAX_HELD_CONNECTIONS;
    rlimit old;
    ASSERT_EQ(0, prlimit(0, RLIMIT_NOFILE, nullptr, &old));
    rlimit raised = old;
    raised.rlim_cur = raised.rlim_max = std::max<rlim_t>(old.rlim_max, 4096);
    if (prlimit(0, RLIMIT_NOFILE, &raised, nullptr) != 0)
    {
        raised.rlim_cur = raised.rlim_max = old.rlim_max;
        if (old.rlim_max < 3600 || prlimit(0, RLIMIT_NOFILE, &raised, nullptr) != 0)
            GTEST_SKIP() << "cannot raise the descriptor limit";
    }

    // Evicted probes free descriptors that later ones reuse, so without this the newest could still
    // be numbered below 1024 when the responder evicts quickly: every descriptor from here on is above.
    std::vector<int> filler;
    for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = open("/dev/null", O_RDONLY | O_CLOEXEC))
    {
        filler.push_back(fd);
        if (fd > 1023)
            break;
    }
    ASSERT_TRUE(!filler.empty() && filler.back() > 1023) << "cannot open descriptors above 1023";
    const auto before = openDescriptors();
    CountingOwner owner;
    const int port = freeTcpPort();
    {
        ExternalHealthCheckResponder r(port, false, &owner);
        ASSERT_TRUE(r.start());
        EXPECT_EQ(1, threadsNamed("extHcAcceptor"));
        EXPECT_EQ(1, threadsNamed("extHcReader"));

        std::vector<int> probes;
        for (int i = 0; i < PROBES; i++)
            probes.push_back(probe(port, owner));
        ASSERT_GT(probes.back(), 1023);

        // The oldest are closed as newer ones arrive.
        const size_t evicted = PROBES - HELD;
        EXPECT_EQ(std::vector<size_t>(), notEnded(probes, 0, evicted));
        size_t open = 0;
        for (size_t i = evicted; i < probes.size(); i++)
            open += stillOpen(probes[i]);
        EXPECT_EQ(HELD, open) << "the newest are held";

        r.stop();
        EXPECT_EQ(0, threadsNamed("extHcAcceptor"));
        EXPECT_EQ(0, threadsNamed("extHcReader"));
        EXPECT_EQ(std::vector<size_t>(), notEnded(probes, evicted, probes.size()));
        for (int fd : probes)
            close(fd);
    }
    EXPECT_EQ(static_cast<uint64_t>(PROBES), owner.count());
    EXPECT_EQ(before, openDescriptors());
    for (int fd : filler)
        close(fd);
    prlimit(0, RLIMIT_NOFILE, &old, nullptr);
}

TEST(ExternalHealthCheckResponder, StartAndStopAreIdempotentAndARestartCountsAfresh)
{
    CapturingLogger log;
    CountingOwner owner;
    const int port = freeTcpPort();
    const auto before = openDescriptors();
    ExternalHealthCheckResponder r(port, true, &owner);

    r.stop();
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.start());
    EXPECT_EQ(1, threadsNamed("extHcAcceptor"));
    for (int i = 0; i < 10; i++)
        close(probe(port, owner));
    r.stop();
    r.stop();
    EXPECT_EQ(before, openDescriptors());
    EXPECT_EQ(1u, log.count("10 health checks on port"));

    ASSERT_TRUE(r.start());
    for (int i = 0; i < 10; i++)
        close(probe(port, owner));
    r.stop();  // the tenth check's line may still be on its way until the acceptor has ended
    EXPECT_EQ(2u, log.count("10 health checks on port")) << "the count starts again at 0";
    EXPECT_EQ(0u, log.count("20 health checks on port"));
    EXPECT_EQ(before, openDescriptors());
}

TEST(ExternalHealthCheckResponder, StopEndsABlockedAcceptPromptly)
{
    CountingOwner owner;
    const int port = freeTcpPort();
    ExternalHealthCheckResponder r(port, false, &owner);
    ASSERT_TRUE(r.start());
    close(probe(port, owner));  // the listener is up and the acceptor waits again

    auto t0 = std::chrono::steady_clock::now();
    r.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_LT(connectLoopback(port), 0) << "the port is closed after stop()";
}
