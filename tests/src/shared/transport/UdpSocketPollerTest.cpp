/*
 * Exercises a poller that watches UDP sockets from one thread and reports to a sink. Datagrams
 * sent to a PolledSocket make the poller thread call the Sink, which stores the outcome under _m
 * and signals _cv, where the test body waits. The tests end the thread in different ways: removal
 * of the last socket, an error on the last socket, and an explicit stop. Whether the thread exists
 * is also checked from outside the poller, by counting named threads in /proc.
 */
#include "UdpSocketPoller.h"

#include "TransportTestSupport.h"

#include "CapturingLogger.h"

#include <dirent.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

namespace
{
// Owns one loopback UDP socket: the constructor binds it and learns its port, poke() sends to that
// port, and the destructor closes the descriptor.
struct PolledSocket
{
    int fd = -1;
    uint16_t port = 0;

    PolledSocket() { fd = bindLoopbackUdp(&port); }
    ~PolledSocket() { close(fd); }

    void poke(const char* text = "x") const { sendLoopbackUdp(port, text, strlen(text)); }
};

// Records what the poller reports; reads each readable datagram unless told to leave it.
class Sink : public IUdpSocketPollerNotifications
{
public:
    explicit Sink(UdpSocketPoller* poller = nullptr) : _poller(poller) {}

    // Runs on the poller thread. MSG_DONTWAIT keeps a wake-up without a datagram from blocking
    // that thread, and one call takes at most one datagram off the socket.
    bool onPolledSocketReadable(void* ctx, int fd) override
    {
        char buf[64];
        if (_consume)
            recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        std::lock_guard<std::mutex> g(_m);
        _readable[fd]++;
        _ctx[fd] = ctx;
        _cv.notify_all();
        // A descriptor without an entry in _keep stays watched. The count() test comes first
        // because operator[] would insert false and give the socket up.
        return _keep.count(fd) == 0 || _keep[fd];
    }

    void onPolledSocketError(void* ctx, int fd, short revents) override
    {
        // The poller is asked before _m is taken, so the sink's lock is not held during a call
        // into the poller.
        bool stillWatched = _poller != nullptr && _poller->isWatching(fd);
        std::lock_guard<std::mutex> g(_m);
        _errors.push_back({fd, revents});
        _ctx[fd] = ctx;
        _watchedAtError = stillWatched;
        _cv.notify_all();
    }

    // The predicate runs with _m held, so it reads the maps directly; calling readable() or keep()
    // from it would lock the same non-recursive mutex twice.
    bool waitUntil(const std::function<bool()>& pred)
    {
        std::unique_lock<std::mutex> g(_m);
        return _cv.wait_for(g, std::chrono::milliseconds(EVENT_WAIT_MS), pred);
    }

    int readable(int fd)
    {
        std::lock_guard<std::mutex> g(_m);
        return _readable[fd];
    }

    void keep(int fd, bool k)
    {
        std::lock_guard<std::mutex> g(_m);
        _keep[fd] = k;
    }

    std::mutex _m;                      // guards everything below
    std::condition_variable _cv;
    std::map<int, int> _readable;
    std::map<int, void*> _ctx;
    std::map<int, bool> _keep;
    std::vector<std::pair<int, short>> _errors;
    // Starts as true so that a test expecting false passes only if the error callback really ran
    // and found the socket gone.
    bool _watchedAtError = true;
    // The poller thread reads this without taking _m, so it has to be set before the socket is
    // added.
    bool _consume = true;

private:
    UdpSocketPoller* _poller;
};

// Counts this process's threads by name. The kernel ends the text in comm with a newline, hence
// the newline in the comparison.
int pollerThreads()
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d))
    {
        if (e->d_name[0] == '.')
            continue;
        std::string comm = readFileText(std::string("/proc/self/task/") + e->d_name + "/comm");
        n += (comm == "udpPoller\n");
    }
    closedir(d);
    return n;
}
}

TEST(UdpSocketPoller, ReportsReadableSocketsUntilASinkLetsGo)
{
    CapturingLogger log;
    UdpSocketPoller poller;
    Sink sink;
    PolledSocket s[3];
    int ctxValues[3];
    EXPECT_EQ(0, pollerThreads());
    for (int i = 0; i < 3; i++)
        poller.addSocket(s[i].fd, &ctxValues[i], &sink);
    EXPECT_EQ(1u, log.count("and starting thread"));
    EXPECT_TRUE(log.waitFor("poller thread started", EVENT_WAIT_MS));
    // Three sockets were added, yet one thread serves them all.
    EXPECT_EQ(1, pollerThreads());

    for (auto& x : s)
        x.poke();
    ASSERT_TRUE(sink.waitUntil([&] {
        return sink._readable[s[0].fd] == 1 && sink._readable[s[1].fd] == 1 && sink._readable[s[2].fd] == 1;
    }));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(&ctxValues[i], sink._ctx[s[i].fd]);

    // A sink that answers false gives its socket up; the others stay watched.
    sink.keep(s[1].fd, false);
    // The count reaches 2 inside the callback, before the poller has acted on the false answer, so
    // the removal is polled for afterwards.
    s[1].poke();
    ASSERT_TRUE(sink.waitUntil([&] { return sink._readable[s[1].fd] == 2; }));
    EXPECT_TRUE(eventually([&] { return !poller.isWatching(s[1].fd); }));
    // The abandoned socket is poked first. Once the two later datagrams have been reported, a
    // count still at 2 shows that this one was not.
    s[1].poke();
    s[0].poke();
    s[2].poke();
    ASSERT_TRUE(sink.waitUntil([&] { return sink._readable[s[0].fd] == 2 && sink._readable[s[2].fd] == 2; }));
    EXPECT_EQ(2, sink.readable(s[1].fd));
    EXPECT_TRUE(poller.isRunning());

    // Without stopping, the thread keeps running on an empty table; removeSocket of the last stops it.
    poller.removeSocketWithoutStop(s[0].fd);
    EXPECT_TRUE(poller.isRunning());
    poller.removeSocket(s[2].fd);
    EXPECT_FALSE(poller.isRunning());
    EXPECT_TRUE(log.waitFor("poller thread ended", EVENT_WAIT_MS));
    EXPECT_TRUE(eventually([] { return pollerThreads() == 0; }));
}

TEST(UdpSocketPoller, ASocketInErrorIsRemovedBeforeItsSinkHearsAndTheLastEndsTheThread)
{
    CapturingLogger log;
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespace here";

    UdpSocketPoller poller;
    Sink sink(&poller);
    int broken = -1;
    // A socket stays in the network namespace it was created in, so the send() below still goes
    // through that namespace although it is called outside run().
    ns.run([&] {
        // A connected socket towards a port nobody listens on gets the ICMP error as POLLERR.
        broken = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(broken, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    });
    int ctx = 0;
    poller.addSocket(broken, &ctx, &sink);
    // Sent only after addSocket, so the error arises while the socket is being watched.
    send(broken, "x", 1, 0);

    ASSERT_TRUE(sink.waitUntil([&] { return sink._errors.size() == 1; }));
    EXPECT_EQ(broken, sink._errors[0].first);
    EXPECT_NE(0, sink._errors[0].second & POLLERR);
    EXPECT_FALSE(sink._watchedAtError);
    EXPECT_EQ(&ctx, sink._ctx[broken]);
    EXPECT_TRUE(log.waitFor("pollerThread self-stopping due to error on last remaining socket", EVENT_WAIT_MS));
    EXPECT_TRUE(log.waitFor("poller thread ended", EVENT_WAIT_MS));
    EXPECT_FALSE(poller.isRunning());
    EXPECT_TRUE(eventually([] { return pollerThreads() == 0; }));

    // The poller starts again with the next socket.
    PolledSocket again;
    poller.addSocket(again.fd, nullptr, &sink);
    again.poke();
    EXPECT_TRUE(sink.waitUntil([&] { return sink._readable[again.fd] == 1; }));
    // Calling start() on a poller that is already running is expected to leave it stopped, with
    // its socket no longer watched.
    poller.start();
    EXPECT_FALSE(poller.isRunning());
    EXPECT_FALSE(poller.isWatching(again.fd));
    // Closed last, so that the socket opened above gets a different descriptor number and its
    // entries in the sink's maps do not mix with those of the broken one.
    close(broken);
}

// A socket that stays readable keeps the thread busy with the lock; stopping must still end it.
TEST(UdpSocketPoller, StopEndsTheThreadWhileASocketStaysReadable)
{
    UdpSocketPoller poller;
    Sink sink;
    sink._consume = false;
    PolledSocket s;
    poller.addSocket(s.fd, nullptr, &sink);
    s.poke();
    // One datagram was sent and is never read, so three reports show that poll keeps returning for
    // the same data.
    ASSERT_TRUE(sink.waitUntil([&] { return sink._readable[s.fd] >= 3; }));
    auto stopped = std::async(std::launch::async, [&] { poller.stop(); });
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(10)));
    EXPECT_FALSE(poller.isRunning());
}
