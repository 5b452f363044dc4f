// fanout_floor: the bare floor of the relay's fan-out benchmark. One thread writes every message to
// every receiver with plain write() (or SSL_write over the relay's TLS method and suites) in one loop,
// over loopback TCP links it made itself; the receivers run on threads of their own. The writer's CPU
// (user and system, which on loopback also carries the receiving side's kernel path) divided by the
// messages the receivers took whole is what no server on this machine can go below.
#include "OpenSslHolders.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
    // Settings of one invocation, preset to the defaults that parse overrides. With both tcp and
    // tls left true, main measures plain TCP first and TLS after it; -tcp clears tls and -tls
    // clears tcp.
    struct Options_t
    {
        size_t receivers = 200;
        double rate = 50;
        double secs = 10;
        size_t bytes = 200;
        std::string cert;
        std::string key;
        bool tcp = true;
        bool tls = true;
        // As many receiving threads as the load client runs by default, so that the receivers'
        // wake-ups, which the writing side pays for on loopback, come as often as in the scenario.
        size_t rxThreads = std::max(1u, std::thread::hardware_concurrency());
    };

    // One loopback connection with both of its ends in this process. The writer touches only
    // writeFd and writeSsl, and the one receiving thread that owns the link touches readFd,
    // readSsl and partial, so no lock is needed. Both Ssl holders stay null in a plain TCP run,
    // and that null is what the loops test to choose between the socket call and the SSL one.
    struct Link_t
    {
        int writeFd = -1;
        int readFd = -1;
        OpenSsl::Ssl writeSsl;
        OpenSsl::Ssl readSsl;
        // Bytes of a message whose end has not arrived yet, kept between reads.
        std::vector<uint8_t> partial;
    };

    struct Result_t
    {
        // Counts rounds, not writes: one round writes the message to every link, so the deliveries
        // expected are sent times the number of links.
        uint64_t sent = 0;
        uint64_t delivered = 0;
        double userUs = 0;
        double sysUs = 0;
        std::vector<uint32_t> delaysUs;
    };

    // The writer stamps messages with this monotonic clock and the receivers read the same one, so
    // the difference is a true delay that clock adjustments cannot bend.
    uint64_t nowNs()
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
    }

    double tvUs(const timeval& tv)
    {
        return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
    }

    // Prints errno and the oldest queued OpenSSL error, then ends the process. It does not return,
    // so callers carry on as if the call had succeeded and need no clean-up path.
    void fail(const char* what)
    {
        char text[256] = "";
        unsigned long e = ERR_get_error();
        if (e != 0) ERR_error_string_n(e, text, sizeof(text));
        fprintf(stderr, "fanout_floor: %s failed: %s %s\n", what, strerror(errno), text);
        exit(1);
    }

    // Loopback pairs: the accepted side is the writer's, the connected side the receivers'.
    std::vector<Link_t> makeLinks(size_t n, SSL_CTX* serverCtx, SSL_CTX* clientCtx)
    {
        // The port is left at zero, so the kernel picks a free one; getsockname writes it back
        // into sin, which the connects below then use.
        int ls = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 || listen(ls, 1024) != 0 ||
            getsockname(ls, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
        {
            fail("listen");
        }
        std::vector<Link_t> links(n);
        for (Link_t& l : links)
        {
            // Connecting before accepting on the same thread works because the kernel completes
            // the connection into the listen backlog. Only one is ever pending, so accept returns
            // the other end of this very link.
            l.readFd = socket(AF_INET, SOCK_STREAM, 0);
            if (l.readFd < 0 || connect(l.readFd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) fail("connect");
            l.writeFd = accept(ls, nullptr, nullptr);
            if (l.writeFd < 0) fail("accept");
            int one = 1;
            // Without this, small messages could be held back until earlier ones are acknowledged,
            // and the delays would measure that wait.
            setsockopt(l.writeFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            if (serverCtx == nullptr) continue;
            l.writeSsl.reset(SSL_new(serverCtx));
            l.readSsl.reset(SSL_new(clientCtx));
            SSL_set_fd(l.writeSsl.get(), l.writeFd);
            SSL_set_fd(l.readSsl.get(), l.readFd);
            int rc = 0;
            // Both sockets still block and each side of the handshake waits for the other, so one
            // side needs a thread of its own. The join comes before rc is read.
            std::thread acceptor([&] { rc = SSL_accept(l.writeSsl.get()); });
            int crc = SSL_connect(l.readSsl.get());
            acceptor.join();
            if (rc != 1 || crc != 1) fail("TLS handshake");
        }
        close(ls);
        // Only the read ends become non-blocking, and only after the handshakes, which rely on
        // blocking calls. The write ends keep blocking, so a full socket slows the writer instead
        // of cutting a message short.
        for (Link_t& l : links)
        {
            fcntl(l.readFd, F_SETFL, fcntl(l.readFd, F_GETFL) | O_NONBLOCK);
        }
        return links;
    }

    // Takes whole messages off every link, noting each one's delay from the send time it carries.
    void receive(std::vector<Link_t>& links, size_t first, size_t step, size_t bytes, const std::atomic<bool>& stop,
                 std::atomic<uint64_t>& delivered, std::vector<uint32_t>& delaysUs)
    {
        int ep = epoll_create1(0);
        // Deals the links out by stride: with 3 threads, thread 1 takes links 1, 4, 7 and so on.
        // No link has two owners.
        for (size_t i = first; i < links.size(); i += step)
        {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            epoll_ctl(ep, EPOLL_CTL_ADD, links[i].readFd, &ev);
        }
        std::vector<epoll_event> evs(256);
        uint8_t buf[16384];
        while (!stop.load())
        {
            // The timeout bounds how long a quiet thread takes to notice stop.
            int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
            for (int k = 0; k < n; k++)
            {
                Link_t& l = links[evs[static_cast<size_t>(k)].data.u64];
                // Reads until nothing is left. Under TLS this is required: bytes already decrypted
                // inside the SSL object do not make the socket readable again, so epoll would not
                // report them.
                for (;;)
                {
                    ssize_t got = l.readSsl != nullptr ? SSL_read(l.readSsl.get(), buf, sizeof(buf)) : read(l.readFd, buf, sizeof(buf));
                    if (got <= 0) break;
                    l.partial.insert(l.partial.end(), buf, buf + got);
                    size_t off = 0;
                    // One arrival time serves all messages completed by this read.
                    const uint64_t at = nowNs();
                    // Cuts off whole messages only. With 200-byte messages and 450 bytes at hand,
                    // two are counted, off ends at 400 and the last 50 bytes wait for the next
                    // read.
                    for (; l.partial.size() - off >= bytes; off += bytes)
                    {
                        uint64_t sentNs = 0;
                        memcpy(&sentNs, l.partial.data() + off, sizeof(sentNs));
                        delaysUs.push_back(static_cast<uint32_t>((at - sentNs) / 1000));
                        delivered++;
                    }
                    l.partial.erase(l.partial.begin(), l.partial.begin() + static_cast<std::ptrdiff_t>(off));
                }
            }
        }
        close(ep);
    }

    // Measures one transport: builds the links, starts the receivers, paces the rounds on the
    // calling thread, then waits for stragglers and collects the delays. Null contexts select
    // plain TCP.
    Result_t run(const Options_t& o, SSL_CTX* serverCtx, SSL_CTX* clientCtx)
    {
        std::vector<Link_t> links = makeLinks(o.receivers, serverCtx, clientCtx);
        Result_t r;
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> delivered{0};
        // Never more threads than links, so each thread has at least one to watch.
        const size_t rx = std::min(o.rxThreads, links.size());
        // One vector per thread, sized before any thread starts, so each appends without a lock
        // and the references stay valid.
        std::vector<std::vector<uint32_t>> delays(rx);
        std::vector<std::thread> receivers;
        for (size_t t = 0; t < rx; t++)
        {
            receivers.emplace_back([&, t] { receive(links, t, rx, o.bytes, stop, delivered, delays[t]); });
        }

        std::vector<uint8_t> msg(o.bytes, 0x5A);
        // At the default rate of 50 this is 20,000,000 ns; over 10 seconds that makes 500 rounds,
        // or 100,000 writes to 200 links.
        const uint64_t periodNs = static_cast<uint64_t>(1e9 / o.rate);
        const uint64_t start = nowNs();
        const uint64_t end = start + static_cast<uint64_t>(o.secs * 1e9);
        // Taken after the links and threads are up, so connecting and TLS handshakes are not
        // charged to the messages. RUSAGE_THREAD leaves out the receivers' own time.
        rusage before{};
        getrusage(RUSAGE_THREAD, &before);
        // The schedule advances by the period and not from the current time, so a late round is
        // followed by others without sleep until the writer has caught up.
        for (uint64_t next = start; next < end; next += periodNs)
        {
            uint64_t now = nowNs();
            if (next > now) std::this_thread::sleep_for(std::chrono::nanoseconds(next - now));
            // One stamp for the whole round: the delay at a later link includes the time spent
            // writing to the links before it.
            const uint64_t t = nowNs();
            memcpy(msg.data(), &t, sizeof(t));
            for (Link_t& l : links)
            {
                if (l.writeSsl != nullptr)
                {
                    if (SSL_write(l.writeSsl.get(), msg.data(), static_cast<int>(msg.size())) != static_cast<int>(msg.size())) fail("SSL_write");
                }
                else if (write(l.writeFd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()))
                {
                    fail("write");
                }
            }
            r.sent++;
        }
        rusage after{};
        // Read before the drain below, whose polling would otherwise count as sending cost.
        getrusage(RUSAGE_THREAD, &after);
        r.userUs = tvUs(after.ru_utime) - tvUs(before.ru_utime);
        r.sysUs = tvUs(after.ru_stime) - tvUs(before.ru_stime);

        const uint64_t expected = r.sent * links.size();
        // Gives messages still in flight up to five seconds; any that miss it show as delivered
        // below expected.
        const uint64_t drainEnd = nowNs() + 5000000000ull;
        while (nowNs() < drainEnd)
        {
            if (delivered.load() >= expected) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The order matters: the delay vectors may be read only after the threads that fill them
        // are joined.
        stop = true;
        for (std::thread& t : receivers) t.join();
        r.delivered = delivered.load();
        for (const std::vector<uint32_t>& d : delays) r.delaysUs.insert(r.delaysUs.end(), d.begin(), d.end());
        for (Link_t& l : links)
        {
            // SSL_set_fd does not hand over the descriptor, so it is closed separately, after the
            // SSL object using it is gone.
            l.writeSsl.reset();
            l.readSsl.reset();
            close(l.writeFd);
            close(l.readFd);
        }
        return r;
    }

    // Partially reorders v instead of sorting it. For 1000 samples and p 0.99 the index is 990;
    // the min keeps p 1.0 inside the vector.
    uint32_t percentile(std::vector<uint32_t>& v, double p)
    {
        if (v.empty()) return 0;
        size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
        return v[i];
    }

    void report(const char* kind, const Options_t& o, Result_t& r)
    {
        // 2,000,000 us of CPU over 100,000 deliveries gives 20.00 us each; with no deliveries it
        // stays 0 instead of dividing by zero.
        const double perUs = r.delivered > 0 ? (r.userUs + r.sysUs) / static_cast<double>(r.delivered) : 0;
        const uint32_t mx = r.delaysUs.empty() ? 0 : *std::max_element(r.delaysUs.begin(), r.delaysUs.end());
        const uint32_t p50 = percentile(r.delaysUs, 0.50);
        const uint32_t p99 = percentile(r.delaysUs, 0.99);
        printf("fanout_floor: %s receivers=%zu sent=%llu delivered=%llu expected=%llu p50Us=%u p99Us=%u maxUs=%u "
               "cpuUs=%.0f userUs=%.0f sysUs=%.0f cpuUsPerDelivery=%.2f\n",
               kind, o.receivers, (unsigned long long)r.sent, (unsigned long long)r.delivered,
               (unsigned long long)(r.sent * o.receivers), p50, p99, mx, r.userUs + r.sysUs, r.userUs, r.sysUs, perUs);
        fflush(stdout);
    }

    bool parse(int argc, char** argv, Options_t& o)
    {
        for (int i = 1; i < argc; i++)
        {
            const char* a = argv[i];
            if (strncmp(a, "-receivers:", 11) == 0) o.receivers = strtoul(a + 11, nullptr, 10);
            else if (strncmp(a, "-rate:", 6) == 0) o.rate = strtod(a + 6, nullptr);
            else if (strncmp(a, "-secs:", 6) == 0) o.secs = strtod(a + 6, nullptr);
            else if (strncmp(a, "-bytes:", 7) == 0) o.bytes = strtoul(a + 7, nullptr, 10);
            else if (strncmp(a, "-cert:", 6) == 0) o.cert = a + 6;
            else if (strncmp(a, "-key:", 5) == 0) o.key = a + 5;
            else if (strncmp(a, "-rxthreads:", 11) == 0) o.rxThreads = strtoul(a + 11, nullptr, 10);
            else if (strcmp(a, "-tcp") == 0) o.tls = false;
            else if (strcmp(a, "-tls") == 0) o.tcp = false;
            else return false;
        }
        // A number that does not parse becomes 0 and is refused here. A message must hold the
        // 8-byte send time, and 16384 is the most plaintext one TLS record carries.
        return o.receivers > 0 && o.rxThreads > 0 && o.rate > 0 && o.secs > 0 && o.bytes >= sizeof(uint64_t) && o.bytes <= 16384 &&
               (!o.tls || (!o.cert.empty() && !o.key.empty()));
    }
}

int main(int argc, char** argv)
{
    Options_t o;
    if (!parse(argc, argv, o))
    {
        fprintf(stderr, "usage: fanout_floor [-receivers:<n>] [-rate:<messages per second>] [-secs:<s>] [-bytes:<n>]\n"
                        "                    [-rxthreads:<n>] [-tcp | -tls] -cert:<pem> -key:<pem>   (the identity only for TLS)\n");
        return 2;
    }
    // A write to a closed link then returns an error that fail can report, instead of killing the
    // process silently.
    signal(SIGPIPE, SIG_IGN);
    if (o.tcp)
    {
        Result_t r = run(o, nullptr, nullptr);
        report("tcp", o, r);
    }
    if (o.tls)
    {
        // The relay's method: the library's defaults, no session reuse, buffers released when idle.
        OpenSsl::SslCtx server(SSL_CTX_new(TLS_server_method()));
        OpenSsl::SslCtx client(SSL_CTX_new(TLS_client_method()));
        SSL_CTX* s = server.get();
        SSL_CTX* c = client.get();
        if (s == nullptr || c == nullptr) fail("SSL_CTX_new");
        SSL_CTX_set_mode(s, SSL_MODE_RELEASE_BUFFERS);
        SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        if (SSL_CTX_use_certificate_chain_file(s, o.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(s, o.key.c_str(), SSL_FILETYPE_PEM) != 1)
        {
            fail("loading the identity");
        }
        Result_t r = run(o, s, c);
        report("tls", o, r);
    }
    return 0;
}
