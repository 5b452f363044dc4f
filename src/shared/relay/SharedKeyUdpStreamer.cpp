/*
 * Carries frames over one UDP socket with two threads, where the reader owns the socket and starts
 * and stops the sender around each set-up. Outbound data goes through enqueue(), which builds or
 * seals a datagram on the caller's thread and queues it, and the sender only sends finished bytes.
 * Inbound data goes from readLoop() to onDatagram(), which opens and checks it before the receiver
 * sees it. Settings must be in place before start(), which prepares the address, the wake-up
 * socket and the crypto before the reader exists. stop() undoes this in reverse, deleting the
 * crypto only after both threads have ended.
 */
#include "SharedKeyUdpStreamer.h"

#include "Crypto.h"
#include "IPacketReceiver.h"
#include "Log.h"
#include "Platform.h"
#include "ProtocolUtils.h"
#include "ReferencedBuffer.h"
#include "SecretBytes.h"
#include "SkuDatagram.h"
#include "UtilsClock.h"
#include "UtilsNet.h"
#include "UtilsText.h"

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace ProtocolUtils;

namespace
{
    // One hour. A timeout only loops again, so stop() depends on the wake-up socket and not on
    // this period.
    constexpr int POLL_PERIOD_MS = 3600 * 1000;
    // Pauses are slept in slices of this length, so a stop during a 30-second pause is noticed
    // after about one slice.
    constexpr long PAUSE_SLEEP_STEP_MS = 100;
    constexpr size_t KEEPALIVE_PAYLOAD_SIZE = sizeof(uint64_t);

    long restartPauseMs()
    {
        // 100 to 1599 ms. The random part keeps streamers that lost their sockets together from
        // all coming back at the same moment.
        return 100 + (rand() % 1500);
    }

    bool isChaCha20(SharedKeyUdpStreamer::CryptoType_t t)
    {
        return t == ConfigurationObjects::KestrixUdpStreaming::ctSharedKeyChaCha20FullIv ||
               t == ConfigurationObjects::KestrixUdpStreaming::ctSharedKeyChaCha20IdxIv;
    }
}

SharedKeyUdpStreamer::SharedKeyUdpStreamer(const char* usage, IPacketReceiver* pPacketReceiver,
                                           uintptr_t packetReceiverCtx)
    : _usage(usage != nullptr ? usage : ""), _pPacketReceiver(pPacketReceiver), _packetReceiverCtx(packetReceiverCtx)
{
    // snprintf cuts a long usage name to fit TAG and still ends it with a zero.
    snprintf(TAG, sizeof(TAG), "udp.%s", _usage.c_str());
    memset(_dstAddrBuff, 0, sizeof(_dstAddrBuff));
    _pBuffer = new uint8_t[MAX_DATAGRAM_SIZE];
}

SharedKeyUdpStreamer::~SharedKeyUdpStreamer()
{
    // Both threads use members of this object, so they must have ended before the queue and the
    // receive buffer go.
    stop();
    {
        std::lock_guard<std::mutex> g(_queueLock);
        _queue.clear();
    }
    delete[] _pBuffer;
}

void SharedKeyUdpStreamer::setCryptoDetails(CryptoType_t cryptoType, const char* password, uint16_t bytesInIvField)
{
    _cryptoType = cryptoType;
    _cryptoPassword = (password != nullptr) ? password : "";
    _cryptoBytesInIvField = bytesInIvField;
}

void SharedKeyUdpStreamer::setTxAddress(const char* address, int desiredFamily)
{
    _txAddr = (address != nullptr) ? address : "";
    _desiredResolvedIpFamily = desiredFamily;
}

bool SharedKeyUdpStreamer::start()
{
    // A running streamer is left as it is: settings changed since the last start take effect only
    // after stop() and another start().
    if (_running)
        return true;

    LOG_D(TAG, "starting rx=???????:%d, tx=%s:%d", _rxPort, _txAddr.c_str(), _txPort);
    _dstSize = 0;
    _lastRxTs = 0;

    // Holds the first failure. Each later step is skipped once it is set, so the clean-up below
    // exists in one place.
    const char* failure = nullptr;
    if (!_txAddr.empty() && _txPort >= 1)
    {
        ssize_t n = Utils::makeIpDestination(_txAddr.c_str(), _txPort, _dstAddrBuff, _desiredResolvedIpFamily);
        if (n < 1)
            failure = "invalid target ip address";
        else
            _dstSize = static_cast<socklen_t>(n);
    }

    if (failure == nullptr)
        failure = _wakeup.open(TAG);

    {
        std::lock_guard<std::mutex> g(_enqueueLock);
        // Set before the encryptor exists, so that a sealed streamer without one drops datagrams
        // in enqueue() instead of sending them plain.
        _sealed = !_cryptoPassword.empty();
    }
    if (failure == nullptr && _sealed)
        failure = setUpCrypto();

    if (failure != nullptr)
    {
        _wakeup.close();
        LOG_F(TAG, "exception encountered in start() [%s]", failure);
        // setUpCrypto() can fail halfway, with an encryptor but no decryptor, and leaves the
        // remains to this call.
        dropCrypto();
        return false;
    }

    // The receive counter starts over with each start. _txPacketCtr is not touched, so sending
    // goes on from setTxPacketCtr() or from the previous run.
    _rxPacketCtr = 0;
    // Must be true before the thread exists, because the reader's loop tests it and would
    // otherwise end straight away.
    _running = true;
    _readerThreadRunning.reset();
    _readerThreadDone.reset();
    _readerThread = std::thread(&SharedKeyUdpStreamer::internalReaderThread, this);
    // The reader clears _isConnected before it signals, so a caller of isConnected() after start()
    // does not see the state of an earlier run.
    _readerThreadRunning.wait();
    return true;
}

// Returns null on success, otherwise a literal text for the log line in start(). The steps go from
// password text to secret bytes, to the derived key, to the two transformers and last to the
// optional IV table.
const char* SharedKeyUdpStreamer::setUpCrypto()
{
    if (!Crypto::doesCryptoPasswordPassSniffTest(_cryptoPassword.c_str()))
    {
        LOG_E(TAG, "{%p} crypto password invalid", this);
        return "crypto password invalid";
    }
    // A range check on the enumerators: it relies on the accepted types lying side by side between
    // these two.
    if (_cryptoType < ConfigurationObjects::KestrixUdpStreaming::ctSharedKeyAes256FullIv ||
        _cryptoType > ConfigurationObjects::KestrixUdpStreaming::ctSharedKeyChaCha20IdxIv)
    {
        LOG_E(TAG, "{%p} crypto type invalid", this);
        return "crypto type invalid";
    }
    // IVs drawn from a fixed table repeat, and a stream cipher under a repeated IV repeats its key
    // stream: two datagrams would then give away the exclusive-or of their contents.
    if (isChaCha20(_cryptoType) && _cryptoBytesInIvField != 0)
    {
        LOG_E(TAG, "{%p} crypto type invalid (ChaCha20 with a %u-byte IV table)", this,
              static_cast<unsigned>(_cryptoBytesInIvField));
        return "crypto type invalid";
    }

    // Two hex digits make one byte: 64 digits need 32 bytes and get 33. The extra byte also covers
    // the half byte of an odd digit count.
    Crypto::SecretBytes secret(_cryptoPassword.size() / 2 + 1);
    size_t secretSize = Utils::hexStringToBytes(_cryptoPassword.c_str(), secret.data());
    if (secretSize == 0)
    {
        LOG_E(TAG, "{%p} crypto key size invalid", this);
        return "crypto key size invalid";
    }

    // The key lives only on this stack frame. Both returns after its derivation wipe it, and a new
    // early return would have to do the same.
    uint8_t key[Crypto::KDF_KEY_SIZE];
    size_t keySize = Crypto::aesKeyFromPassword(secret.data(), secretSize, key);
    if (keySize != sizeof(key))
    {
        LOG_E(TAG, "{%p} PBKDF2 algorithm failed", this);
        OPENSSL_cleanse(key, sizeof(key));
        return "PBKDF2 algorithm failed";
    }
    LOG_D(TAG, "{%p} crypto set", this);

    const Crypto::Transformer::Algorithm_t algo =
        isChaCha20(_cryptoType) ? Crypto::Transformer::chacha20 : Crypto::Transformer::aes256Cbc;
    const char* failure = nullptr;
    // Taken only now, after the slow key derivation, and kept to the end because enqueue() uses
    // the encryptor under the same lock.
    std::lock_guard<std::mutex> g(_enqueueLock);
    _encryptor = Crypto::newEncryptor(algo, key, 256);
    if (_encryptor == nullptr)
    {
        LOG_E(TAG, "{%p} failed to create an encryptor", this);
        failure = "failed to create an encryptor";
    }
    if (failure == nullptr)
    {
        _decryptor = Crypto::newDecryptor(algo, key, 256);
        if (_decryptor == nullptr)
        {
            LOG_E(TAG, "{%p} failed to create a decryptor", this);
            failure = "failed to create a decryptor";
        }
    }

    // The transformers borrow this memory, so once setIvTable() has run the vector must not be
    // resized or refilled until they are deleted.
    _ivField.clear();
    if (failure == nullptr && _cryptoBytesInIvField != 0)
    {
        uint8_t* table = nullptr;
        if (!Crypto::createRandomBytesFromPassphrase(key, sizeof(key), _cryptoBytesInIvField, &table, nullptr, nullptr) ||
            table == nullptr)
        {
            LOG_E(TAG, "{%p} IV table derivation failed", this);
            failure = "IV table derivation failed";
        }
        else
        {
            _ivField.assign(table, table + _cryptoBytesInIvField);
            // _ivField holds the table from here on. The temporary array is wiped before it is
            // freed, so no second copy stays on the heap.
            OPENSSL_cleanse(table, _cryptoBytesInIvField);
            delete[] table;
            _encryptor->setIvTable(_ivField.data(), _ivField.size() / 2);
            _decryptor->setIvTable(_ivField.data(), _ivField.size() / 2);
        }
    }
    OPENSSL_cleanse(key, sizeof(key));
    return failure;
}

// Called with no reader running, which matters because the reader uses _decryptor without a lock.
// Deleting null is harmless, so a half-finished set-up can be passed in as well.
void SharedKeyUdpStreamer::dropCrypto()
{
    std::lock_guard<std::mutex> g(_enqueueLock);
    delete _encryptor;
    _encryptor = nullptr;
    delete _decryptor;
    _decryptor = nullptr;
    // Last, as the transformers borrow the table. Swapping with an empty temporary gives the
    // storage back, where clear() would keep the capacity.
    Crypto::SecretBytes().swap(_ivField);
}

bool SharedKeyUdpStreamer::stop()
{
    if (_running)
    {
        // Cleared before the kill packet goes out, so the reader sees it as soon as its wait ends.
        _running = false;
        // Sent from the wake-up socket itself, which lives in the reader's network namespace
        // whichever thread calls stop().
        _wakeup.sendKill(TAG);
        // The reader stops the sender before it signals done, so after this join neither thread
        // can touch the socket or the crypto.
        if (_readerThread.joinable())
        {
            _readerThreadDone.wait();
            _readerThread.join();
        }
        if (_socket >= 0)
            close(_socket);
        _socket = -1;
        dropCrypto();
    }
    // Outside the running check, so it also happens when nothing was started.
    _wakeup.close();
    return true;
}

// Each pass of the loop is one life of the socket: tear down the old one, pause, set up, start the
// sender, read until it fails. Receiver notices about losing the path come from this thread.
void SharedKeyUdpStreamer::internalReaderThread()
{
    PlatformMarkLibraryThread();
    PlatformSetThreadName("skus");
    LOG_D(TAG, "{%p} starting reader", this);
    _isConnected = false;
    _readerThreadRunning.notify();

    // Zero, so the first attempt after start() is made without delay.
    long pauseMs = 0;
    while (_running)
    {
        // Back to "nothing accepted yet", which makes the first good datagram on the new socket
        // report the connection again.
        _lastRxTs = 0;
        // The sender goes first: it must never send on a descriptor number that is closed and
        // perhaps already handed out again.
        stopSenderThread();
        if (_socket >= 0)
            close(_socket);
        _socket = -1;

        if (pauseMs > 0)
        {
            LOG_D(TAG, "{%p} pause for %ld before connection", this, pauseMs);
            // The pause rounds up to whole slices: 250 ms takes three of them, about 300 ms.
            for (long slept = 0; slept < pauseMs && _running; slept += PAUSE_SLEEP_STEP_MS)
                std::this_thread::sleep_for(std::chrono::milliseconds(PAUSE_SLEEP_STEP_MS));
            if (!_running)
                break;
        }

        LOG_D(TAG, "{%p} trying connection", this);
        if (!setUpSocket())
        {
            // Failures in a row wait 1500, 3000, 4500 ms and so on, reaching the 30000 ms limit at
            // the twentieth.
            pauseMs = std::min(pauseMs + SETUP_PAUSE_STEP_MS, MAX_SETUP_PAUSE_MS);
            if (_isConnected.exchange(false))
                PacketReceiverNotices::connectFailed(_pPacketReceiver, _packetReceiverCtx);
            continue;
        }

        if (!_txAddr.empty() && _txPort > 0)
        {
            pauseMs = 0;
            // The sender comes before the keep-alives, because sendKeepAlive() does nothing while
            // _runSender is false. Several are sent since UDP may lose any one of them.
            startSendThread();
            for (int i = 0; i < INITIAL_KEEPALIVES; i++)
                sendKeepAlive();
        }

        // Zero after a stop, otherwise a short random pause. It replaces the growing set-up pause,
        // which starts again from here if the next set-up fails.
        pauseMs = readLoop();
        stopSenderThread();
        // exchange() reads and clears the flag in one step, so one connected state gives at most
        // one notice, even though the exit path below tests it again.
        if (_isConnected.exchange(false))
            PacketReceiverNotices::disconnected(_pPacketReceiver, _packetReceiverCtx);
    }

    LOG_D(TAG, "{%p} not running - exiting read loop", this);
    stopSenderThread();
    if (_isConnected.exchange(false))
        PacketReceiverNotices::disconnected(_pPacketReceiver, _packetReceiverCtx);
    _readerThreadDone.notify();
    LOG_D(TAG, "{%p} done", this);
}

bool SharedKeyUdpStreamer::setUpSocket()
{
    // The family of the target address decides that of the socket and of the local address it is
    // bound to.
    const int family = Utils::ipAddressFamily(_txAddr.c_str());
    if (family != AF_INET && family != AF_INET6)
    {
        LOG_E(TAG, "{%p} invalid ip address family '%s'", this, _txAddr.c_str());
        return false;
    }

    int s = socket(family, SOCK_DGRAM, 0);
    if (s < 0)
    {
        LOG_E(TAG, "{%p} socket(RX) failed, errno=%d", this, errno);
        return false;
    }

    int one = 1;
    // Only logged: if the address really cannot be used, bind() below fails and ends the attempt.
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        LOG_E(TAG, "{%p} setsockopt(SO_REUSEADDR) failed, errno=%d", this, errno);
    Utils::setSocketTransmitTtl(s, _txTtl);

    // Port 0, also used for the default of -1, lets the system choose a free local port.
    const uint16_t port = static_cast<uint16_t>(_rxPort > 0 ? _rxPort : 0);
    sockaddr_storage local;
    memset(&local, 0, sizeof(local));
    socklen_t localLen;
    if (family == AF_INET)
    {
        sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&local);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(port);
        localLen = sizeof(sockaddr_in);
    }
    else
    {
        sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&local);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(port);
        localLen = sizeof(sockaddr_in6);
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&local), localLen) != 0)
    {
        LOG_E(TAG, "{%p} bind(RX) failed, errno=%d", this, errno);
        close(s);
        return false;
    }
    // On UDP this sends nothing. It fixes the peer, so send() needs no address, the kernel passes
    // on only datagrams from that peer, and errors reported for the path reach this socket.
    if (connect(s, reinterpret_cast<const sockaddr*>(_dstAddrBuff), _dstSize) != 0)
    {
        LOG_E(TAG, "{%p} connect failed, errno=%d", this, errno);
        close(s);
        return false;
    }
    if (Utils::setSocketTransmitPriority(s, _txPriority, 0, 0, 0) != 0)
    {
        LOG_E(TAG, "{%p} setSocketTransmitPriority failed, errno=%d", this, errno);
        close(s);
        return false;
    }
    // Published as the last step. Every earlier failure closes the local descriptor, so _socket
    // stays -1 and the reader has nothing to clean up.
    _socket = s;
    return true;
}

long SharedKeyUdpStreamer::readLoop()
{
    while (_running)
    {
        // poll rather than select: a descriptor of 1024 or more does not fit an fd_set.
        pollfd fds[2];
        fds[0].fd = _socket;
        fds[0].events = POLLIN | POLLPRI;
        fds[0].revents = 0;
        fds[1].fd = _wakeup.fd();
        fds[1].events = POLLIN;
        fds[1].revents = 0;
        int rc = poll(fds, 2, POLL_PERIOD_MS);
        // Saved at once, since later calls may overwrite errno before it is looked at.
        int err = errno;

        // Tested before the result of the poll: after stop() the reason for waking no longer
        // matters, and 0 means no restart pause.
        if (!_running)
            return 0;
        if (rc < 0 && err == EINTR)
            continue;
        if (rc < 0)
        {
            LOG_D(TAG, "{%p} select() failed - exiting read loop, errno=%lu", this, static_cast<unsigned long>(err));
            return restartPauseMs();
        }
        if (rc == 0)
        {
            LOG_D(TAG, "select() timeout");
            continue;
        }
        // POLLNVAL means the descriptor is not open. Nothing can be read then, so the loop leaves
        // and the caller makes a new socket.
        if ((fds[0].revents & (POLLPRI | POLLNVAL)) != 0)
        {
            LOG_D(TAG, "{%p} socket exception - exiting read loop", this);
            return restartPauseMs();
        }

        // POLLERR and POLLHUP go through the read as well, because the read fetches the pending
        // error and clears it.
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0)
        {
            sockaddr_storage src;
            sockaddr_storage dst;
            memset(&src, 0, sizeof(src));
            memset(&dst, 0, sizeof(dst));
            // MSG_TRUNC gives the datagram's real length, so a cut one is recognised and dropped
            // rather than handed on as a shorter frame.
            // Never blocking: a pending error that woke the poll may be taken by the sender's next
            // send before this read, which would then wait for a datagram that may never come and
            // hold stop() up with it.
            ssize_t n = Utils::recvfromex(_socket, _pBuffer, MAX_DATAGRAM_SIZE, MSG_TRUNC | MSG_DONTWAIT, &src, &dst);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n <= 0)
            {
                LOG_D(TAG, "{%p} read %zd bytes - exiting read loop", this, n);
                return restartPauseMs();
            }
            // A 5000-byte datagram gives n = 5000 with only 4096 bytes in the buffer. It is
            // counted and dropped, and the socket stays in use.
            if (static_cast<size_t>(n) > MAX_DATAGRAM_SIZE)
            {
                _rejectedDatagrams++;
                LOG_E(TAG, "bytesRead=%zd but longer than %zu", n, MAX_DATAGRAM_SIZE);
            }
            else
            {
                onDatagram(static_cast<size_t>(n), src);
            }
        }

        // The kill packet, or any stray datagram: unread, it would keep the wait returning at once.
        if ((fds[1].revents & POLLIN) != 0)
            _wakeup.drain();
    }
    return 0;
}

// The checks run from cheap trust to full trust: open the datagram, then its counter, then its
// session. Only a datagram that passes all three changes the counter, the connection state or
// _lastRxTs.
void SharedKeyUdpStreamer::onDatagram(size_t bytesRead, const sockaddr_storage& src)
{
    const ssize_t n = static_cast<ssize_t>(bytesRead);
    SkuDatagram_t d{};
    SkuOpenResult_t r = openSkuDatagram(_pBuffer, bytesRead, _decryptor, _inboundDecryptorWorkArea, d);
    if (r != soOk)
    {
        _rejectedDatagrams++;
        switch (r)
        {
        case soNotSufficient:
            LOG_E(TAG, "bytesRead=%zd but not sufficient", n);
            break;
        case soDecryptionFailure:
            LOG_E(TAG, "bytesRead=%zd but decryption failure", n);
            break;
        case soShortPlaintext:
            // Counted in both statistics: the total was already raised above.
            _shortPlaintextDrops++;
            LOG_E(TAG, "bytesRead=%zd but decrypted to fewer bytes than a header", n);
            break;
        default:
            LOG_E(TAG, "bytesRead=%zd but unsupported version %d", n, static_cast<int>(d.version));
            break;
        }
        return;
    }

    // Only sealed datagrams are checked for replay. In plain mode the counter is neither tested
    // nor stored.
    if (_decryptor != nullptr && !isUdpCounterAcceptable(_rxPacketCtr, d.ctr))
    {
        _rejectedDatagrams++;
        if (d.ctr == 0)
            LOG_E(TAG, "bytesRead=%zd but packet too early or spoofed", n);
        else
            LOG_E(TAG, "bytesRead=%zd but duplicate/replayed packet", n);
        return;
    }
    if (d.sessionId != _sessionId)
    {
        _rejectedDatagrams++;
        LOG_E(TAG, "received session %llu does not match active session %llu",
              static_cast<unsigned long long>(d.sessionId), static_cast<unsigned long long>(_sessionId));
        return;
    }
    // Only now: a datagram of another session must not move this session's window.
    if (_decryptor != nullptr)
        _rxPacketCtr = d.ctr;

    const uint64_t now = Utils::getTickMs();
    // Needs both conditions. After performHouseKeeping() has cleared the flag, _lastRxTs is still
    // non-zero, so the keep-alive response below restores the flag without a second connected
    // notice.
    if (_lastRxTs == 0 && !_isConnected)
    {
        _isConnected = true;
        PacketReceiverNotices::connected(_pPacketReceiver, _packetReceiverCtx);
    }
    _lastRxTs = now;

    switch (d.op)
    {
    case SKU_OP_NONE:
        if (_pPacketReceiver != nullptr)
        {
            // An exception leaving a thread function would end the process, so one thrown by the
            // receiver costs this frame only.
            try
            {
                ReferencedBuffer* rb =
                    _pPacketReceiver->onPacketReceiverAllocateReferencedBuffer(_packetReceiverCtx, d.payload, d.payloadSize);
                if (rb != nullptr)
                {
                    // Attaches the sender's address as a raw sockaddr_storage of full size,
                    // whichever family it holds.
                    rb->attach(reinterpret_cast<const uint8_t*>(&src), sizeof(src));
                    _pPacketReceiver->onPacketReceived(_packetReceiverCtx, rb);
                }
            }
            catch (...)
            {
            }
        }
        break;

    case SKU_OP_KEEPALIVE_RESPONSE:
        if (d.payloadSize == KEEPALIVE_PAYLOAD_SIZE)
        {
            uint64_t sentAt;
            // The tick sendKeepAlive() put in: sent at 1000 and back at 1035 gives 35 ms. memcpy
            // because the payload need not be aligned for a 64-bit read.
            memcpy(&sentAt, d.payload, sizeof(sentAt));
            LOG_D(TAG, "udp keepalive roundtrip = %lld milliseconds", static_cast<long long>(now - sentAt));
        }
        if (!_isConnected)
        {
            // The state first: whoever reads the line finds the path already trusted.
            _isConnected = true;
            LOG_D(TAG, "udp keepalive received and not connected, assuming connected");
        }
        break;

    default:
        // Counted as rejected although it passed the checks, so it has already moved the counter
        // and refreshed _lastRxTs.
        _rejectedDatagrams++;
        LOG_E(TAG, "invalid op %d from session=%llu", static_cast<int>(d.op),
              static_cast<unsigned long long>(d.sessionId));
        break;
    }
}

void SharedKeyUdpStreamer::enqueue(ReferencedBuffer* rb)
{
    enqueue(rb, nullptr);
}

void SharedKeyUdpStreamer::enqueue(ReferencedBuffer* rb, void* overrideHeader)
{
    // A quick way out without the lock. It is tested again under the lock, as stop() may have run
    // while this thread waited.
    if (!_running)
        return;

    const uint8_t* content = (rb != nullptr) ? rb->getBuffer() : nullptr;
    // No buffer means an empty payload, and the datagram then consists of its header alone.
    const size_t contentSize = (rb != nullptr) ? rb->getSize() : 0;
    const uint8_t* override = static_cast<const uint8_t*>(overrideHeader);

    // One lock from the counter to the queue: datagrams leave in counter order, which the far end's
    // replay check relies on.
    std::lock_guard<std::mutex> g(_enqueueLock);
    if (!_running)
        return;

    RefPtr<ReferencedBuffer> datagram;
    if (_sealed)
    {
        // Crypto was asked for: without an encryptor (stop() is under way) nothing goes out, and
        // certainly nothing in clear.
        if (_encryptor == nullptr)
            return;
        // Advanced before use and not taken back when sealing or allocation fails: the number is
        // then skipped, not given to the next datagram.
        _txPacketCtr = nextUdpTxCounter(_txPacketCtr);
        uint8_t header[sizeof(SkuHeaderForCrypto_t)];
        if (override != nullptr)
            memcpy(header, override, sizeof(header));
        else
            makeSkuHeader(header, SKU_OP_NONE, _sessionId, _txPacketCtr);
        size_t n = sealSkuDatagram(header, content, contentSize, _encryptor, _outboundEncryptorWorkArea);
        if (n == 0)
        {
            LOG_E(TAG, "{%p} encryption failure - discarding a packet", this);
            return;
        }
        datagram = RefPtr<ReferencedBuffer>::adopt(_bufferPool.allocate(_outboundEncryptorWorkArea.getBuffer(), n));
    }
    else
    {
        // Allocated without content and filled below, header first: 160 content bytes and the
        // 11-byte plain header make 171.
        datagram =
            RefPtr<ReferencedBuffer>::adopt(_bufferPool.allocate(nullptr, sizeof(SkuHeaderNoCrypto_t) + contentSize));
        if (datagram)
        {
            uint8_t* out = datagram->getBuffer();
            uint8_t header[sizeof(SkuHeaderForCrypto_t)];
            if (override == nullptr)
            {
                makeSkuHeader(header, SKU_OP_NONE, _sessionId, 0);
                override = header;
            }
            // Copies only the first 11 bytes of the 15-byte header, as the plain form is the start
            // of the crypto form.
            memcpy(out, override, sizeof(SkuHeaderNoCrypto_t));
            if (contentSize > 0)
                memcpy(out + sizeof(SkuHeaderNoCrypto_t), content, contentSize);
        }
    }
    if (!datagram)
    {
        LOG_E(TAG, "{%p} outbound buffer allocation failure - discarding a packet", this);
        return;
    }

    // Declared outside the queue lock, so the buffer is released after the lock is gone and the
    // sender does not wait for it.
    RefPtr<ReferencedBuffer> dropped;
    {
        // Taken inside _enqueueLock. The other users of _queueLock hold no second lock, and new
        // code must keep this order to avoid a deadlock.
        std::lock_guard<std::mutex> q(_queueLock);
        _queue.push_back(std::move(datagram));
        // The oldest goes, as late media is worth least: the 1025th datagram pushes out the first
        // and 1024 remain.
        if (_queue.size() > MAX_QUEUED_DATAGRAMS)
        {
            dropped = std::move(_queue.front());
            _queue.pop_front();
        }
    }
    if (dropped)
    {
        dropped.reset();
        _queueOverflowDrops++;
        LOG_W(TAG, "{%p} queue overflowing - discarding a packet", this);
    }
    _semSignalAction.notify();
}

bool SharedKeyUdpStreamer::isQueueEmpty()
{
    // A stopped streamer reports empty without looking at the queue.
    if (!_running)
        return true;
    std::lock_guard<std::mutex> g(_queueLock);
    return _queue.empty();
}

size_t SharedKeyUdpStreamer::getQueuedDatagramCount()
{
    std::lock_guard<std::mutex> g(_queueLock);
    return _queue.size();
}

void SharedKeyUdpStreamer::sendKeepAlive()
{
    if (!_runSender)
        return;

    const uint64_t now = Utils::getTickMs();
    // The payload is the current tick, from which onDatagram() works out the round trip when the
    // response brings it back.
    RefPtr<ReferencedBuffer> payload =
        RefPtr<ReferencedBuffer>::adopt(_bufferPool.allocate(reinterpret_cast<const uint8_t*>(&now), sizeof(now)));
    if (!payload)
    {
        LOG_E(TAG, "{%p} outbound buffer allocation failure - discarding a packet", this);
        return;
    }

    uint8_t header[sizeof(SkuHeaderForCrypto_t)];
    {
        // Released before enqueue() is called, which takes the same lock: std::mutex is not
        // recursive, so holding it would deadlock.
        std::lock_guard<std::mutex> g(_enqueueLock);
        uint32_t ctr = 0;
        if (_sealed)
        {
            _txPacketCtr = nextUdpTxCounter(_txPacketCtr);
            ctr = _txPacketCtr;
        }
        makeSkuHeader(header, SKU_OP_KEEPALIVE, _sessionId, ctr);
    }
    enqueue(payload.get(), header);
    // Noted even if enqueue() discarded the datagram, so the next attempt still waits a full
    // interval.
    _lastKeepaliveSent = now;
}

void SharedKeyUdpStreamer::performHouseKeeping()
{
    // Seconds to milliseconds: 15 becomes 15000. With 0 neither interval test returns, and every
    // call sends a keep-alive.
    const uint64_t interval = _keepaliveIntervalSecs * 1000u;
    const uint64_t now = Utils::getTickMs();
    // Still 0 before anything was accepted. The silence then looks very long, so keep-alives go on
    // at the interval.
    const uint64_t lastRx = _lastRxTs;

    if (now - lastRx < interval)
        return;
    if (now - _lastKeepaliveSent < interval)
        return;
    // Strictly longer: with an interval of 15000, a silence of exactly 15000 ms only sends a
    // keep-alive, while 15001 also clears the flag. The socket stays up and the receiver is not
    // told here.
    if (now - lastRx > interval && _isConnected)
    {
        LOG_W(TAG, "apparent timeout, assuming udp disconnect for now");
        _isConnected = false;
    }
    sendKeepAlive();
}

void SharedKeyUdpStreamer::startSendThread()
{
    // Set before the thread exists, because the sender's loop tests it.
    _runSender = true;
    _senderThreadRunning.reset();
    _senderThreadDone.reset();
    _senderThread = std::thread(&SharedKeyUdpStreamer::internalSenderThread, this);
    _senderThreadRunning.wait();
    // Makes the new sender look at the queue once, in case datagrams were queued before it
    // started.
    _semSignalAction.notify();
}

// May be called with no sender, as the reader does before its first set-up. The flag is cleared
// before the signal, so a sender woken by it sees that it has to end.
void SharedKeyUdpStreamer::stopSenderThread()
{
    _runSender = false;
    _semSignalAction.notify();
    if (_senderThread.joinable())
    {
        _senderThreadDone.wait();
        _senderThread.join();
    }
}

void SharedKeyUdpStreamer::internalSenderThread()
{
    PlatformMarkLibraryThread();
    PlatformSetThreadName("udpSocketSender");
    LOG_D(TAG, "{%p} starting sender", this);
    _senderThreadRunning.notify();

    while (_running && _runSender)
    {
        _semSignalAction.wait();
        // One signal may stand for several datagrams, so the queue is drained until empty.
        // _runSender is tested between them, so a stop does not wait for a long queue.
        while (_runSender)
        {
            RefPtr<ReferencedBuffer> rb;
            {
                std::lock_guard<std::mutex> g(_queueLock);
                if (_queue.empty())
                    break;
                rb = std::move(_queue.front());
                _queue.pop_front();
            }
            const size_t size = rb->getSize();
            // The limit keeps size - ofs from wrapping: an offset of 20 on a 12-byte datagram
            // gives 0 bytes to send, not a huge count.
            const size_t ofs = std::min(_referencedBufferTxOffset, size);
            // Sent outside the queue lock, so enqueue() can go on during the system call.
            ssize_t sent = ::send(_socket, rb->getBuffer() + ofs, size - ofs, MSG_NOSIGNAL);
            rb.reset();
            if (sent < 0 || static_cast<size_t>(sent) != size - ofs)
            {
                LOG_D(TAG, "{%p} internalSend[ReferencedBuffer-2] failed", this);
                // The failed datagram is lost and the rest stay queued until the next signal. The
                // sender does not close the socket, since that is up to the reader.
                break;
            }
        }
    }

    {
        std::lock_guard<std::mutex> g(_queueLock);
        // What is left belongs to the old socket's time and would be stale on the next one. It is
        // cleared before the done signal that stopSenderThread() waits for.
        _queue.clear();
    }
    _senderThreadDone.notify();
    LOG_D(TAG, "{%p} sender ended", this);
}
