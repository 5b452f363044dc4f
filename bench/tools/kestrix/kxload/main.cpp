// kxload: ramps TLS leaves against a relay at a stated rate, holds them, and reports what it saw.
#include "LoadWorker.h"

#include <openssl/err.h>

#include <netdb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
    // What the command line asked for, after defaults. parse() fills it once, planOf() copies what
    // the workers need into the load plan, and main() and the phase functions read the rest, such
    // as the hold time and the relay's pid.
    struct Options_t
    {
        std::string host;
        std::string port;
        // Client certificate and key go together: parse() refuses one without the other. Both
        // empty means the leaves present no certificate.
        std::string cert;
        std::string key;
        std::string ca;
        std::string serverName;
        size_t leaves = 1000;
        double rate = 100;
        int holdSecs = 60;
        int timeoutSecs = 30;
        // 0 lets main() pick one worker per hardware thread.
        size_t threads = 0;
        // 0 means no relay process is measured, so its memory and CPU figures are left out of the
        // summaries.
        long relayPid = 0;
        // Empty means a connection-only run: planOf() then turns sending and UDP off whatever the
        // other options say.
        std::string stream;
        double sendRate = 0;
        size_t payloadBytes = 200;
        bool webSocket = false;
        std::string webSocketPath = "/";
        // 0 means no UDP; parse() lets only 1 or 3 replace it.
        int udpCryptoType = 0;
    };

    // Goes to stderr, which keeps stdout for the results. main() returns 2 after it, apart from
    // the 0 and 1 that report how a run went.
    void usage()
    {
        fprintf(stderr,
                "usage: kxload -connect:<host>:<port> [-leaves:<n>] [-rate:<leaves per second>] [-hold:<seconds>]\n"
                "              [-cert:<pem file>] [-key:<pem file>] [-ca:<pem file>] [-sni:<name>]\n"
                "              [-timeout:<handshake seconds>] [-threads:<n>] [-relaypid:<pid>]\n"
                "              [-stream:<id> [-send:<messages per second>] [-bytes:<payload bytes>]]\n"
                "              [-websocket[:<path>]] [-udp:<1|3>]\n"
                "With -stream every leaf registers the stream; leaf 0 sends during the hold and the others\n"
                "report the delay of what they receive. With -websocket every leaf upgrades its link to WebSocket\n"
                "(a GET of <path>, \"/\" when none is given) and frames what it sends as the engine's link does.\n"
                "With -udp every leaf but the sender takes its stream messages over the relay's encrypted UDP\n"
                "media path, crypto type 1 (AES-256-CBC) or 3 (ChaCha20).\n"
                "Without -ca the relay's certificate is not checked. With -relaypid the relay's resident memory is\n"
                "read before the ramp and at the end of the hold. Exit 0 when every leaf connected and none was\n"
                "dropped.\n");
    }

    // On a match, rest points into s just past the prefix, so "-rate:50" with "-rate:" gives "50"
    // and a bare "-rate:" gives an empty string. On a mismatch rest is left untouched. Nothing is
    // copied: rest lives as long as s.
    bool startsWith(const char* s, const char* prefix, const char** rest)
    {
        size_t n = strlen(prefix);
        if (strncmp(s, prefix, n) != 0)
        {
            return false;
        }
        *rest = s + n;
        return true;
    }

    // Takes the options in any order, a later one overriding an earlier one. Returns false at the
    // first unknown or malformed argument, with o partly filled, so the caller must not use o
    // then.
    bool parse(int argc, char** argv, Options_t& o)
    {
        for (int i = 1; i < argc; i++)
        {
            const char* v = nullptr;
            const char* a = argv[i];
            if (startsWith(a, "-connect:", &v))
            {
                // The port follows the last colon, so a bracketed IPv6 address works too.
                std::string hp(v);
                size_t colon = hp.rfind(':');
                // No colon means no port, and a colon in first place means no host.
                if (colon == std::string::npos || colon == 0)
                {
                    return false;
                }
                o.host = hp.substr(0, colon);
                o.port = hp.substr(colon + 1);
                // The brackets only separate the address from the port and getaddrinfo() does not
                // take them: "[::1]:7443" splits at the last colon into "[::1]" and "7443", and
                // the host becomes "::1".
                if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']')
                {
                    o.host = o.host.substr(1, o.host.size() - 2);
                }
            }
            else if (startsWith(a, "-leaves:", &v)) o.leaves = strtoull(v, nullptr, 10);
            else if (startsWith(a, "-rate:", &v)) o.rate = strtod(v, nullptr);
            else if (startsWith(a, "-hold:", &v)) o.holdSecs = atoi(v);
            else if (startsWith(a, "-timeout:", &v)) o.timeoutSecs = atoi(v);
            else if (startsWith(a, "-threads:", &v)) o.threads = strtoull(v, nullptr, 10);
            else if (startsWith(a, "-relaypid:", &v)) o.relayPid = atol(v);
            else if (startsWith(a, "-cert:", &v)) o.cert = v;
            else if (startsWith(a, "-key:", &v)) o.key = v;
            else if (startsWith(a, "-ca:", &v)) o.ca = v;
            else if (startsWith(a, "-sni:", &v)) o.serverName = v;
            else if (startsWith(a, "-stream:", &v)) o.stream = v;
            else if (startsWith(a, "-send:", &v)) o.sendRate = strtod(v, nullptr);
            else if (startsWith(a, "-bytes:", &v)) o.payloadBytes = strtoull(v, nullptr, 10);
            else if (strcmp(a, "-websocket") == 0) o.webSocket = true;
            else if (startsWith(a, "-udp:", &v))
            {
                o.udpCryptoType = atoi(v);
                // Text that is not a number reads as 0 and is refused here too, which keeps 0 free
                // to mean that UDP was not asked for.
                if (o.udpCryptoType != 1 && o.udpCryptoType != 3)
                {
                    return false;
                }
            }
            else if (startsWith(a, "-websocket:", &v))
            {
                // The path goes into the request line as it is: it must be one.
                if (v[0] != '/' || strpbrk(v, " \r\n") != nullptr)
                {
                    // An empty path ends here as well, because v[0] is then the terminator and not
                    // a slash.
                    return false;
                }
                o.webSocket = true;
                o.webSocketPath = v;
            }
            else return false;
        }
        // The checks that need the whole line. A leaf count that is not a number reads as 0 and
        // fails here. Later code relies on these bounds: awaitRamp() divides by the rate, and
        // main() caps the thread count at the leaf count, which must leave at least one worker.
        return !o.host.empty() && o.leaves > 0 && o.rate > 0 && o.holdSecs >= 0 && o.timeoutSecs > 0 &&
               o.cert.empty() == o.key.empty();
    }

    // Looks the relay up once, before the ramp, so that name resolution takes no part in the
    // connect times and every worker gets the same address.
    bool resolve(const Options_t& o, LoadPlan_t& plan)
    {
        addrinfo hints{};
        // The family stays unspecified, so IPv4 and IPv6 both match; the socket type keeps the
        // list to stream entries.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &res);
        if (rc != 0 || res == nullptr)
        {
            fprintf(stderr, "kxload: cannot resolve %s:%s: %s\n", o.host.c_str(), o.port.c_str(), gai_strerror(rc));
            return false;
        }
        // Only the first result is used. It is copied into the plan because freeaddrinfo()
        // releases the list it sits in.
        memcpy(&plan.address, res->ai_addr, res->ai_addrlen);
        plan.addressLen = res->ai_addrlen;
        freeaddrinfo(res);
        return true;
    }

    // Returns an empty pointer when the context cannot be set up; main() tests for that and ends
    // with 2. The caller owns the result.
    OpenSsl::SslCtx makeContext(const Options_t& o)
    {
        OpenSsl::SslCtx ctx(SSL_CTX_new(TLS_client_method()));
        if (!ctx)
        {
            return ctx;
        }
        // Every leaf makes a full handshake, as a fleet of separate devices would.
        SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
        // Idle connections give their read and write buffers back, which matters when thousands of
        // leaves are only being held.
        SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
        bool ok = true;
        if (!o.cert.empty())
        {
            // The chain stops at the first failing step, so a key is loaded only after its
            // certificate, and the last call confirms that the two belong together.
            ok = SSL_CTX_use_certificate_chain_file(ctx.get(), o.cert.c_str()) == 1 &&
                 SSL_CTX_use_PrivateKey_file(ctx.get(), o.key.c_str(), SSL_FILETYPE_PEM) == 1 &&
                 SSL_CTX_check_private_key(ctx.get()) == 1;
        }
        if (ok && !o.ca.empty())
        {
            ok = SSL_CTX_load_verify_locations(ctx.get(), o.ca.c_str(), nullptr) == 1;
            // On a client this makes the handshake fail when the relay's chain does not verify
            // against the loaded CA, so such a leaf cannot connect.
            SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        }
        else
        {
            SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
        }
        if (!ok)
        {
            char text[256];
            ERR_error_string_n(ERR_get_error(), text, sizeof(text));
            fprintf(stderr, "kxload: TLS set-up failed: %s\n", text);
            // A half-configured context is dropped here, so a caller sees either a complete one or
            // none.
            ctx.reset();
        }
        return ctx;
    }

    // Resident memory of a process in KB, -1 when it cannot be read.
    long residentKb(long pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
        {
            if (line.compare(0, 6, "VmRSS:") == 0)
            {
                // The 6 skips "VmRSS:"; strtol() then passes over the blanks and stops before the
                // unit. A process whose status has no such line falls through to -1.
                return strtol(line.c_str() + 6, nullptr, 10);
            }
        }
        return -1;
    }

    // User plus system CPU time of a process in milliseconds, -1 when it cannot be read.
    double cpuMs(long pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself hold spaces or parentheses, so
        // fields are counted from the last closing one.
        size_t close = text.rfind(')');
        if (close == std::string::npos)
        {
            return -1;
        }
        // Fields after the command: state is the 3rd field, utime the 14th and stime the 15th.
        std::vector<std::string> f;
        // Steps over the parenthesis and the space after it, to the first character of the state
        // field.
        size_t pos = close + 2;
        while (pos < text.size() && f.size() < 13)
        {
            size_t sp = text.find(' ', pos);
            if (sp == std::string::npos) sp = text.size();
            f.push_back(text.substr(pos, sp - pos));
            pos = sp + 1;
        }
        if (f.size() < 13)
        {
            return -1;
        }
        // f[0] is the 3rd field, so field n is f[n - 3]: utime is f[11] and stime f[12]. With 100
        // ticks per second, 250 + 50 ticks give 3000 ms.
        double ticks = strtod(f[11].c_str(), nullptr) + strtod(f[12].c_str(), nullptr);
        return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    // Enough descriptors for the leaves: the soft limit goes up to the hard one.
    void raiseDescriptorLimit(size_t leaves)
    {
        rlimit rl{};
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max)
        {
            rl.rlim_cur = rl.rlim_max;
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        // Read again to see what limit really holds after the attempt. The 64 leaves room for
        // descriptors other than the leaves' sockets. A low limit only warns: the run goes on.
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < leaves + 64)
        {
            fprintf(stderr, "kxload: warning: open file limit %llu is below %zu leaves\n",
                    (unsigned long long)rl.rlim_cur, leaves);
        }
    }

    void sleepMs(int ms)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

namespace
{
    // Leaves the address and the start time unset: resolve() and main() fill them in, and both
    // must be done before workers are built from the plan.
    LoadPlan_t planOf(const Options_t& o)
    {
        LoadPlan_t plan;
        plan.leaves = o.leaves;
        plan.rate = o.rate;
        plan.serverName = o.serverName;
        plan.handshakeTimeoutMs = o.timeoutSecs * 1000;
        plan.stream = o.stream;
        // Without a stream there is nothing to send or receive, so the send rate and the UDP type
        // are forced to 0. Later phases can then test the plan alone.
        plan.sendRate = o.stream.empty() ? 0 : o.sendRate;
        plan.payloadBytes = o.payloadBytes;
        plan.webSocket = o.webSocket;
        plan.webSocketPath = o.webSocketPath;
        plan.udpCryptoType = o.stream.empty() ? 0 : o.udpCryptoType;
        return plan;
    }

    // Every leaf settles within the ramp plus its handshake allowance; the margin only catches hangs.
    void awaitRamp(const Options_t& o, const LoadPlan_t& plan, LoadCounters_t& counters)
    {
        // When the last leaf is due. 1000 leaves at 100 per second take 10000 ms; with the default
        // 30 s handshake allowance and the margin, the wait ends at the latest 45 s after the
        // start.
        int64_t rampEnd = plan.startMs + static_cast<int64_t>(static_cast<double>(o.leaves) * 1000.0 / o.rate);
        int64_t settleBound = rampEnd + plan.handshakeTimeoutMs + 5000;
        while (counters.settled() < o.leaves && steadyMs() < settleBound)
        {
            sleepMs(20);
        }
        double rampSecs = static_cast<double>(steadyMs() - plan.startMs) / 1000.0;
        printf("ramp: %llu connected, %llu refused in %.2f s\n", (unsigned long long)counters.connected.load(),
               (unsigned long long)counters.refused.load(), rampSecs);
        fflush(stdout);
    }

    // Runs between the ramp and the hold, for stream runs only. It opens the sending window as its
    // last act, so that messages are not sent to leaves that are still registering, unless the
    // time limit has passed.
    void awaitRegistrations(const LoadPlan_t& plan, LoadCounters_t& counters)
    {
        // One deadline covers both waits below: the UDP wait gets only what the registrations left
        // over.
        int64_t regBound = steadyMs() + plan.handshakeTimeoutMs;
        // Refusals count as answers, so a refused leaf does not hold up the run until the
        // deadline.
        while (counters.registered + counters.refusedRegistrations < counters.connected && steadyMs() < regBound)
        {
            sleepMs(10);
        }
        printf("registered: %llu, refused %llu\n", (unsigned long long)counters.registered.load(),
               (unsigned long long)counters.refusedRegistrations.load());
        if (plan.udpCryptoType != 0)
        {
            // Receivers whose keep-alive is answered switch to UDP; the sender waits for them.
            uint64_t receivers = counters.connected > 0 ? counters.connected - 1 : 0;
            while (counters.udpBound < receivers && steadyMs() < regBound)
            {
                sleepMs(10);
            }
            printf("udp: %llu of %llu receivers bound\n", (unsigned long long)counters.udpBound.load(),
                   (unsigned long long)receivers);
        }
        fflush(stdout);
        // Stays false without a send rate; main() and hold() then skip the CPU readings and the
        // drain.
        counters.sending = plan.sendRate > 0;
    }

    // What the hold ends with: the leaves still open, the relay's memory then, its CPU after the last
    // delivery and the length of the sending window.
    struct HoldResult_t
    {
        uint64_t held = 0;
        long rssAfter = -1;
        double cpuAfter = -1;
        double sendSecs = 0;
    };

    // Keeps the leaves open for the hold time, or until none is left, then takes the closing
    // readings. The order matters: memory, open leaves and window length are read while the
    // workers still run and before the drain, the CPU time after it.
    HoldResult_t hold(const Options_t& o, LoadCounters_t& counters, double cpuBefore)
    {
        HoldResult_t r;
        int64_t holdStart = steadyMs();
        int64_t holdEnd = holdStart + static_cast<int64_t>(o.holdSecs) * 1000;
        int64_t nextReport = holdStart + 10000;
        while (steadyMs() < holdEnd && counters.open() > 0)
        {
            sleepMs(100);
            // The second test leaves out a report that would fall on the end of the hold. Adding a
            // fixed 10 s to the due time, not to the current time, keeps late wake-ups from adding
            // up.
            if (steadyMs() >= nextReport && steadyMs() < holdEnd)
            {
                printf("hold: %lld s, %llu open, %llu dropped\n", (long long)(steadyMs() - holdStart) / 1000,
                       (unsigned long long)counters.open(), (unsigned long long)counters.dropped.load());
                fflush(stdout);
                nextReport += 10000;
            }
        }
        r.rssAfter = o.relayPid > 0 ? residentKb(o.relayPid) : -1;
        r.held = counters.open();
        r.sendSecs = static_cast<double>(steadyMs() - holdStart) / 1000.0;
        if (counters.sending)
        {
            // What is still on its way arrives within the allowance; later arrivals count as lost.
            counters.sending = false;
            // Each message should reach every open leaf but the sender: 500 messages with 100
            // leaves held make 49500 deliveries. The test for zero keeps the unsigned subtraction
            // from wrapping.
            uint64_t expected = counters.sent * (r.held > 0 ? r.held - 1 : 0);
            int64_t drainEnd = steadyMs() + 5000;
            while (counters.delivered < expected && steadyMs() < drainEnd)
            {
                sleepMs(10);
            }
            // Read after the drain so that the relay's work on the last deliveries is counted.
            // cpuBefore is only non-negative when a relay pid was given, so the pid needs no test
            // here.
            r.cpuAfter = (cpuBefore >= 0) ? cpuMs(o.relayPid) : -1;
        }
        return r;
    }

    // main() calls this after stopping the workers, and it merges their separate latency lists
    // into one before taking percentiles, since percentiles of single workers cannot be combined.
    void printStreamSummary(const LoadPlan_t& plan, const std::vector<std::unique_ptr<LoadWorker>>& workers,
                            const LoadCounters_t& counters, const HoldResult_t& h, double cpuBefore)
    {
        std::vector<uint32_t> all;
        for (auto& w : workers)
        {
            all.insert(all.end(), w->latenciesUs().begin(), w->latenciesUs().end());
        }
        std::sort(all.begin(), all.end());
        auto pct = [&](double p) -> unsigned {
            if (all.empty()) return 0;
            // Rounds down to a sample that was really measured; the list must be sorted by now.
            // With 10 samples p50 is index 4 and p99 is index 8 (0.99 * 9 = 8.91), so the largest
            // shows only as maxUs.
            size_t i = static_cast<size_t>(p * static_cast<double>(all.size() - 1));
            return all[i];
        };
        uint64_t expected = counters.sent * (h.held > 0 ? h.held - 1 : 0);
        printf("kxload: stream sent=%llu skipped=%llu delivered=%llu expected=%llu p50Us=%u p99Us=%u maxUs=%u "
               "sendSecs=%.2f",
               (unsigned long long)counters.sent.load(), (unsigned long long)counters.sendsSkipped.load(),
               (unsigned long long)counters.delivered.load(), (unsigned long long)expected, pct(0.50), pct(0.99),
               all.empty() ? 0u : all.back(), h.sendSecs);
        if (plan.udpCryptoType != 0)
        {
            printf(" udpBound=%llu udpDelivered=%llu udpUnreadable=%llu", (unsigned long long)counters.udpBound.load(),
                   (unsigned long long)counters.udpDelivered.load(), (unsigned long long)counters.udpUnreadable.load());
        }
        if (cpuBefore >= 0 && h.cpuAfter >= 0)
        {
            // Milliseconds times 1000 over deliveries gives microseconds each: 3000 ms for 60000
            // deliveries is 50.00.
            double perMsgUs = counters.delivered > 0
                                  ? (h.cpuAfter - cpuBefore) * 1000.0 / static_cast<double>(counters.delivered.load())
                                  : 0.0;
            printf(" relayCpuMs=%.0f relayCpuUsPerDelivery=%.2f", h.cpuAfter - cpuBefore, perMsgUs);
        }
        printf("\n");
    }

    void printLeafSummary(const Options_t& o, const LoadCounters_t& counters, uint64_t held, long rssBefore,
                          long rssAfter)
    {
        printf("kxload: leaves=%zu connected=%llu refused=%llu dropped=%llu held=%llu", o.leaves,
               (unsigned long long)counters.connected.load(), (unsigned long long)counters.refused.load(),
               (unsigned long long)counters.dropped.load(), (unsigned long long)held);
        if (rssBefore >= 0 && rssAfter >= 0)
        {
            // Growth since before the ramp, shared among the leaves still open: from 20000 to
            // 70000 KB with 1000 held is 50.0 KB each. It can be negative if the relay's memory
            // shrank.
            double perLeaf = held > 0 ? static_cast<double>(rssAfter - rssBefore) / static_cast<double>(held) : 0.0;
            printf(" relayRssBeforeKB=%ld relayRssAfterKB=%ld relayRssPerLeafKB=%.1f", rssBefore, rssAfter, perLeaf);
        }
        printf("\n");
        if (!counters.firstRefusal.empty())
        {
            printf("first refusal: %s\n", counters.firstRefusal.c_str());
        }
        if (!counters.firstDrop.empty())
        {
            printf("first drop: %s\n", counters.firstDrop.c_str());
        }
    }
}

int main(int argc, char** argv)
{
    Options_t o;
    if (!parse(argc, argv, o))
    {
        usage();
        return 2;
    }
    // A write to a connection the relay has closed must come back as an error on that leaf; the
    // default action would end the whole process.
    signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit(o.leaves);

    LoadPlan_t plan = planOf(o);
    if (!resolve(o, plan))
    {
        return 2;
    }
    // hardware_concurrency() may return 0 when it cannot tell, hence the floor of 1. The cap on
    // the next line keeps workers from outnumbering leaves.
    size_t threads = o.threads != 0 ? o.threads : std::max(1u, std::thread::hardware_concurrency());
    threads = std::min(threads, o.leaves);
    // A context per worker: the library refreshes cached certificate encodings of a shared context
    // during handshakes, which a race detector reports against the workers' concurrent reads.
    std::vector<OpenSsl::SslCtx> contexts;
    for (size_t i = 0; i < threads; i++)
    {
        contexts.push_back(makeContext(o));
        if (!contexts.back())
        {
            return 2;
        }
    }

    printf("kxload: %zu leaves to %s:%s at %.1f/s on %zu threads, hold %d s%s%s\n", o.leaves, o.host.c_str(),
           o.port.c_str(), o.rate, threads, o.holdSecs, o.webSocket ? ", WebSocket" : "",
           plan.udpCryptoType == 1 ? ", UDP receivers (AES-256-CBC)"
                                   : plan.udpCryptoType == 3 ? ", UDP receivers (ChaCha20)" : "");
    fflush(stdout);
    // Taken before any worker exists, so the difference from the closing reading is the growth
    // under this load.
    long rssBefore = o.relayPid > 0 ? residentKb(o.relayPid) : -1;

    // Declared before the workers, as are the plan and the contexts, so that all of them are
    // destroyed after the workers that were given them.
    LoadCounters_t counters;
    // The common origin of the ramp, slightly ahead so that the workers can be built and started
    // first. awaitRamp() measures from the same value.
    plan.startMs = steadyMs() + 10;
    std::vector<std::unique_ptr<LoadWorker>> workers;
    for (size_t i = 0; i < threads; i++)
    {
        workers.push_back(std::make_unique<LoadWorker>(plan, contexts[i].get(), i, threads, counters));
        if (!workers.back()->start())
        {
            fprintf(stderr, "kxload: cannot start worker %zu: %s\n", i, strerror(errno));
            return 2;
        }
    }

    awaitRamp(o, plan, counters);
    if (!o.stream.empty())
    {
        awaitRegistrations(plan, counters);
    }
    // Must follow awaitRegistrations(), which sets the sending flag; without sending there is no
    // cost per delivery to work out.
    double cpuBefore = (o.relayPid > 0 && counters.sending) ? cpuMs(o.relayPid) : -1;
    HoldResult_t h = hold(o, counters, cpuBefore);
    for (auto& w : workers)
    {
        w->stop();
    }

    if (!o.stream.empty())
    {
        printStreamSummary(plan, workers, counters, h, cpuBefore);
    }
    printLeafSummary(o, counters, h.held, rssBefore, h.rssAfter);
    // Only connections decide the exit code: missing stream deliveries show in the summary but do
    // not turn 0 into 1.
    bool clean = counters.connected == o.leaves && counters.dropped == 0;
    return clean ? 0 : 1;
}
