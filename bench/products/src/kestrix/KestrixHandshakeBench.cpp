#include "Crypto.h"
#include "Kestrix.h"
#include "NetTestSupport.h"

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

// Accepted TLS handshakes per second: the relay server with 1, 2 and 4 event bases beside a bare
// OpenSSL server doing the same accept and handshake on one thread, each with an EC P-256 and an
// RSA-2048 identity. Clients are plain OpenSSL clients on the benchmark's threads.

namespace
{
    struct Identity
    {
        std::string cert;
        std::string key;
    };

    Identity identity(bool rsa)
    {
        static Identity ec, rs;
        Identity& id = rsa ? rs : ec;
        if (!id.cert.empty())
        {
            return id;
        }
        if (!rsa)
        {
            Crypto::createSelfSignedIdentity("bench", {"localhost"}, {"127.0.0.1"}, 2, id.cert, id.key);
            return id;
        }
        char dir[] = "/tmp/kx-bench-XXXXXX";
        if (mkdtemp(dir) == nullptr)
        {
            return id;
        }
        std::string d(dir);
        commandOutput("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench -keyout " + d + "/k.pem -out " +
                      d + "/c.pem 2>/dev/null");
        id.cert = commandOutput("cat " + d + "/c.pem");
        id.key = commandOutput("cat " + d + "/k.pem");
        commandOutput("rm -rf " + d);
        return id;
    }


    SSL_CTX* clientCtx()
    {
        static SSL_CTX* ctx = [] {
            SSL_CTX* c = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
            SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
            return c;
        }();
        return ctx;
    }

    // One full handshake against port; false when it did not complete.
    bool handshake(int port)
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        bool ok = false;
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
        {
            SSL* ssl = SSL_new(clientCtx());
            SSL_set_fd(ssl, s);
            ok = SSL_connect(ssl) == 1;
            SSL_free(ssl);
        }
        close(s);
        ERR_clear_error();
        return ok;
    }

    struct RelayUnderTest
    {
        ConfigurationObjects::KestrixServer cfg;
        Kestrix* kx = nullptr;
        int port = 0;

        RelayUnderTest(int bases, bool rsa)
        {
            Identity id = identity(rsa);
            port = freeLoopbackPort();
            cfg.listenPort = port;
            cfg.ioPools = bases;
            cfg.certificate.certificate = id.cert;
            cfg.certificate.key = id.key;
            cfg.tls.verifyPeers = false;
            cfg.udpStreaming.enabled = false;
            cfg.watchdog.enabled = false;
            cfg.configurationCheckSignalName.clear();
            cfg.limits.denyNewConnectionCpuThreshold = 1000;
            cfg.limits.maxInboundBacklog = 1024;
            cfg.limits.normalPriorityQueueThreshold = 100000;
            kx = new Kestrix(&cfg);
            if (!kx->start())
            {
                delete kx;
                kx = nullptr;
            }
        }
        ~RelayUnderTest() { delete kx; }
    };

    // A bare OpenSSL server: one thread accepting and completing handshakes.
    struct BareServer
    {
        SSL_CTX* ctx = nullptr;
        int listener = -1;
        int port = 0;
        std::atomic<bool> stop{false};
        std::thread t;

        explicit BareServer(bool rsa)
        {
            Identity id = identity(rsa);
            ctx = Crypto::createSslCtx(TLS_server_method());
            std::string err;
            Crypto::loadTlsCtxCertificateFromBuffers(ctx, id.cert.c_str(), id.key.c_str(), err);
            listener = socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            listen(listener, 1024);
            socklen_t len = sizeof(a);
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin_port);
            t = std::thread([this] {
                while (!stop)
                {
                    int s = accept(listener, nullptr, nullptr);
                    if (s < 0)
                    {
                        continue;  // after the shutdown below, accept fails at once and stop is seen
                    }
                    SSL* ssl = SSL_new(ctx);
                    SSL_set_fd(ssl, s);
                    SSL_accept(ssl);
                    SSL_free(ssl);
                    close(s);
                    ERR_clear_error();
                }
            });
        }
        ~BareServer()
        {
            // A wake-up handshake would hang when the thread, still finishing its last client, sees
            // stop first and never accepts it; a shut-down listener fails accept at once instead.
            stop = true;
            shutdown(listener, SHUT_RDWR);
            t.join();
            close(listener);
            SSL_CTX_free(ctx);
        }
    };

    // What the program's process set-up does for the relay: a far end that closes right after its
    // handshake makes the relay's next write fail with EPIPE, which must not end the process.
    void prepareProcess()
    {
        signal(SIGPIPE, SIG_IGN);
        Crypto::initialize(nullptr, nullptr);
    }

    // Set by thread 0 before the loop; read inside it, after the threads' start barrier.
    std::atomic<int> g_port{0};

    void runHandshakes(benchmark::State& state)
    {
        int64_t done = 0;
        for (auto _ : state)
        {
            if (!handshake(g_port))
            {
                state.SkipWithError("handshake failed");
                break;
            }
            done++;
        }
        state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    }

    void BM_RelayHandshakes(benchmark::State& state)
    {
        static RelayUnderTest* relay = nullptr;
        if (state.thread_index() == 0)
        {
            prepareProcess();
            relay = new RelayUnderTest(static_cast<int>(state.range(0)), state.range(1) != 0);
            g_port = (relay->kx != nullptr) ? relay->port : 0;
        }
        runHandshakes(state);
        if (state.thread_index() == 0)
        {
            delete relay;
            relay = nullptr;
        }
    }

    void BM_BareOpenSslHandshakes(benchmark::State& state)
    {
        static BareServer* bare = nullptr;
        if (state.thread_index() == 0)
        {
            prepareProcess();
            bare = new BareServer(state.range(0) != 0);
            g_port = bare->port;
        }
        runHandshakes(state);
        if (state.thread_index() == 0)
        {
            delete bare;
            bare = nullptr;
        }
    }
}

// Arguments: event bases, then 0 for EC P-256 or 1 for RSA-2048.
BENCHMARK(BM_RelayHandshakes)->Args({1, 0})->Args({2, 0})->Args({4, 0})->Args({1, 1})->Args({2, 1})->Args({4, 1})
    ->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareOpenSslHandshakes)->Arg(0)->Arg(1)->Threads(4)->UseRealTime()->MinTime(2.0);
