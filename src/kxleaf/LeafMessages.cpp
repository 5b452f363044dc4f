// What the relay sends the link: dispatch by op, stream messages both ways, transaction time-outs,
// round trips and the proof of the link's key.
#include "Leaf.h"

#include "CryptoCertificates.h"
#include "CryptoSignatures.h"
#include "Log.h"
#include "ProtocolUtils.h"
#include "QueueAssert.h"
#include "RefPtr.h"
#include "ReferencedBuffer.h"
#include "SharedKeyUdpStreamer.h"
#include "UtilsClock.h"
#include "UtilsText.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

namespace
{
    constexpr const char* TAG = "Leaf";

    // Compares length first, then byte by byte with case folded. Each char passes through unsigned
    // char because toupper is undefined for negative values other than EOF, which a signed char
    // above 0x7f would produce.
    bool equalsIgnoringCase(const std::string& a, const std::string& b)
    {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); i++)
        {
            if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
                return false;
        }
        return true;
    }
}

// Takes over the reference that comes with rb: held releases it after dispatch, whichever return
// the handler takes. Handlers therefore borrow the buffer and must not release it themselves.
bool Leaf::processIncomingMessage(ReferencedBuffer* rb)
{
    const RefPtr<ReferencedBuffer> held = RefPtr<ReferencedBuffer>::adopt(rb);
    return dispatchIncoming(rb);
}

// Runs on the _te queue, because the handlers use the stream tables and trackers without a lock. A
// null or undersized frame gives false before any header field is read.
bool Leaf::dispatchIncoming(ReferencedBuffer* rb)
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (rb == nullptr)
        return false;
    if (rb->getSize() < ProtocolUtils::HEADER_SIZE)
    {
        _droppedInboundFrames++;
        return false;
    }

    // The header is copied out rather than cast in place, so the buffer needs no particular
    // alignment.
    ProtocolUtils::ProtocolHeader_t h;
    memcpy(&h, rb->getBuffer(), sizeof(h));
    // Cancelled before the handler runs, so an answer whose payload later fails to parse still
    // counts as answered and its time-out does not fire. Zero marks a message that was sent
    // untracked.
    if (h.txn != 0)
        _txnManager.cancelTracking(h.txn);

    void* self = static_cast<void*>(this);
    switch (h.op)
    {
    case ProtocolUtils::registerStream_Response:
        return handleIncoming_registerStream_Response(rb);
    case ProtocolUtils::unregisterStream_Response:
        return handleIncoming_unregisterStream_Response(rb);
    case ProtocolUtils::blockStream_Response:
        return handleIncoming_blockStream_Response(rb);
    case ProtocolUtils::unblockStream_Response:
        return handleIncoming_unblockStream_Response(rb);
    case ProtocolUtils::forwardStreamMessage:
        // The result is dropped on purpose here: a bad or unknown stream message is discarded
        // inside the handler and still counts as handled.
        handleIncoming_forwardStreamMessage(rb);
        return true;
    case ProtocolUtils::roundtrip_Response:
        return handleIncoming_roundtrip_Response(rb);
    case ProtocolUtils::serverMediaStreamingInfo:
        return handleIncoming_serverMediaStreamingInfo(rb);
    case ProtocolUtils::enableUdpStreaming:
        return handleIncoming_enableUdpStreaming(rb);
    case ProtocolUtils::disableUdpStreaming:
        return handleIncoming_disableUdpStreaming(rb);
    case ProtocolUtils::hello:
        return handleIncoming_hello(rb);
    case ProtocolUtils::udpStreamingSenderReport:
        return handleIncoming_udpStreamingSenderReport(rb);
    case ProtocolUtils::udpStreamingReceiverReport:
        return handleIncoming_udpStreamingReceiverReport(rb);
    case ProtocolUtils::udpStreamingProbe_Request:
        return handleIncoming_udpStreamingProbe_Request(rb);
    case ProtocolUtils::peerAuth_Request:
        return handleIncoming_peerAuth_Request(rb);
    default:
        // An op this link does not know is logged and reported as true, like a handled message,
        // unlike a frame too short to hold a header.
        LOG_E(TAG, "{%p} unsupported op %u", self, static_cast<unsigned>(h.op));
        return true;
    }
}

// Finds the stream by the token at the start of the payload and passes the bytes behind it to that
// stream's receiver. The size check has to come first, since both the token copy and the length
// subtraction below rely on it.
bool Leaf::handleIncoming_forwardStreamMessage(ReferencedBuffer* rb)
{
    uint8_t* frame = rb->getBuffer();
    ProtocolUtils::ProtocolHeader_t h;
    memcpy(&h, frame, sizeof(h));

    // A payload without room for the token, or one longer than the frame, carries no stream data:
    // its length would wrap or run past the buffer.
    if (h.payloadSize < sizeof(ProtocolUtils::BlobToken_t) ||
        ProtocolUtils::HEADER_SIZE + h.payloadSize > rb->getSize())
    {
        _droppedInboundFrames++;
        LOG_W(TAG, "{%p} stream message with a payload of %u bytes in a frame of %zu - discarding",
              static_cast<void*>(this), static_cast<unsigned>(h.payloadSize), rb->getSize());
        return true;
    }

    uint16_t token;
    memcpy(&token, frame + ProtocolUtils::HEADER_SIZE, sizeof(token));
    // The token arrives in network order. Bytes 01 02 read as 0x0201 on a little-endian host and
    // become 0x0102, the key used in the table. The swapped value is also written back, so a
    // second pass over the same buffer would swap it again.
    token = ntohs(token);
    memcpy(frame + ProtocolUtils::HEADER_SIZE, &token, sizeof(token));

    auto it = _serverToken2TrackerMap.find(token);
    if (it == _serverToken2TrackerMap.end())
    {
        LOG_W(TAG, "{%p} stream %u not found", static_cast<void*>(this), static_cast<unsigned>(token));
    }
    else
    {
        StreamTracker_t* st = it->second;
        // The receiver gets the client token it was given by registerStream, not the relay's
        // token. The data pointer reaches into rb, which is let go after dispatch, so bytes needed
        // later must be copied. With a 2-byte token, a payload of 162 bytes yields 160 bytes of
        // stream data.
        if (st->_pSN != nullptr)
            st->_pSN->onStreamBlobReceived(this, st->_token, frame + ProtocolUtils::BLOB_HEADER_SIZE,
                                           h.payloadSize - sizeof(ProtocolUtils::BlobToken_t));
    }
    return true;
}

// Callable from outside the queue: the work is posted and the caller does not wait. The closure
// holds its own reference to the buffer, which keeps the bytes alive until the task has run.
void Leaf::sendStreamBlob(uint16_t streamToken, ReferencedBuffer* buffer, bool preferFastRoute)
{
    if (buffer == nullptr)
        return;
    _te.submit("sendStreamBlob", [this, streamToken, buffer = RefPtr<ReferencedBuffer>(buffer), preferFastRoute] {
        if (_started)
        {
            auto it = _clientToken2TrackerMap.find(streamToken);
            // A stream the relay has not yet accepted has server token 0 and no address on the far
            // side, so its data is dropped without a log line rather than queued.
            if (it != _clientToken2TrackerMap.end() && it->second->_serverToken != 0)
            {
                IReferencedBufferQueue* path = &_tcpSslWriter;
                // UDP is taken when the caller asks for it, the streamer exists and is connected,
                // and the far end can be reached; if one of these fails, the blob goes over the
                // TCP connection instead.
                if (preferFastRoute && _skus != nullptr && _skus->isConnected() && _udpCanSendToFarEnd)
                    path = _skus;
                ProtocolUtils::OutboundMessage msg(_bufferPool, path, ProtocolUtils::forwardStreamMessage);
                // Transaction 0 leaves stream data untracked, so a blob without an answer cannot
                // trigger the time-out that drops the link.
                msg.send(0, buffer->getBuffer(), buffer->getSize(), it->second->_serverToken);
            }
        }
    });
}

void Leaf::onTransactionTimeoutHelper(uint32_t txn, void* ctx)
{
    // ctx is the Leaf pointer handed to beginTracking together with this function.
    static_cast<Leaf*>(ctx)->onTransactionTimeout(txn);
}

void Leaf::onTransactionTimeout(uint32_t txn)
{
    // Posted to the queue because resetStreams requires it.
    _te.submit("onTransactionTimeout", [this, txn] {
        LOG_E(TAG, "{%p} transaction timeout on txn %u, dropping connection", static_cast<void*>(this), txn);
        // The connection thread sees its reads fail, ends the link and reconnects; it alone closes
        // the socket, so the descriptor cannot be reused under it.
        shutdownSocket();
        // Clears the relay's tokens and the pending marks, so the streams can be registered anew
        // on the next connection.
        resetStreams();
    });
}

void Leaf::sendRoundtripRequest()
{
    _te.submit("sendRoundtripRequest", [this] {
        // Tested when the task runs, not when it is posted, since the link may go down in between.
        if (!_transportEstablished || !_isConnectionToKx)
            return;
        const uint64_t now = Utils::getTickMs();
        const uint32_t ttms = transactionTimeoutMs();
        LOG_D(TAG, "{%p} sending roundtrip request, ttms=%d", static_cast<void*>(this), static_cast<int>(ttms));
        ProtocolUtils::OutboundMessage msg(_bufferPool, &_tcpSslWriter, ProtocolUtils::roundtrip);
        // The relay's answer carries this tick back, so the send time needs no field in the link.
        msg.put("clientTs", now);
        // Tracking makes the round trip a liveness check too: if no answer comes within ttms,
        // onTransactionTimeout shuts the socket down.
        msg.send(_txnManager.beginTracking(&Leaf::onTransactionTimeoutHelper, this, ttms));
    });
}

bool Leaf::handleIncoming_roundtrip_Response(ReferencedBuffer* rb)
{
    void* self = static_cast<void*>(this);
    LOG_D(TAG, "{%p} handleIncoming_roundtrip_Response", self);
    ProtocolUtils::InboundMessage msg(rb);
    if (!msg.parse())
    {
        LOG_E(TAG, "{%p} handleIncoming_roundtrip_Response - cannot parse payload", self);
        return false;
    }

    const uint64_t now = Utils::getTickMs();
    uint64_t clientTs = 0;
    uint64_t serverIoRxTsNs = 0;
    uint64_t serverIoTxTsNs = 0;
    msg.get("clientTs", clientTs);
    msg.get("serverIoRxTsNs", serverIoRxTsNs);
    msg.get("serverIoTxTsNs", serverIoTxTsNs);

    // The subtraction below is unsigned, so a clientTs later than now would wrap to a huge round
    // trip.
    if (now < clientTs)
    {
        LOG_E(TAG, "{%p} handleIncoming_roundtrip_Response - now %llu is before clientTs %llu !!", self,
              static_cast<unsigned long long>(now), static_cast<unsigned long long>(clientTs));
        return false;
    }

    // Stays at -1, meaning unknown, unless both relay stamps are present. Stamps of 1000000000 and
    // 1002500000 ns give 2.5 ms.
    float serverProcessingMs = -1;
    if (serverIoRxTsNs != 0 && serverIoTxTsNs != 0)
        serverProcessingMs = static_cast<float>(static_cast<double>(serverIoTxTsNs - serverIoRxTsNs) / 1000000.0);
    // A request stamped 5250 and answered at 5300 gives 50 ms, which still includes the relay's
    // processing time.
    const uint32_t rtMs = static_cast<uint32_t>(now - clientTs);
    const uint32_t rating = ProtocolUtils::rateRoundtrip(rtMs);
    LOG_D(TAG, "{%p} roundtrip result: ms=%u, rating=%u, srv=%f", self, rtMs, rating,
          static_cast<double>(serverProcessingMs));

    if (_leafNotificationHandler != nullptr)
    {
        // With no host in use, the report still carries its fields, as empty text and port 0.
        const KxTracker::HostInfo_t* hi = hostInUse();
        nlohmann::json d;
        d["internalId"] = _id;
        d["host"] = (hi != nullptr) ? hi->_host : std::string();
        d["port"] = (hi != nullptr) ? hi->_port : 0;
        d["protocol"] = protocolText();
        d["path"] = (hi != nullptr) ? hi->_path : std::string();
        d["rtMs"] = rtMs;
        d["rating"] = rating;
        d["serverProcessingMs"] = static_cast<double>(serverProcessingMs);
        nlohmann::json doc;
        doc["kestrixConnectionDetail"] = d;
        // doc is a local passed by pointer, so the handler must copy what it wants to keep.
        _leafNotificationHandler->onLeafRoundtripReport(this, _leafNotificationCtx, &doc);
    }
    return true;
}

// Proves possession of the certificate's key: checks that the requested material belongs to this
// session, signs it, and answers with the certificate and the signature in hex. Missing material,
// a mismatch or a failed signature returns false with no answer sent.
bool Leaf::handleIncoming_peerAuth_Request(ReferencedBuffer* rb)
{
    void* self = static_cast<void*>(this);
    LOG_D(TAG, "{%p} handleIncoming_peerAuth_Request", self);
    ProtocolUtils::InboundMessage msg(rb);
    if (!msg.parse())
    {
        LOG_E(TAG, "{%p} handleIncoming_peerAuth_Request - cannot parse payload", self);
        return false;
    }
    std::string material;
    msg.get("material", material);
    if (material.empty())
    {
        LOG_E(TAG, "{%p} handleIncoming_peerAuth_Request - no material found", self);
        return false;
    }

    // Only this session's own keying material is signed: a signature over any text the relay
    // chooses would let it speak for the link's key elsewhere.
    const std::string own = Utils::bytesToHexString(_connectionKeyMaterial, sizeof(_connectionKeyMaterial));
    // Hex digits may come in either case. The text signed below is the relay's own spelling, so
    // the signature covers exactly what it sent.
    if (!equalsIgnoringCase(material, own))
    {
        LOG_E(TAG, "{%p} handleIncoming_peerAuth_Request - material is not this session's keying material - not "
              "signing",
              self);
        return false;
    }

    uint8_t* sig = nullptr;
    size_t sigLen = 0;
    std::string err;
    std::string cert;
    bool signedIt = false;
    // Without a current tracker there is no key to sign with; signedIt stays false and the refusal
    // below applies.
    if (_currentTracker != nullptr)
    {
        const ConfigurationObjects::Kestrix& kx = _currentTracker->_kx;
        signedIt = Crypto::signUsingCertificateFromBuffers(reinterpret_cast<const uint8_t*>(material.data()),
                                                           material.size(), kx.certificate.c_str(),
                                                           kx.certificateKey.c_str(), &sig, &sigLen, err);
        cert = kx.certificate;
    }
    if (!signedIt)
    {
        LOG_E(TAG, "{%p} failed to sign auth message", self);
        // sig may still be null here, which delete[] accepts. This function owns the signature
        // array on both the failure and the success path.
        delete[] sig;
        return false;
    }
    // Works on the local copy, so the certificate in the tracker's configuration is left as it
    // was.
    Crypto::finalizeCertPem(cert, Crypto::poLocal);

    LOG_D(TAG, "{%p} peer auth response, ttms=%d", self, static_cast<int>(transactionTimeoutMs()));
    ProtocolUtils::OutboundMessage resp(_bufferPool, &_tcpSslWriter, ProtocolUtils::peerAuth_Response);
    resp.put("cert", cert.c_str());
    resp.put("sig", Utils::bytesToHexString(sig, sigLen).c_str());
    // Untracked: relays send no answer to it, and a tracked one would drop the link at its time-out.
    resp.send(0);
    delete[] sig;
    return true;
}
