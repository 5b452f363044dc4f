// fanout_ref: the yardstick of the relay's fan-out benchmark. A libevent bufferevent_openssl server
// with the relay's I/O threads, TLS method and suites, which answers every registration with token 1
// and writes every stream message to every other registered link: the same work with no routing.
#include "OpenSslHolders.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
    SSL_CTX* g_ctx = nullptr;
    // Filled by main before the I/O threads and the listener start and not changed afterwards, so
    // onAccept reads it without a lock.
    std::vector<event_base*> g_bases;
    std::atomic<size_t> g_next{0};
    std::mutex g_lock;
    // Registered links, shared by all I/O threads and touched only under g_lock. A link stays in
    // it no longer than its bufferevent lives.
    std::set<bufferevent*> g_subscribers;

    const char REPLY[] = R"({"result":"OK","clientToken":1,"serverToken":1})";

    // Handles the end of a link; other events, such as a completed TLS handshake, need nothing.
    // The link leaves the set before it is freed, and taking g_lock waits out a fan-out that may
    // be writing to it.
    void onEvent(bufferevent* bev, short events, void*)
    {
        if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT))
        {
            {
                std::lock_guard<std::mutex> g(g_lock);
                g_subscribers.erase(bev);
            }
            bufferevent_free(bev);
        }
    }

    // Takes every complete frame out of the input buffer. An incomplete one stays there, and
    // libevent calls again when more bytes arrive.
    void onRead(bufferevent* bev, void*)
    {
        evbuffer* in = bufferevent_get_input(bev);
        for (;;)
        {
            uint8_t h[10];
            // Copies the header without consuming it, so returning on a short frame loses nothing.
            if (evbuffer_copyout(in, h, sizeof(h)) != static_cast<ev_ssize_t>(sizeof(h)))
            {
                return;
            }
            // The payload length is big-endian in the last two header bytes: 1 and 44 mean 300, so
            // the frame is 310 bytes.
            size_t size = static_cast<size_t>((h[8] << 8) | h[9]);
            if (evbuffer_get_length(in) < 10 + size)
            {
                return;
            }
            // Header and payload are kept together, as a stream message is forwarded byte for
            // byte.
            std::vector<uint8_t> frame(10 + size);
            evbuffer_remove(in, frame.data(), frame.size());
            uint16_t op = static_cast<uint16_t>((h[2] << 8) | h[3]);
            if (op == 1)
            {
                // The answer is op 2 and repeats bytes 4 to 7 of the request, its transaction
                // number. REPLY is 47 characters without its terminator, so the low length byte is
                // enough.
                uint8_t r[10] = {1, 0, 0, 2, h[4], h[5], h[6], h[7], 0, static_cast<uint8_t>(sizeof(REPLY) - 1)};
                bufferevent_write(bev, r, sizeof(r));
                bufferevent_write(bev, REPLY, sizeof(REPLY) - 1);
                std::lock_guard<std::mutex> g(g_lock);
                // Being a set, it holds a link that registers twice only once.
                g_subscribers.insert(bev);
            }
            else if (op == 9)
            {
                // Held over the whole fan-out, so that onEvent cannot free a link while it is
                // being written to.
                std::lock_guard<std::mutex> g(g_lock);
                for (bufferevent* s : g_subscribers)
                {
                    if (s != bev)
                    {
                        bufferevent_write(s, frame.data(), frame.size());
                    }
                }
            }
        }
    }

    void onAccept(evconnlistener*, evutil_socket_t fd, sockaddr*, int, void*)
    {
        // Spreads links round-robin: with two bases they go to 0, 1, 0, 1 in order of arrival.
        event_base* base = g_bases[g_next++ % g_bases.size()];
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        OpenSsl::Ssl ssl(SSL_new(g_ctx));
        // The options make freeing the bufferevent close the socket too, and give it a lock, since
        // other I/O threads write to it during a fan-out.
        bufferevent* bev = bufferevent_openssl_socket_new(base, fd, ssl.get(), BUFFEREVENT_SSL_ACCEPTING,
                                                          BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE);
        if (bev == nullptr)
        {
            evutil_closesocket(fd);
            return;
        }
        (void)ssl.release();    // the bufferevent frees it
        bufferevent_setcb(bev, onRead, nullptr, onEvent, nullptr);
        bufferevent_enable(bev, EV_READ | EV_WRITE);
    }

    // The yardstick keeps nothing worth a tidy shutdown: a stop ends the process at once.
    void onSignal(evutil_socket_t, short, void*)
    {
        // _exit skips the flushing of stdio, so it is done by hand.
        fflush(stdout);
        _exit(0);
    }
}

int main(int argc, char** argv)
{
    int port = 0;
    int pools = 2;
    std::string cert, key;
    for (int i = 1; i < argc; i++)
    {
        const char* a = argv[i];
        if (strncmp(a, "-port:", 6) == 0) port = atoi(a + 6);
        else if (strncmp(a, "-ioPools:", 9) == 0) pools = atoi(a + 9);
        else if (strncmp(a, "-cert:", 6) == 0) cert = a + 6;
        else if (strncmp(a, "-key:", 5) == 0) key = a + 5;
    }
    if (port <= 0 || cert.empty() || key.empty() || pools < 1)
    {
        fprintf(stderr, "usage: fanout_ref -port:<port> -cert:<pem> -key:<pem> [-ioPools:<n>]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    // Must precede the creation of any event base, or the bases would have no locks.
    evthread_use_pthreads();
    g_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_mode(g_ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_verify(g_ctx, SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_use_certificate_chain_file(g_ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(g_ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    {
        fprintf(stderr, "fanout_ref: cannot load the identity\n");
        return 2;
    }
    std::vector<std::thread> threads;
    // All bases exist before the first thread starts, because growing the vector would move it
    // under its readers.
    for (int i = 0; i < pools; i++)
    {
        g_bases.push_back(event_base_new());
    }
    for (event_base* b : g_bases)
    {
        // A new base has no events, and without this flag its loop would return at once, before
        // any link is assigned.
        threads.emplace_back([b] { event_base_loop(b, EVLOOP_NO_EXIT_ON_EMPTY); });
    }
    // A separate base for the listener and the signal, run by the main thread, so accepting does
    // not take turns with link I/O.
    event_base* acceptBase = event_base_new();
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    evconnlistener* l = evconnlistener_new_bind(acceptBase, onAccept, nullptr, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE,
                                                1024, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    if (l == nullptr)
    {
        fprintf(stderr, "fanout_ref: cannot listen on %d\n", port);
        return 1;
    }
    event* sig = evsignal_new(acceptBase, SIGTERM, onSignal, nullptr);
    event_add(sig, nullptr);
    printf("fanout_ref: listening on %d with %d i/o threads\n", port, pools);
    fflush(stdout);
    event_base_dispatch(acceptBase);
    for (std::thread& t : threads)
    {
        t.join();
    }
    evconnlistener_free(l);
    event_free(sig);
    return 0;
}
