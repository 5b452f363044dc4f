#include "UdpReadLoop.h"

#include "Eventually.h"
#include "NetTestSupport.h"
#include "TaskBatch.h"
#include "TaskExecutor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace
{
struct Sock
{
    int fd = -1;
    uint16_t port = 0;

    Sock() { fd = bindLoopbackUdp(&port, SOCK_NONBLOCK); }
    ~Sock() { close(fd); }

    void send(const std::string& text) const { sendLoopbackUdp(port, text.data(), text.size()); }

    // What is still queued, read here rather than by the loop.
    std::string unread() const
    {
        char buf[64];
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
};

// Reads every waiting datagram of its socket; what it answers the loop is set per test.
class Reader : public UdpReadLoop::IHandler
{
public:
    enum Answer
    {
        keep,
        letGo,          // returns false
        removeItself,   // calls remove() on the loop's thread, returns true
    };

    Reader(UdpReadLoop& loop, Answer answer) : _loop(loop), _answer(answer) {}

    bool onSharedReadable(int fd) override
    {
        {
            std::unique_lock<std::mutex> g(_m);
            _entered = true;
            _cv.notify_all();
            _cv.wait(g, [&] { return !_hold; });
        }
        char buf[64];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
        {
            std::lock_guard<std::mutex> g(_m);
            _read.emplace_back(buf, static_cast<size_t>(n));
        }
        if (_answer == removeItself)
            _loop.remove(fd);
        return _answer != letGo;
    }

    std::vector<std::string> read()
    {
        std::lock_guard<std::mutex> g(_m);
        return _read;
    }
    void hold(bool on)
    {
        std::lock_guard<std::mutex> g(_m);
        _hold = on;
        _cv.notify_all();
    }
    bool waitEntered()
    {
        std::unique_lock<std::mutex> g(_m);
        return _cv.wait_for(g, std::chrono::milliseconds(EVENT_WAIT_MS), [&] { return _entered; });
    }

private:
    UdpReadLoop& _loop;
    const Answer _answer;
    std::mutex _m;                  // guards the members below
    std::condition_variable _cv;
    std::vector<std::string> _read;
    bool _hold = false;
    bool _entered = false;
};

// Posts every datagram it reads to a queue through the thread's batch, as a receiving group does.
class Poster : public UdpReadLoop::IHandler
{
public:
    explicit Poster(TaskExecutor& te) : _te(te) {}

    bool onSharedReadable(int fd) override
    {
        char buf[64];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
        {
            std::string text(buf, static_cast<size_t>(n));
            TaskBatch::submit(&_te, "datagram", [this, text] {
                TaskExecutor::Stats_t s;
                _te.getStats(&s);
                std::lock_guard<std::mutex> g(_m);
                _ran.emplace_back(text, s.ops.opsExecuted);
            });
        }
        return true;
    }

    // Each datagram with the queue's count of finished tasks when it ran: equal within one task.
    std::vector<std::pair<std::string, uint64_t>> ran()
    {
        std::lock_guard<std::mutex> g(_m);
        return _ran;
    }

private:
    TaskExecutor& _te;
    std::mutex _m;                  // guards _ran
    std::vector<std::pair<std::string, uint64_t>> _ran;
};
}

// One thread reads every socket for its own handler; a handler that lets go, or removes itself from
// inside its call, is called no more, and what reaches its socket afterwards stays queued there.
TEST(UdpReadLoop, ReadsEachSocketForItsHandlerUntilItLetsGo)
{
    UdpReadLoop loop;
    struct Case
    {
        const char* name;
        Reader::Answer answer;
    };
    const Case cases[] = {{"keeps reading", Reader::keep}, {"lets go", Reader::letGo},
                          {"removes itself", Reader::removeItself}};
    std::vector<std::unique_ptr<Sock>> socks;
    std::vector<std::unique_ptr<Reader>> readers;
    for (const Case& c : cases)
    {
        socks.emplace_back(new Sock());
        readers.emplace_back(new Reader(loop, c.answer));
        ASSERT_TRUE(loop.add(socks.back()->fd, readers.back().get()));
    }
    EXPECT_EQ(3u, loop.watchedCount());

    for (size_t i = 0; i < socks.size(); i++)
        socks[i]->send(std::string("first to ") + cases[i].name);
    for (size_t i = 0; i < socks.size(); i++)
    {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(eventually([&] { return readers[i]->read().size() == 1; }));
        EXPECT_EQ(std::string("first to ") + cases[i].name, readers[i]->read()[0]);
    }
    ASSERT_TRUE(eventually([&] { return loop.watchedCount() == 1; }));

    // The datagrams to the released sockets go before the one the loop still reads.
    socks[1]->send("after letting go");
    socks[2]->send("after removal");
    socks[0]->send("second");
    ASSERT_TRUE(eventually([&] { return readers[0]->read().size() == 2; }));
    EXPECT_EQ("after letting go", socks[1]->unread());
    EXPECT_EQ("after removal", socks[2]->unread());
    EXPECT_EQ(1u, readers[1]->read().size());
    EXPECT_EQ(1u, readers[2]->read().size());
    loop.remove(socks[0]->fd);
    EXPECT_EQ(0u, loop.watchedCount());
}

// remove() from another thread returns only once the handler's running call has ended, so its owner
// may go right after it; nothing is read for it afterwards.
TEST(UdpReadLoop, RemoveWaitsForTheRunningCall)
{
    UdpReadLoop loop;
    Sock sock;
    Reader reader(loop, Reader::keep);
    ASSERT_TRUE(loop.add(sock.fd, &reader));
    reader.hold(true);
    sock.send("held");
    ASSERT_TRUE(reader.waitEntered());

    auto removed = std::async(std::launch::async, [&] { loop.remove(sock.fd); });
    EXPECT_EQ(std::future_status::timeout, removed.wait_for(std::chrono::milliseconds(200)));
    reader.hold(false);
    ASSERT_EQ(std::future_status::ready, removed.wait_for(std::chrono::milliseconds(EVENT_WAIT_MS)));
    EXPECT_EQ(std::vector<std::string>{"held"}, reader.read());

    sock.send("not for the loop");
    // A socket added after it proves the loop has gone round since.
    Sock other;
    Reader otherReader(loop, Reader::keep);
    ASSERT_TRUE(loop.add(other.fd, &otherReader));
    other.send("marker");
    ASSERT_TRUE(eventually([&] { return otherReader.read().size() == 1; }));
    EXPECT_EQ("not for the loop", sock.unread());
    loop.remove(other.fd);
}

// The datagrams of all the sockets read in one wake-up reach the queue as one task, in the order read.
TEST(UdpReadLoop, DatagramsOfOneWakeUpReachTheQueueAsOneTaskInOrder)
{
    TaskExecutor te;
    te.setName("readQ");
    te.start(TaskExecutor::DT_NORMAL);
    UdpReadLoop loop;
    Sock gateSock;
    Reader gate(loop, Reader::keep);
    Sock first;
    Sock second;
    Poster firstPoster(te);
    Poster secondPoster(te);
    ASSERT_TRUE(loop.add(gateSock.fd, &gate));
    ASSERT_TRUE(loop.add(first.fd, &firstPoster));
    ASSERT_TRUE(loop.add(second.fd, &secondPoster));

    // Held in the gate's call, the loop finds everything sent meanwhile waiting at its next wake-up.
    gate.hold(true);
    gateSock.send("gate");
    ASSERT_TRUE(gate.waitEntered());
    first.send("a");
    first.send("b");
    second.send("c");
    gate.hold(false);

    ASSERT_TRUE(eventually([&] { return firstPoster.ran().size() == 2 && secondPoster.ran().size() == 1; }));
    const auto a = firstPoster.ran();
    const auto c = secondPoster.ran();
    EXPECT_EQ("a", a[0].first);
    EXPECT_EQ("b", a[1].first);
    EXPECT_EQ("c", c[0].first);
    EXPECT_EQ(a[0].second, a[1].second);
    EXPECT_EQ(a[0].second, c[0].second);

    loop.remove(first.fd);
    loop.remove(second.fd);
    loop.remove(gateSock.fd);
    te.stop();
}
