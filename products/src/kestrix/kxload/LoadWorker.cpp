#include "LoadWorker.h"

#include <openssl/err.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace
{
    // Long enough to notice a stop and a handshake past its allowance without spinning.
    constexpr int MAX_WAIT_MS = 250;
    constexpr int MAX_EVENTS = 256;

    std::string errnoText(const char* what, int err)
    {
        return std::string(what) + ": " + strerror(err);
    }

    // Why an SSL call failed, from the error queue or, for a plain end of stream, the socket.
    std::string sslFailure(const char* what, int sslError)
    {
        unsigned long e = ERR_peek_error();
        if (e != 0)
        {
            char text[256];
            ERR_error_string_n(e, text, sizeof(text));
            return std::string(what) + ": " + text;
        }
        if (sslError == SSL_ERROR_ZERO_RETURN)
        {
            return std::string(what) + ": closed by the relay";
        }
        if (sslError == SSL_ERROR_SYSCALL)
        {
            return errno != 0 ? errnoText(what, errno) : std::string(what) + ": connection ended by the relay";
        }
        return std::string(what) + ": TLS error " + std::to_string(sslError);
    }
}

void LoadCounters_t::noteRefusal(const std::string& why)
{
    std::lock_guard<std::mutex> g(reasonLock);
    if (firstRefusal.empty())
    {
        firstRefusal = why;
    }
}

void LoadCounters_t::noteDrop(const std::string& why)
{
    std::lock_guard<std::mutex> g(reasonLock);
    if (firstDrop.empty())
    {
        firstDrop = why;
    }
}

LoadWorker::LoadWorker(const LoadPlan_t& plan, SSL_CTX* ctx, size_t index, size_t count, LoadCounters_t& counters)
    : _plan(plan), _ctx(ctx), _counters(counters), _index(index), _count(count)
{
    size_t share = plan.leaves > index ? (plan.leaves - index + count - 1) / count : 0;
    _leaves.resize(share);
}

LoadWorker::~LoadWorker()
{
    stop();
    if (_wake >= 0)
    {
        close(_wake);
    }
    if (_epoll >= 0)
    {
        close(_epoll);
    }
}

bool LoadWorker::start()
{
    _epoll = epoll_create1(EPOLL_CLOEXEC);
    _wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (_epoll < 0 || _wake < 0)
    {
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (epoll_ctl(_epoll, EPOLL_CTL_ADD, _wake, &ev) != 0)
    {
        return false;
    }
    _thread = std::thread([this] { run(); });
    return true;
}

void LoadWorker::stop()
{
    if (!_thread.joinable())
    {
        return;
    }
    _stopping = true;
    uint64_t one = 1;
    if (write(_wake, &one, sizeof(one)) < 0)
    {
        // The loop still sees the flag within MAX_WAIT_MS.
    }
    _thread.join();
}

void LoadWorker::run()
{
    auto dueMs = [this](size_t local) {
        double global = static_cast<double>(_index + local * _count);
        return _plan.startMs + static_cast<int64_t>(global * 1000.0 / _plan.rate);
    };
    epoll_event events[MAX_EVENTS];
    while (!_stopping)
    {
        int64_t now = steadyMs();
        while (_nextToStart < _leaves.size() && dueMs(_nextToStart) <= now)
        {
            startLeaf(_leaves[_nextToStart++]);
        }
        if (_handshaking > 0)
        {
            expireHandshakes(now);
        }
        int64_t wait = MAX_WAIT_MS;
        if (_nextToStart < _leaves.size())
        {
            wait = std::min<int64_t>(wait, std::max<int64_t>(0, dueMs(_nextToStart) - now));
        }
        int n = epoll_wait(_epoll, events, MAX_EVENTS, static_cast<int>(wait));
        for (int i = 0; i < n; i++)
        {
            if (events[i].data.ptr != nullptr)
            {
                onEvents(*static_cast<Leaf_t*>(events[i].data.ptr), events[i].events);
            }
        }
    }
    for (Leaf_t& leaf : _leaves)
    {
        release(leaf);
    }
}

void LoadWorker::startLeaf(Leaf_t& leaf)
{
    _counters.started++;
    leaf.fd = socket(_plan.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (leaf.fd < 0)
    {
        refuse(leaf, errnoText("socket", errno));
        return;
    }
    int one = 1;
    setsockopt(leaf.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    leaf.state = State_t::connecting;
    leaf.deadlineMs = steadyMs() + _plan.handshakeTimeoutMs;
    _handshaking++;
    if (connect(leaf.fd, reinterpret_cast<const sockaddr*>(&_plan.address), _plan.addressLen) != 0 &&
        errno != EINPROGRESS)
    {
        refuse(leaf, errnoText("connect", errno));
        return;
    }
    watch(leaf, EPOLLOUT);
}

void LoadWorker::onEvents(Leaf_t& leaf, uint32_t events)
{
    switch (leaf.state)
    {
        case State_t::connecting:
        {
            int err = 0;
            socklen_t len = sizeof(err);
            getsockopt(leaf.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0 || (events & EPOLLERR) != 0)
            {
                refuse(leaf, errnoText("connect", err != 0 ? err : ECONNREFUSED));
                return;
            }
            leaf.ssl = SSL_new(_ctx);
            if (leaf.ssl == nullptr || SSL_set_fd(leaf.ssl, leaf.fd) != 1)
            {
                refuse(leaf, sslFailure("SSL_new", SSL_ERROR_SSL));
                return;
            }
            SSL_set_connect_state(leaf.ssl);
            if (!_plan.serverName.empty())
            {
                SSL_set_tlsext_host_name(leaf.ssl, _plan.serverName.c_str());
                SSL_set1_host(leaf.ssl, _plan.serverName.c_str());
            }
            leaf.state = State_t::handshaking;
            continueHandshake(leaf);
            break;
        }
        case State_t::handshaking:
            continueHandshake(leaf);
            break;
        case State_t::established:
            readAll(leaf);
            break;
        default:
            break;
    }
}

void LoadWorker::continueHandshake(Leaf_t& leaf)
{
    ERR_clear_error();
    errno = 0;
    int rc = SSL_do_handshake(leaf.ssl);
    if (rc == 1)
    {
        leaf.state = State_t::established;
        _handshaking--;
        _counters.connected++;
        readAll(leaf);
        return;
    }
    int err = SSL_get_error(leaf.ssl, rc);
    if (err == SSL_ERROR_WANT_READ)
    {
        watch(leaf, EPOLLIN);
    }
    else if (err == SSL_ERROR_WANT_WRITE)
    {
        watch(leaf, EPOLLOUT);
    }
    else
    {
        refuse(leaf, sslFailure("TLS handshake", err));
    }
}

void LoadWorker::readAll(Leaf_t& leaf)
{
    char scratch[4096];
    for (;;)
    {
        ERR_clear_error();
        errno = 0;
        int n = SSL_read(leaf.ssl, scratch, sizeof(scratch));
        if (n > 0)
        {
            continue;
        }
        int err = SSL_get_error(leaf.ssl, n);
        if (err == SSL_ERROR_WANT_READ)
        {
            watch(leaf, EPOLLIN | EPOLLRDHUP);
            return;
        }
        if (err == SSL_ERROR_WANT_WRITE)
        {
            watch(leaf, EPOLLIN | EPOLLOUT | EPOLLRDHUP);
            return;
        }
        drop(leaf, sslFailure("read", err));
        return;
    }
}

void LoadWorker::watch(Leaf_t& leaf, uint32_t events)
{
    if (leaf.events == events)
    {
        return;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &leaf;
    epoll_ctl(_epoll, leaf.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, leaf.fd, &ev);
    leaf.events = events;
}

void LoadWorker::refuse(Leaf_t& leaf, const std::string& why)
{
    if (leaf.state == State_t::connecting || leaf.state == State_t::handshaking)
    {
        _handshaking--;
    }
    release(leaf);
    _counters.refused++;
    _counters.noteRefusal(why);
}

void LoadWorker::drop(Leaf_t& leaf, const std::string& why)
{
    release(leaf);
    _counters.dropped++;
    _counters.noteDrop(why);
}

void LoadWorker::release(Leaf_t& leaf)
{
    if (leaf.ssl != nullptr)
    {
        SSL_free(leaf.ssl);
        leaf.ssl = nullptr;
    }
    if (leaf.fd >= 0)
    {
        close(leaf.fd);
        leaf.fd = -1;
    }
    leaf.events = 0;
    leaf.state = State_t::closed;
}

void LoadWorker::expireHandshakes(int64_t now)
{
    for (size_t i = 0; i < _nextToStart; i++)
    {
        Leaf_t& leaf = _leaves[i];
        if ((leaf.state == State_t::connecting || leaf.state == State_t::handshaking) && leaf.deadlineMs <= now)
        {
            refuse(leaf, "no TLS session within " + std::to_string(_plan.handshakeTimeoutMs) + " ms");
        }
    }
}
