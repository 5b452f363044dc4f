/*
 * Opens TLS client links to one address at a planned rate from a single epoll thread, and counts
 * what becomes of them. run() starts the leaves that are due, and epoll events then carry each one
 * from connecting through handshaking to established. When the plan names a stream, a leaf
 * registers after its handshake, and the first leaf of worker 0 sends messages stamped with the
 * time, from which a receiving leaf works out the delay. After start() the leaves are touched by
 * the loop thread alone until stop() has joined it.
 */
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

// Both the stamp in a sent message and its delay on arrival come from this clock, which changes of
// the wall time do not move, so the two can simply be subtracted.
int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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
        // The OpenSSL error queue is kept per thread and may hold old entries, so the handshake,
        // read and write calls clear it first; an entry found here then belongs to the call that
        // failed.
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
            // An errno of zero means the stream ended without a system error. The handshake and
            // read paths set it to zero before their call, so an older value is not reported.
            return errno != 0 ? errnoText(what, errno) : std::string(what) + ": connection ended by the relay";
        }
        return std::string(what) + ": TLS error " + std::to_string(sslError);
    }
}

void LoadCounters_t::noteRefusal(const std::string& why)
{
    // Several workers may report at once, hence the lock. The first reason stays; later ones are
    // counted by the caller but their text is discarded.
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
    // Leaves are dealt out in turn and the share is rounded up. With 10 leaves and 4 workers,
    // index 1 gets (10 - 1 + 3) / 4 = 3 and index 3 gets (10 - 3 + 3) / 4 = 2, so the shares 3, 3,
    // 2, 2 add up to 10. The comparison keeps the subtraction from being made with fewer leaves
    // than the index.
    size_t share = plan.leaves > index ? (plan.leaves - index + count - 1) / count : 0;
    // The vector must not grow after this: epoll holds pointers to its elements, and a
    // reallocation would leave them dangling.
    _leaves.resize(share);
}

LoadWorker::~LoadWorker()
{
    // The thread has to be joined before the descriptors it waits on are closed.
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
    // A null pointer marks the wake descriptor. run() skips it, since ending the wait is all it is
    // for.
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
    // The flag is set before the write, so the loop finds it when the eventfd ends its wait.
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
    // Turns a local position into its place in the whole plan. Worker 1 of 4 has leaves 1, 5, 9
    // and so on; at 100 per second its third one (local 2, global 9) is due 90 ms after startMs.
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
        if (_index == 0 && _plan.sendRate > 0 && !_leaves.empty())
        {
            sendDue(now);
            if (_counters.sending)
            {
                // Wakes about once per message while sending: 100 per second gives 10 ms. Above
                // 1000 per second the quotient falls to 0, and the floor of 1 ms keeps the loop
                // from spinning.
                wait = std::min<int64_t>(wait, std::max<int64_t>(1, static_cast<int64_t>(1000.0 / _plan.sendRate)));
            }
        }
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
    // Links still open at the stop are closed here without being counted as dropped.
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
    // A non-blocking connect normally answers EINPROGRESS; the socket turning writable then tells
    // that the attempt has ended, well or badly.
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
            // Writability alone does not mean success, so the result of the connect is fetched
            // from the socket.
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
        onEstablished(leaf);
        readAll(leaf);
        return;
    }
    int err = SSL_get_error(leaf.ssl, rc);
    if (err == SSL_ERROR_WANT_READ)
    {
        // Only the direction the handshake asked for is watched. An idle socket is nearly always
        // writable, and watching for that without need would wake the loop again and again.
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
        // Reading goes on until OpenSSL wants more from the socket, because bytes it has already
        // decrypted raise no further epoll event.
        int n = SSL_read(leaf.ssl, scratch, sizeof(scratch));
        if (n > 0)
        {
            if (!_plan.stream.empty())
            {
                leaf.rx.insert(leaf.rx.end(), scratch, scratch + n);
                onFrames(leaf);
            }
            continue;
        }
        int err = SSL_get_error(leaf.ssl, n);
        if (err == SSL_ERROR_WANT_READ)
        {
            if (!flush(leaf)) return;
            watch(leaf, EPOLLIN | EPOLLRDHUP | (leaf.tx.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT)));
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
    // An events value of 0 stands for a descriptor not yet in the epoll set, which is what picks
    // ADD over MOD below. release() sets it back to 0, as closing the descriptor takes it out of
    // the set.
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
    // The state has to be read before release() overwrites it. A leaf refused because socket()
    // failed was never counted as handshaking, so it must not lower the count.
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

// Writes a 10-byte header, numbers high byte first, then the payload. A size of 300 becomes the
// bytes 1 and 44; the field has two bytes, so size must not exceed 65535.
void LoadWorker::queueFrame(Leaf_t& leaf, uint16_t op, uint32_t txn, const uint8_t* payload, size_t size)
{
    uint8_t h[10] = {1, 0, static_cast<uint8_t>(op >> 8), static_cast<uint8_t>(op), static_cast<uint8_t>(txn >> 24),
                     static_cast<uint8_t>(txn >> 16), static_cast<uint8_t>(txn >> 8), static_cast<uint8_t>(txn),
                     static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    leaf.tx.insert(leaf.tx.end(), h, h + sizeof(h));
    leaf.tx.insert(leaf.tx.end(), payload, payload + size);
}

void LoadWorker::onEstablished(Leaf_t& leaf)
{
    if (_plan.stream.empty())
    {
        return;
    }
    static const char hello[] = R"({"capabilities":["noMessageSigning"]})";
    queueFrame(leaf, 19, 1, reinterpret_cast<const uint8_t*>(hello), sizeof(hello) - 1);
    // The position in this worker and the worker's index together make the id unique within the
    // run, such as kxload-3-1 for local leaf 3 of worker 1.
    std::string reg = R"({"leafId":"kxload-)" + std::to_string(&leaf - _leaves.data()) + "-" + std::to_string(_index) +
                      R"(","streamId":")" + _plan.stream + R"(","clientToken":1})";
    queueFrame(leaf, 1, 2, reinterpret_cast<const uint8_t*>(reg.data()), reg.size());
    flush(leaf);
}

// False when the link failed (it is dropped then).
bool LoadWorker::flush(Leaf_t& leaf)
{
    while (!leaf.tx.empty())
    {
        ERR_clear_error();
        int n = SSL_write(leaf.ssl, leaf.tx.data(), static_cast<int>(leaf.tx.size()));
        if (n > 0)
        {
            leaf.tx.erase(leaf.tx.begin(), leaf.tx.begin() + n);
            continue;
        }
        int err = SSL_get_error(leaf.ssl, n);
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ)
        {
            watch(leaf, EPOLLIN | EPOLLOUT | EPOLLRDHUP);
            return true;
        }
        drop(leaf, sslFailure("write", err));
        return false;
    }
    return true;
}

void LoadWorker::onFrames(Leaf_t& leaf)
{
    size_t pos = 0;
    while (leaf.rx.size() - pos >= 10)
    {
        const uint8_t* f = leaf.rx.data() + pos;
        uint16_t op = static_cast<uint16_t>((f[2] << 8) | f[3]);
        size_t size = static_cast<size_t>((f[8] << 8) | f[9]);
        // An incomplete frame stays in rx until later bytes complete it; the erase at the end
        // removes just the frames that were handled.
        if (leaf.rx.size() - pos < 10 + size)
        {
            break;
        }
        if (op == 9 && size >= 2 + sizeof(int64_t))
        {
            int64_t sentNs = 0;
            // The stamp follows the 10 header bytes and the 2 token bytes. It is in host byte
            // order, as sendDue() copied it in.
            memcpy(&sentNs, f + 12, sizeof(sentNs));
            int64_t us = (steadyNs() - sentNs) / 1000;
            _latenciesUs.push_back(static_cast<uint32_t>(std::max<int64_t>(0, std::min<int64_t>(us, UINT32_MAX))));
            _counters.delivered++;
        }
        else if (op == 2)
        {
            std::string body(reinterpret_cast<const char*>(f + 10), size);
            size_t at = body.find("\"serverToken\":");
            if (at != std::string::npos && body.find("\"result\":\"OK\"") != std::string::npos)
            {
                // The searched key is 14 characters long, so the number starts at offset 14 from
                // the match.
                leaf.token = static_cast<uint16_t>(strtoul(body.c_str() + at + 14, nullptr, 10));
                _counters.registered++;
            }
            else
            {
                _counters.refusedRegistrations++;
            }
        }
        pos += 10 + size;
    }
    leaf.rx.erase(leaf.rx.begin(), leaf.rx.begin() + static_cast<long>(pos));
}

void LoadWorker::sendDue(int64_t nowMs)
{
    Leaf_t& sender = _leaves[0];
    if (!_counters.sending || sender.state != State_t::established || sender.token == 0)
    {
        // Resetting the start makes a later sending period count from its own beginning instead of
        // making up for the pause.
        _sendStartMs = 0;
        return;
    }
    if (_sendStartMs == 0)
    {
        _sendStartMs = nowMs;
        _sentHere = 0;
    }
    // The total owed so far, counting the first message at once: 50 ms into a rate of 100 per
    // second it is 5 + 1 = 6. A late wake-up therefore sends the missed messages together.
    uint64_t due = static_cast<uint64_t>(static_cast<double>(nowMs - _sendStartMs) * _plan.sendRate / 1000.0) + 1;
    std::vector<uint8_t> payload(2 + std::max<size_t>(_plan.payloadBytes, sizeof(int64_t)), 0x5A);
    payload[0] = static_cast<uint8_t>(sender.token >> 8);
    payload[1] = static_cast<uint8_t>(sender.token);
    while (_sentHere < due)
    {
        // Counted before the check below, so a skipped message is not made up for later.
        _sentHere++;
        // A sender whose link still holds earlier bytes skips this message, as a live talker would.
        if (sender.tx.size() > 65536)
        {
            _counters.sendsSkipped++;
            continue;
        }
        int64_t ns = steadyNs();
        memcpy(payload.data() + 2, &ns, sizeof(ns));
        queueFrame(sender, 9, 0, payload.data(), payload.size());
        _counters.sent++;
    }
    flush(sender);
}
