/*
 * Drives one thread's share of the simulated leaves through an epoll loop. Each leaf starts at its
 * scheduled time and goes through connect, TLS handshake, optional WebSocket upgrade, then hello
 * and registration; after that its bytes are cut into relay frames, and stream messages yield
 * latencies. Outgoing frames are queued in the leaf's tx and leave through flush. The first leaf
 * of worker 0 can also send the stream, while the others may move to encrypted UDP once the relay
 * announces it. Leaves belong to the worker's thread alone; workers share only the counters.
 */
#include "LoadWorker.h"

#include "CryptoSharedConstants.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

// Stamped into stream messages by sendDue and subtracted on arrival in onRelayFrame, so sender and
// receivers must run on the same machine's clock.
int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The time base of the start schedule, deadlines and keep-alives; _plan.startMs has to come from
// this same clock.
int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace
{
    // Long enough to notice a stop and a handshake past its allowance without spinning.
    constexpr int MAX_WAIT_MS = 250;
    // Events beyond this many are not lost: epoll is level-triggered here and reports them on the
    // next wait.
    constexpr int MAX_EVENTS = 256;
    // Longest upgrade answer read before the leaf gives up on it.
    constexpr size_t MAX_UPGRADE_ANSWER = 8192;
    // No relay frame is longer than its header plus the largest payload; a WebSocket frame claiming
    // much more is a broken stream.
    constexpr uint64_t MAX_WEBSOCKET_PAYLOAD = 65536;
    // The fixed string the WebSocket protocol appends to the key before hashing.
    const char* const WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

    std::string base64(const uint8_t* data, size_t size)
    {
        // Four characters per three bytes begun, plus the terminator EVP_EncodeBlock writes: 16
        // bytes need 24 + 1. The resize then drops the terminator.
        std::string out(4 * ((size + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, static_cast<int>(size));
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

    // The Sec-WebSocket-Accept value the relay must answer a key with.
    std::string acceptValueFor(const std::string& key)
    {
        std::string text = key + WEBSOCKET_GUID;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr) != 1)
        {
            return std::string();
        }
        return base64(digest, len);
    }

    // The crypto types kxload's UDP receivers speak, by the capability word that offers each.
    const char* udpCapability(int type)
    {
        // Null means the type is not supported, which isUdpReceiver takes as no UDP at all.
        return type == 1 ? "sharedKeyAes256FullIv" : type == 3 ? "sharedKeyChaCha20FullIv" : nullptr;
    }

    // A datagram is a clear 16-byte IV followed by the encrypted header and content. The header is
    // 1 + 1 + 1 + 8 + 4 = 15 bytes.
    constexpr size_t UDP_IV_BYTES = 16;
    constexpr size_t UDP_HEADER_BYTES = 15;     // version, flags, op, session id, counter
    constexpr uint8_t UDP_OP_DATA = 0;
    constexpr uint8_t UDP_OP_KEEPALIVE = 1;
    constexpr uint8_t UDP_OP_KEEPALIVE_RESPONSE = 2;
    constexpr int64_t UDP_KEEPALIVE_REPEAT_MS = 200;

    // A JSON member of the relay's announcement, read without a parser: the announcement is flat.
    std::string member(const std::string& body, const char* name)
    {
        // The colon is part of the search text, so a value with the same spelling is not mistaken
        // for the name; a space before the colon would not match.
        std::string key = std::string("\"") + name + "\":";
        size_t at = body.find(key);
        if (at == std::string::npos)
        {
            return std::string();
        }
        at += key.size();
        // A quoted value ends at the next quote, without regard to escapes. Any other runs to the
        // next comma or brace, so "port":5000, yields 5000. A missing name yields an empty string.
        if (at < body.size() && body[at] == '"')
        {
            size_t end = body.find('"', at + 1);
            return end == std::string::npos ? std::string() : body.substr(at + 1, end - at - 1);
        }
        size_t end = body.find_first_of(",}", at);
        return body.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }

    std::string lowerCase(std::string s)
    {
        // The cast matters: tolower is undefined for negative values, which a plain char can hold.
        for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return s;
    }

    std::string errnoText(const char* what, int err)
    {
        return std::string(what) + ": " + strerror(err);
    }

    // Why an SSL call failed, from the error queue or, for a plain end of stream, the socket.
    std::string sslFailure(const char* what, int sslError)
    {
        // Only peeks, so the queue keeps the error. continueHandshake and readAll clear the queue
        // and errno before their SSL call, so that an older failure is not reported as this one.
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

// Keeps only the first reason, which usually tells the most when many leaves fail alike. Workers
// call it concurrently, hence the lock.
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
    // Shares differ by at most one: 10 leaves over 4 workers give 3, 3, 2 and 2. A worker beyond
    // the number of leaves gets none. The vector must keep its size afterwards, because epoll tags
    // are derived from positions in it.
    size_t share = plan.leaves > index ? (plan.leaves - index + count - 1) / count : 0;
    _leaves.resize(share);
}

// The thread is joined first, since its loop still uses both descriptors.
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

// Prepares what the loop needs and starts the thread last. After a false return there is no
// thread, and the destructor closes whatever was opened.
bool LoadWorker::start()
{
    _cipher.reset(EVP_CIPHER_CTX_new());
    _epoll = epoll_create1(EPOLL_CLOEXEC);
    _wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (_epoll < 0 || _wake < 0 || _cipher == nullptr)
    {
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Tag 0 marks the wake-up descriptor; the tags of leaves begin at 2.
    ev.data.u64 = 0;
    if (epoll_ctl(_epoll, EPOLL_CTL_ADD, _wake, &ev) != 0)
    {
        return false;
    }
    _thread = std::thread([this] { run(); });
    return true;
}

// Does nothing when no thread runs, so an explicit stop followed by the destructor is fine.
void LoadWorker::stop()
{
    if (!_thread.joinable())
    {
        return;
    }
    // The flag is set before the wake-up, so the loop finds it once epoll_wait returns.
    _stopping = true;
    uint64_t one = 1;
    if (write(_wake, &one, sizeof(one)) < 0)
    {
        // The loop still sees the flag within MAX_WAIT_MS.
    }
    _thread.join();
}

// The thread's loop: start due leaves, expire slow handshakes, send, repeat keep-alives, then wait
// for events no longer than the nearest of these duties allows. The leaves are released here too,
// on the thread that used them.
void LoadWorker::run()
{
    // Interleaves the workers into one steady schedule. With 4 workers and 100 starts per second,
    // local leaf 2 of worker 1 is number 1 + 2 * 4 = 9 overall and starts 90 ms after startMs.
    auto dueMs = [this](size_t local) {
        double global = static_cast<double>(_index + local * _count);
        return _plan.startMs + static_cast<int64_t>(global * 1000.0 / _plan.rate);
    };
    epoll_event events[MAX_EVENTS];
    while (!_stopping)
    {
        int64_t now = steadyMs();
        // Starts all that have come due, so a loop that was held up catches up with the schedule.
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
                // Wakes about once per message: 20 ms at 50 a second. The lower bound of 1 ms
                // keeps high rates from spinning; sendDue then sends several per wake-up.
                wait = std::min<int64_t>(wait, std::max<int64_t>(1, static_cast<int64_t>(1000.0 / _plan.sendRate)));
            }
        }
        if (_plan.udpCryptoType != 0)
        {
            repeatUnansweredKeepalives(now);
        }
        if (_nextToStart < _leaves.size())
        {
            wait = std::min<int64_t>(wait, std::max<int64_t>(0, dueMs(_nextToStart) - now));
        }
        int n = epoll_wait(_epoll, events, MAX_EVENTS, static_cast<int>(wait));
        for (int i = 0; i < n; i++)
        {
            const uint64_t tag = events[i].data.u64;
            // Skips the wake-up tag. For leaf 5 the tags are 12 for TCP and 13 for UDP: both give
            // index 5, and the low bit tells them apart.
            if (tag < 2 || (tag - 2) / 2 >= _leaves.size())
            {
                continue;
            }
            // An earlier event of the same batch may have released this leaf. Both handlers cope:
            // onEvents ignores a closed leaf, and onUdpReadable stops at a negative descriptor.
            Leaf_t& leaf = _leaves[(tag - 2) / 2];
            if ((tag & 1) != 0)
            {
                onUdpReadable(leaf);
            }
            else
            {
                onEvents(leaf, events[i].events);
            }
        }
    }
    for (Leaf_t& leaf : _leaves)
    {
        release(leaf);
    }
}

// Opens the leaf's socket and begins a non-blocking connect, whose outcome onEvents picks up.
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
    // State and count change together before connect, so that a refuse from here on lowers
    // _handshaking exactly once. The socket failure above comes earlier and leaves the count
    // alone.
    leaf.state = State_t::connecting;
    leaf.deadlineMs = steadyMs() + _plan.handshakeTimeoutMs;
    _handshaking++;
    if (connect(leaf.fd, reinterpret_cast<const sockaddr*>(&_plan.address), _plan.addressLen) != 0 &&
        errno != EINPROGRESS)
    {
        refuse(leaf, errnoText("connect", errno));
        return;
    }
    // A socket becomes writable when its pending connect has ended, whether it succeeded or not.
    watch(leaf, EPOLLOUT);
}

void LoadWorker::onEvents(Leaf_t& leaf, uint32_t events)
{
    switch (leaf.state)
    {
        case State_t::connecting:
        {
            // The result of a non-blocking connect is fetched from SO_ERROR; writability alone
            // does not mean success. If epoll reports an error but none is stored, ECONNREFUSED is
            // reported in its place.
            int err = 0;
            socklen_t len = sizeof(err);
            getsockopt(leaf.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0 || (events & EPOLLERR) != 0)
            {
                refuse(leaf, errnoText("connect", err != 0 ? err : ECONNREFUSED));
                return;
            }
            leaf.ssl.reset(SSL_new(_ctx));
            if (leaf.ssl == nullptr || SSL_set_fd(leaf.ssl.get(), leaf.fd) != 1)
            {
                refuse(leaf, sslFailure("SSL_new", SSL_ERROR_SSL));
                return;
            }
            SSL_set_connect_state(leaf.ssl.get());
            // Sends the name to the relay and sets it as the one its certificate must match; the
            // second takes effect only if the context verifies peers.
            if (!_plan.serverName.empty())
            {
                SSL_set_tlsext_host_name(leaf.ssl.get(), _plan.serverName.c_str());
                SSL_set1_host(leaf.ssl.get(), _plan.serverName.c_str());
            }
            leaf.state = State_t::handshaking;
            // The client speaks first in TLS, so waiting for an event here would stall the
            // handshake.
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

// Advances the handshake as far as the socket allows and is called again from onEvents until it is
// done or refused.
void LoadWorker::continueHandshake(Leaf_t& leaf)
{
    ERR_clear_error();
    errno = 0;
    int rc = SSL_do_handshake(leaf.ssl.get());
    if (rc == 1)
    {
        leaf.state = State_t::established;
        _handshaking--;
        _counters.connected++;
        onEstablished(leaf);
        // onEstablished may have dropped the leaf. If not, it is read at once, as data that came
        // with the end of the handshake may already be inside the SSL object, where epoll cannot
        // see it.
        if (leaf.state == State_t::established)
        {
            readAll(leaf);
        }
        return;
    }
    int err = SSL_get_error(leaf.ssl.get(), rc);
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

// Reads until TLS wants more input, then sends what is queued. Writable events lead here as well,
// so this is also how a tx left over by flush gets moving again.
void LoadWorker::readAll(Leaf_t& leaf)
{
    char scratch[4096];
    for (;;)
    {
        ERR_clear_error();
        errno = 0;
        int n = SSL_read(leaf.ssl.get(), scratch, sizeof(scratch));
        if (n > 0)
        {
            // Without a stream the bytes are discarded but still read, which is how the end of an
            // idle link is noticed. A pending upgrade answer has to be kept either way.
            if (!_plan.stream.empty() || (_plan.webSocket && !leaf.upgraded))
            {
                leaf.rx.insert(leaf.rx.end(), scratch, scratch + n);
                onFrames(leaf);
                // A handler may drop the leaf and free its SSL object, so the loop must not read
                // again.
                if (leaf.state != State_t::established)
                {
                    return;
                }
            }
            continue;
        }
        int err = SSL_get_error(leaf.ssl.get(), n);
        if (err == SSL_ERROR_WANT_READ)
        {
            if (!flush(leaf)) return;
            // Writable events are requested only while bytes wait; an idle socket is nearly always
            // writable and would keep waking the loop.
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
    // Saves a system call when nothing changes. A leaf.events of 0 means not registered with
    // epoll, which selects ADD over MOD below; release restores it.
    if (leaf.events == events)
    {
        return;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tagOf(leaf, false);
    epoll_ctl(_epoll, leaf.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, leaf.fd, &ev);
    leaf.events = events;
}

// For leaves that fail before their TLS session stands; drop serves those that fail later. The
// state is checked before release, which overwrites it with closed.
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

// Frees the leaf but leaves its rx in place, so a caller that is walking that buffer may finish.
// Callers must check the state before using the SSL object again.
void LoadWorker::drop(Leaf_t& leaf, const std::string& why)
{
    release(leaf);
    _counters.dropped++;
    _counters.noteDrop(why);
}

uint64_t LoadWorker::tagOf(const Leaf_t& leaf, bool udp) const
{
    // The leaf must be an element of _leaves, as its position is taken from its address. run
    // reverses this formula.
    return 2 + 2 * static_cast<uint64_t>(&leaf - _leaves.data()) + (udp ? 1 : 0);
}

// May be called repeatedly on one leaf: descriptors are set to -1 once closed. Closing also takes
// them out of epoll, which is why events returns to 0.
void LoadWorker::release(Leaf_t& leaf)
{
    if (leaf.udpFd >= 0)
    {
        close(leaf.udpFd);
        leaf.udpFd = -1;
    }
    leaf.ssl.reset();
    if (leaf.fd >= 0)
    {
        close(leaf.fd);
        leaf.fd = -1;
    }
    leaf.events = 0;
    leaf.state = State_t::closed;
}

// Only leaves already started can be waiting, so the scan ends at _nextToStart. One deadline
// covers both connect and handshake.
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

// Appends a frame to tx without sending it; the caller follows up with flush. All header numbers
// are big-endian, and the payload size has to fit its 16-bit field.
void LoadWorker::queueFrame(Leaf_t& leaf, uint16_t op, uint32_t txn, const uint8_t* payload, size_t size)
{
    uint8_t h[10] = {1, 0, static_cast<uint8_t>(op >> 8), static_cast<uint8_t>(op), static_cast<uint8_t>(txn >> 24),
                     static_cast<uint8_t>(txn >> 16), static_cast<uint8_t>(txn >> 8), static_cast<uint8_t>(txn),
                     static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    if (!_plan.webSocket)
    {
        leaf.tx.insert(leaf.tx.end(), h, h + sizeof(h));
        leaf.tx.insert(leaf.tx.end(), payload, payload + size);
        return;
    }
    // One binary frame per relay frame, masked as a client must, its bytes inverted underneath.
    const size_t n = sizeof(h) + size;
    // A final frame with the binary opcode.
    leaf.tx.push_back(0x82);
    // Lengths up to 125 fit the second byte, whose top bit says masked: a 40-byte payload gives n
    // 50 and the byte 0xB2. Longer ones put 126 there and the length in two bytes, so 210 becomes
    // 0 and 210.
    if (n <= 125)
    {
        leaf.tx.push_back(static_cast<uint8_t>(0x80 | n));
    }
    else
    {
        leaf.tx.push_back(0x80 | 126);
        leaf.tx.push_back(static_cast<uint8_t>(n >> 8));
        leaf.tx.push_back(static_cast<uint8_t>(n));
    }
    uint8_t mask[4] = {0x5c, 0x3a, 0x91, 0x0e};
    if (RAND_bytes(mask, sizeof(mask)) != 1)
    {
        // A leftover error in the queue would be reported by a later sslFailure as its own cause.
        ERR_clear_error();
    }
    leaf.tx.insert(leaf.tx.end(), mask, mask + sizeof(mask));
    for (size_t i = 0; i < n; i++)
    {
        // Inverts, then masks: a byte 0x01 under mask byte 0x5c goes out as 0xA2. onFrames undoes
        // both on the way in.
        uint8_t b = i < sizeof(h) ? h[i] : payload[i - sizeof(h)];
        leaf.tx.push_back(static_cast<uint8_t>(~b) ^ mask[i & 3]);
    }
}

// With WebSocket the hello has to wait for the relay's answer; finishUpgrade sends it then.
void LoadWorker::onEstablished(Leaf_t& leaf)
{
    if (_plan.webSocket)
    {
        startUpgrade(leaf);
        return;
    }
    sayHelloAndRegister(leaf);
}

// Sends the HTTP request with a fresh random key and remembers the answer that key calls for,
// which finishUpgrade compares.
void LoadWorker::startUpgrade(Leaf_t& leaf)
{
    uint8_t nonce[16];
    if (RAND_bytes(nonce, sizeof(nonce)) != 1)
    {
        drop(leaf, sslFailure("WebSocket key", SSL_ERROR_SSL));
        return;
    }
    std::string key = base64(nonce, sizeof(nonce));
    leaf.acceptValue = acceptValueFor(key);
    std::string request = "GET " + _plan.webSocketPath + " HTTP/1.1\r\nHost: " +
                          (_plan.serverName.empty() ? std::string("relay") : _plan.serverName) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    leaf.tx.insert(leaf.tx.end(), request.begin(), request.end());
    flush(leaf);
}

// True once the link carries WebSocket frames and the leaf still lives. False means either that
// the answer is incomplete or that the leaf was dropped.
bool LoadWorker::finishUpgrade(Leaf_t& leaf)
{
    static const char blank[] = "\r\n\r\n";
    auto end = std::search(leaf.rx.begin(), leaf.rx.end(), blank, blank + 4);
    if (end == leaf.rx.end())
    {
        if (leaf.rx.size() > MAX_UPGRADE_ANSWER)
        {
            drop(leaf, "WebSocket upgrade: no answer within " + std::to_string(MAX_UPGRADE_ANSWER) + " bytes");
        }
        return false;
    }
    // Copied before the erase below, which invalidates end.
    std::string head(leaf.rx.begin(), end);
    std::string lower = lowerCase(head);
    std::string expected = "sec-websocket-accept: " + lowerCase(leaf.acceptValue);
    if (head.compare(0, 12, "HTTP/1.1 101") != 0 || leaf.acceptValue.empty() ||
        lower.find(expected) == std::string::npos)
    {
        drop(leaf, "WebSocket upgrade refused: " + head.substr(0, head.find('\r')));
        return false;
    }
    // Removes just the HTTP answer: bytes behind the blank line are already WebSocket frames, and
    // onFrames continues with them.
    leaf.rx.erase(leaf.rx.begin(), end + 4);
    leaf.upgraded = true;
    sayHelloAndRegister(leaf);
    return leaf.state == State_t::established;
}

// Queues hello (op 19) and registration (op 1) together and flushes once, without waiting for a
// reply in between. With no stream in the plan the leaf merely holds its link open.
void LoadWorker::sayHelloAndRegister(Leaf_t& leaf)
{
    if (_plan.stream.empty())
    {
        return;
    }
    std::string hello = R"({"capabilities":["noMessageSigning")";
    // Offering the capability is what invites the relay's UDP announcement, so the sending leaf
    // leaves it out.
    if (isUdpReceiver(leaf))
    {
        hello += std::string(R"(,"udpStreaming",")") + udpCapability(_plan.udpCryptoType) + "\"";
    }
    hello += "]}";
    queueFrame(leaf, 19, 1, reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
    // Local position plus worker index makes the id unique among all workers, as in kxload-3-1.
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
        int n = SSL_write(leaf.ssl.get(), leaf.tx.data(), static_cast<int>(leaf.tx.size()));
        if (n > 0)
        {
            // Removes only what was accepted; the rest is tried in the next pass.
            leaf.tx.erase(leaf.tx.begin(), leaf.tx.begin() + n);
            continue;
        }
        int err = SSL_get_error(leaf.ssl.get(), n);
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ)
        {
            // Not a failure: the remaining bytes stay in tx, and the next event brings readAll,
            // which calls flush again.
            watch(leaf, EPOLLIN | EPOLLOUT | EPOLLRDHUP);
            return true;
        }
        drop(leaf, sslFailure("write", err));
        return false;
    }
    return true;
}

// Cuts rx into whole frames and leaves an incomplete one at its front for the next read. The
// consumed part is erased once at the end, as erasing per frame would shift the rest every time.
void LoadWorker::onFrames(Leaf_t& leaf)
{
    if (_plan.webSocket && !leaf.upgraded && !finishUpgrade(leaf))
    {
        return;
    }
    size_t pos = 0;
    if (!_plan.webSocket)
    {
        while (leaf.rx.size() - pos >= 10)
        {
            const uint8_t* f = leaf.rx.data() + pos;
            size_t size = 10 + static_cast<size_t>((f[8] << 8) | f[9]);
            if (leaf.rx.size() - pos < size)
            {
                break;
            }
            // f points into rx. That holds during the call, because neither the handlers nor
            // release alter rx.
            onRelayFrame(leaf, f, size);
            pos += size;
        }
        leaf.rx.erase(leaf.rx.begin(), leaf.rx.begin() + static_cast<long>(pos));
        return;
    }
    for (;;)
    {
        const size_t avail = leaf.rx.size() - pos;
        const uint8_t* h = leaf.rx.data() + pos;
        if (avail < 2)
        {
            break;
        }
        const bool masked = (h[1] & 0x80) != 0;
        // Lengths up to 125 stand here directly; 126 means that two length bytes follow, 127 that
        // eight do.
        uint64_t len = h[1] & 0x7F;
        size_t at = 2;
        if (len == 126)
        {
            if (avail < 4) break;
            len = (static_cast<uint64_t>(h[2]) << 8) | h[3];
            at = 4;
        }
        else if (len == 127)
        {
            if (avail < 10) break;
            len = 0;
            for (int i = 0; i < 8; i++) len = (len << 8) | h[2 + i];
            at = 10;
        }
        // Checked before waiting for the payload, so that a huge claimed length can neither make
        // rx grow without end nor overflow the sums below.
        if (len > MAX_WEBSOCKET_PAYLOAD)
        {
            drop(leaf, "WebSocket frame of " + std::to_string(len) + " bytes");
            return;
        }
        // The key, when present, sits between the length and the payload.
        const uint8_t* key = h + at;
        if (masked) at += 4;
        if (avail < at + len)
        {
            break;
        }
        // Only binary frames carry relay frames; anything else is passed over.
        if ((h[0] & 0x0F) == 2)
        {
            _wsScratch.resize(len);
            for (size_t i = 0; i < len; i++)
            {
                uint8_t b = h[at + i];
                if (masked) b ^= key[i & 3];
                _wsScratch[i] = static_cast<uint8_t>(~b);
            }
            onRelayFrame(leaf, _wsScratch.data(), _wsScratch.size());
        }
        pos += at + len;
    }
    leaf.rx.erase(leaf.rx.begin(), leaf.rx.begin() + static_cast<long>(pos));
}

// Handles one relay frame, header included, whether it came over TCP, WebSocket or UDP. The length
// is checked against the header again because a datagram's content arrives here unsplit.
void LoadWorker::onRelayFrame(Leaf_t& leaf, const uint8_t* f, size_t frameSize)
{
    if (frameSize < 10)
    {
        return;
    }
    uint16_t op = static_cast<uint16_t>((f[2] << 8) | f[3]);
    size_t size = static_cast<size_t>((f[8] << 8) | f[9]);
    if (frameSize < 10 + size)
    {
        return;
    }
    // A stream message: 10 header bytes, 2 of token, then the send time, hence offset 12. The copy
    // avoids an unaligned read.
    if (op == 9 && size >= 2 + sizeof(int64_t))
    {
        int64_t sentNs = 0;
        memcpy(&sentNs, f + 12, sizeof(sentNs));
        int64_t us = (steadyNs() - sentNs) / 1000;
        // Clamped so that the cast to 32 bits cannot wrap.
        _latenciesUs.push_back(static_cast<uint32_t>(std::max<int64_t>(0, std::min<int64_t>(us, UINT32_MAX))));
        _counters.delivered++;
    }
    else if (op == 16 && isUdpReceiver(leaf))
    {
        onUdpAnnouncement(leaf, std::string(reinterpret_cast<const char*>(f + 10), size));
    }
    else if (op == 2)
    {
        std::string body(reinterpret_cast<const char*>(f + 10), size);
        size_t at = body.find("\"serverToken\":");
        if (at != std::string::npos && body.find("\"result\":\"OK\"") != std::string::npos)
        {
            // The 14 skips the quoted name and its colon. A token other than zero is also what
            // allows sendDue to start.
            leaf.token = static_cast<uint16_t>(strtoul(body.c_str() + at + 14, nullptr, 10));
            _counters.registered++;
        }
        else
        {
            _counters.refusedRegistrations++;
        }
    }
}

// Sends the stream messages that have come due, counted from the moment the sender was ready. Only
// worker 0 calls it, always for its first leaf.
void LoadWorker::sendDue(int64_t nowMs)
{
    Leaf_t& sender = _leaves[0];
    if (!_counters.sending || sender.state != State_t::established || sender.token == 0)
    {
        // Restarts the schedule, so that a pause is not made up for with a burst.
        _sendStartMs = 0;
        return;
    }
    if (_sendStartMs == 0)
    {
        _sendStartMs = nowMs;
        _sentHere = 0;
    }
    // The extra one sends the first message at once: at 50 per second, 100 ms in, 5 + 1 = 6
    // messages are due.
    uint64_t due = static_cast<uint64_t>(static_cast<double>(nowMs - _sendStartMs) * _plan.sendRate / 1000.0) + 1;
    // Two token bytes, then at least the 8 of the send time, even when the plan asks for a smaller
    // payload.
    std::vector<uint8_t> payload(2 + std::max<size_t>(_plan.payloadBytes, sizeof(int64_t)), 0x5A);
    payload[0] = static_cast<uint8_t>(sender.token >> 8);
    payload[1] = static_cast<uint8_t>(sender.token);
    while (_sentHere < due)
    {
        // Counted before the check below, so a skipped message is not sent later.
        _sentHere++;
        // A sender whose link still holds earlier bytes skips this message, as a live talker would.
        if (sender.tx.size() > 65536)
        {
            _counters.sendsSkipped++;
            continue;
        }
        // Taken per message, so time spent waiting in tx counts as latency.
        int64_t ns = steadyNs();
        memcpy(payload.data() + 2, &ns, sizeof(ns));
        queueFrame(sender, 9, 0, payload.data(), payload.size());
        _counters.sent++;
    }
    flush(sender);
}

// The first leaf of worker 0 is the sender and stays on its TLS link.
bool LoadWorker::isUdpReceiver(const Leaf_t& leaf) const
{
    return udpCapability(_plan.udpCryptoType) != nullptr && !(_index == 0 && &leaf == _leaves.data());
}

// Sets up the leaf's UDP side from the relay's announcement: checks it, derives the key, opens a
// socket to the announced port and sends the first keep-alive. An unusable announcement drops the
// whole leaf.
void LoadWorker::onUdpAnnouncement(Leaf_t& leaf, const std::string& body)
{
    std::string pwd = member(body, "streamingPwd");
    int port = atoi(member(body, "port").c_str());
    leaf.udpSession = strtoull(member(body, "sessionId").c_str(), nullptr, 10);
    if (atoi(member(body, "cryptoType").c_str()) != _plan.udpCryptoType || pwd.empty() || pwd.size() % 2 != 0 ||
        port <= 0 || port > 65535)
    {
        drop(leaf, "UDP announcement not usable: " + body.substr(0, 200));
        return;
    }
    std::vector<uint8_t> secret(pwd.size() / 2);
    // The password is hexadecimal, two digits a byte, so 64 digits give 32 bytes. The check above
    // has ruled out an odd length.
    for (size_t i = 0; i < secret.size(); i++)
    {
        secret[i] = static_cast<uint8_t>(strtoul(pwd.substr(2 * i, 2).c_str(), nullptr, 16));
    }
    // Salt, iteration count and hash must equal the relay's, or neither side can read the other's
    // datagrams.
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(secret.data()), static_cast<int>(secret.size()),
                          reinterpret_cast<const unsigned char*>(Crypto::KDF_FIXED_SALT),
                          static_cast<int>(strlen(Crypto::KDF_FIXED_SALT)), Crypto::KDF_ITERATIONS, EVP_sha1(),
                          sizeof(leaf.udpKey), leaf.udpKey) != 1)
    {
        drop(leaf, sslFailure("UDP key", SSL_ERROR_SSL));
        return;
    }
    // A new announcement (after a failure of the relay's socket) starts over on a new session.
    if (leaf.udpFd >= 0)
    {
        close(leaf.udpFd);
    }
    // Clearing the flag makes the keep-alives repeat for the new session, and its counter starts
    // over.
    leaf.udpEnabled = false;
    leaf.udpTxCtr = 0;
    // Works on a copy, as only the port differs from the TCP address that other leaves still use.
    sockaddr_storage relay = _plan.address;
    if (relay.ss_family == AF_INET)
    {
        reinterpret_cast<sockaddr_in*>(&relay)->sin_port = htons(static_cast<uint16_t>(port));
    }
    else
    {
        reinterpret_cast<sockaddr_in6*>(&relay)->sin6_port = htons(static_cast<uint16_t>(port));
    }
    leaf.udpFd = socket(relay.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Connecting a UDP socket fixes the peer: send needs no address, and datagrams from elsewhere
    // are not delivered.
    if (leaf.udpFd < 0 || connect(leaf.udpFd, reinterpret_cast<const sockaddr*>(&relay), _plan.addressLen) != 0)
    {
        drop(leaf, errnoText("UDP socket", errno));
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tagOf(leaf, true);
    epoll_ctl(_epoll, EPOLL_CTL_ADD, leaf.udpFd, &ev);
    sendUdpKeepalive(leaf, steadyMs());
}

void LoadWorker::sendUdpKeepalive(Leaf_t& leaf, int64_t nowMs)
{
    static const uint8_t hello[] = {'k', 'x', 'l', 'o', 'a', 'd'};
    sendUdp(leaf, UDP_OP_KEEPALIVE, hello, sizeof(hello));
    leaf.udpNextKeepaliveMs = nowMs + UDP_KEEPALIVE_REPEAT_MS;
}

// The relay tries a datagram from an address it does not know against a few waiting sessions at a
// time, and datagrams may be lost: a leaf repeats its keep-alive until one is answered.
void LoadWorker::repeatUnansweredKeepalives(int64_t nowMs)
{
    // Stops for a leaf as soon as onUdpReadable marks it enabled.
    for (size_t i = 0; i < _nextToStart; i++)
    {
        Leaf_t& leaf = _leaves[i];
        if (leaf.udpFd >= 0 && !leaf.udpEnabled && nowMs >= leaf.udpNextKeepaliveMs)
        {
            sendUdpKeepalive(leaf, nowMs);
        }
    }
}

// Builds the header, encrypts it with the content under a fresh random IV and sends IV and
// ciphertext as one datagram. False means that nothing was sent; keep-alives rely on their
// repetition instead of checking it.
bool LoadWorker::sendUdp(Leaf_t& leaf, uint8_t op, const uint8_t* content, size_t size)
{
    EVP_CIPHER_CTX* ctx = _cipher.get();
    const EVP_CIPHER* cipher = _plan.udpCryptoType == 3 ? EVP_chacha20() : EVP_aes_256_cbc();
    // Raised before use, so the first datagram of a session carries 1.
    leaf.udpTxCtr++;
    std::vector<uint8_t> plain(UDP_HEADER_BYTES + size);
    plain[0] = 1;
    plain[1] = 0;
    plain[2] = op;
    for (int i = 0; i < 8; i++) plain[3 + i] = static_cast<uint8_t>(leaf.udpSession >> (56 - 8 * i));
    for (int i = 0; i < 4; i++) plain[11 + i] = static_cast<uint8_t>(leaf.udpTxCtr >> (24 - 8 * i));
    if (size != 0) memcpy(plain.data() + UDP_HEADER_BYTES, content, size);
    // The spare 32 bytes leave room for CBC padding. A keep-alive has 15 + 6 = 21 plain bytes,
    // which become 32 in CBC, 48 with the IV; ChaCha20 adds no padding and gives 37.
    std::vector<uint8_t> out(UDP_IV_BYTES + plain.size() + 32);
    int n1 = 0;
    int n2 = 0;
    if (RAND_bytes(out.data(), UDP_IV_BYTES) != 1 ||
        EVP_EncryptInit_ex(ctx, cipher, nullptr, leaf.udpKey, out.data()) != 1 ||
        EVP_EncryptUpdate(ctx, out.data() + UDP_IV_BYTES, &n1, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + UDP_IV_BYTES + n1, &n2) != 1)
    {
        ERR_clear_error();
        return false;
    }
    return send(leaf.udpFd, out.data(), UDP_IV_BYTES + static_cast<size_t>(n1 + n2), 0) > 0;
}

void LoadWorker::onUdpReadable(Leaf_t& leaf)
{
    EVP_CIPHER_CTX* ctx = _cipher.get();
    const EVP_CIPHER* cipher = _plan.udpCryptoType == 3 ? EVP_chacha20() : EVP_aes_256_cbc();
    uint8_t datagram[65536];
    // Reads until the socket is empty. The condition is tested each time because handling a
    // datagram can release the leaf.
    while (leaf.udpFd >= 0)
    {
        ssize_t n = recv(leaf.udpFd, datagram, sizeof(datagram), 0);
        if (n < 0)
        {
            return;
        }
        // Decryption may need up to a block more than its input, hence the spare room.
        _udpScratch.resize(static_cast<size_t>(n) + 32);
        int n1 = 0;
        int n2 = 0;
        if (static_cast<size_t>(n) <= UDP_IV_BYTES ||
            EVP_DecryptInit_ex(ctx, cipher, nullptr, leaf.udpKey, datagram) != 1 ||
            EVP_DecryptUpdate(ctx, _udpScratch.data(), &n1, datagram + UDP_IV_BYTES,
                              static_cast<int>(n - static_cast<ssize_t>(UDP_IV_BYTES))) != 1 ||
            EVP_DecryptFinal_ex(ctx, _udpScratch.data() + n1, &n2) != 1)
        {
            ERR_clear_error();
            _counters.udpUnreadable++;
            continue;
        }
        const size_t size = static_cast<size_t>(n1 + n2);
        const uint8_t* p = _udpScratch.data();
        uint64_t session = 0;
        for (int i = 0; i < 8; i++) session = (session << 8) | p[3 + i];
        if (size < UDP_HEADER_BYTES || p[0] != 1 || session != leaf.udpSession)
        {
            _counters.udpUnreadable++;
            continue;
        }
        if (p[2] == UDP_OP_KEEPALIVE_RESPONSE && !leaf.udpEnabled)
        {
            // Bound: from now on this leaf's stream messages come as datagrams.
            leaf.udpEnabled = true;
            _counters.udpBound++;
            // Sent over the TLS link, with an empty payload, and only for the first answer; later
            // ones find udpEnabled set.
            queueFrame(leaf, 17, 0, nullptr, 0);
            if (!flush(leaf))
            {
                return;
            }
        }
        else if (p[2] == UDP_OP_DATA)
        {
            _counters.udpDelivered++;
            // The content is a complete relay frame, so a stream message counts in udpDelivered
            // and, through onRelayFrame, in delivered as well.
            onRelayFrame(leaf, p + UDP_HEADER_BYTES, size - UDP_HEADER_BYTES);
        }
    }
}
