// The link's fast media path: the relay's offer of an encrypted UDP path, enabling and disabling it
// both ways, and the link as the receiver of its streamer.
#include "Leaf.h"

#include "LeafPeerText.h"
#include "Log.h"
#include "ProtocolUtils.h"
#include "RefPtr.h"
#include "ReferencedBuffer.h"
#include "SharedKeyUdpStreamer.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace
{
    constexpr const char* TAG = "Leaf";

    // Upper bound on the name lookup for an offer, so a slow resolver holds up the handler for
    // about 2.5 seconds.
    constexpr int OFFER_RESOLVE_TIMEOUT_MS = 2500;
    // Replaces an offered interval outside 5 to 60 seconds: 4 and 61 both become 15, while 5 and
    // 60 are kept.
    constexpr uint16_t DEFAULT_KEEPALIVE_SECS = 15;
}

// Reads the offer, checks it, resolves the address and only then replaces the streamer. Returns
// false for an offer that cannot be parsed or is refused; an offer ignored because UDP is disabled
// counts as handled. Success leaves sending off until the relay's enableUdpStreaming message
// arrives.
bool Leaf::handleIncoming_serverMediaStreamingInfo(ReferencedBuffer* rb)
{
    using ConfigurationObjects::KestrixUdpStreaming;
    void* self = static_cast<void*>(this);

    if (!_udpStreamingParams.enabled)
    {
        LOG_D(TAG, "{%p} handleIncoming_serverMediaStreamingInfo - ignoring because UDP streaming is disabled", self);
        return true;
    }

    ProtocolUtils::InboundMessage msg(rb);
    if (!msg.parse())
    {
        LOG_E(TAG, "{%p} handleIncoming_serverMediaStreamingInfo - cannot parse payload", self);
        return false;
    }

    // Zero and empty starting values let the checks below refuse an offer whose port, session id
    // or password was not filled in.
    uint16_t cryptoType = 0;
    uint64_t sessionId = 0;
    uint32_t lastCtr = 0;
    std::string address;
    uint16_t keepaliveIntervalSecs = 0;
    uint16_t port = 0;
    std::string streamingPwd;
    uint16_t bytesInIvField = 0;
    msg.get("cryptoType", cryptoType);
    // The relay names the path by its 64-bit connection id, which every datagram carries whole.
    msg.get("sessionId", sessionId);
    msg.get("lastCtr", lastCtr);
    msg.get("address", address);
    msg.get("keepaliveIntervalSecs", keepaliveIntervalSecs);
    msg.get("port", port);
    msg.get("streamingPwd", streamingPwd);
    msg.get("bytesInIvField", bytesInIvField);

    // An offer without an address means the host this link already uses. This must precede the
    // check for an empty address.
    if (address.empty())
        address = getHost();
    if (keepaliveIntervalSecs < 5 || keepaliveIntervalSecs > 60)
        keepaliveIntervalSecs = DEFAULT_KEEPALIVE_SECS;

    // Checked before the name is resolved: a refused offer costs no lookup.
    if (port == 0 || sessionId == 0 || address.empty() || streamingPwd.empty())
    {
        LOG_E(TAG, "{%p} handleIncoming_serverMediaStreamingInfo - invalid parameters received from far-end", self);
        return false;
    }
    // Both ChaCha20 variants fall under the IV rule below; other crypto types may use a nonzero
    // bytesInIvField.
    const bool chacha = cryptoType == KestrixUdpStreaming::ctSharedKeyChaCha20FullIv ||
                        cryptoType == KestrixUdpStreaming::ctSharedKeyChaCha20IdxIv;
    if (chacha && bytesInIvField != 0)
    {
        // IVs drawn from a table repeat, and a repeated ChaCha20 IV repeats its key stream.
        LOG_E(TAG, "{%p} handleIncoming_serverMediaStreamingInfo - ChaCha20 with an IV table refused", self);
        // Overwrites the password before the string gives up its memory.
        std::fill(streamingPwd.begin(), streamingPwd.end(), '\0');
        return false;
    }

    // The UDP path goes to the relay in the address family of the TLS link; without a link there
    // is no family to ask for.
    const int family = _resolvedAddrInfoToUse.ss_family;
    std::string resolved;
    // The family test comes first, so without a link no lookup is attempted. A result of 0 from
    // resolveAddress means nothing was found.
    if ((family != AF_INET && family != AF_INET6) ||
        resolveAddress(address.c_str(), family, OFFER_RESOLVE_TIMEOUT_MS, resolved) == 0)
    {
        LOG_E(TAG, "{%p} handleIncoming_serverMediaStreamingInfo - resolve '%s'", self, LeafLog::peerText(address).c_str());
        std::fill(streamingPwd.begin(), streamingPwd.end(), '\0');
        return false;
    }

    // The old streamer is taken down only once the new offer has passed every check, so a refused
    // offer leaves a running path as it was. It must go before _skus is overwritten, or its only
    // pointer here would be lost.
    _udpCanSendToFarEnd = false;
    stopUdpStreamer();

    // The link owns this raw pointer and frees it in stopUdpStreamer. Passing this makes the link
    // the receiver of the onPacket callbacks below, and all settings are made before start().
    _skus = new SharedKeyUdpStreamer("SKUS:", this, 0);
    _skus->setSessionId(sessionId);
    _skus->setTxPacketCtr(lastCtr);
    _skus->setCryptoDetails(static_cast<SharedKeyUdpStreamer::CryptoType_t>(cryptoType), streamingPwd.c_str(),
                            bytesInIvField);
    _skus->setRxPort(_udpStreamingParams.port);
    // The same family that was resolved is passed along, so address text and family agree.
    _skus->setTxAddress(resolved.c_str(), family);
    _skus->setTxPort(port);
    _skus->setTxPriority(_udpStreamingParams.priority);
    _skus->setTxTtl(_udpStreamingParams.ttl);
    _skus->setKeepAliveIntervalSecs(keepaliveIntervalSecs);
    // Wiped only after setCryptoDetails has been given the text; wiping earlier would pass it an
    // empty password.
    std::fill(streamingPwd.begin(), streamingPwd.end(), '\0');
    _skus->start();
    LOG_D(TAG, "UDP streaming setup to %s:%d", resolved.c_str(), static_cast<int>(port));
    return true;
}

// Opens the sending direction at the relay's word. A new offer, a disable message or stopping the
// streamer closes it again.
bool Leaf::handleIncoming_enableUdpStreaming(ReferencedBuffer*)
{
    LOG_D(TAG, "{%p} handleIncoming_enableUdpStreaming", static_cast<void*>(this));
    _udpCanSendToFarEnd = true;
    return true;
}

// Only sending stops. The streamer keeps running, so a later enable message can resume without a
// new offer.
bool Leaf::handleIncoming_disableUdpStreaming(ReferencedBuffer*)
{
    LOG_D(TAG, "{%p} handleIncoming_disableUdpStreaming", static_cast<void*>(this));
    _udpCanSendToFarEnd = false;
    return true;
}

bool Leaf::handleIncoming_udpStreamingSenderReport(ReferencedBuffer*)
{
    LOG_D(TAG, "{%p} handleIncoming_udpStreamingSenderReport", static_cast<void*>(this));
    return true;
}

bool Leaf::handleIncoming_udpStreamingReceiverReport(ReferencedBuffer*)
{
    LOG_D(TAG, "{%p} handleIncoming_udpStreamingReceiverReport", static_cast<void*>(this));
    return true;
}

bool Leaf::handleIncoming_udpStreamingProbe_Request(ReferencedBuffer*)
{
    LOG_D(TAG, "{%p} handleIncoming_udpStreamingProbe_Request", static_cast<void*>(this));
    return true;
}

// Closes sending first, then stops the streamer before deleting it. Resetting the pointer makes a
// second call harmless and lets the offer handler call this when no streamer exists.
void Leaf::stopUdpStreamer()
{
    _udpCanSendToFarEnd = false;
    if (_skus != nullptr)
    {
        _skus->stop();
        delete _skus;
        _skus = nullptr;
    }
}

void Leaf::disconnectUdpStreamer()
{
    // Cleared before waiting on the queue, so sending is switched off even while earlier tasks are
    // still running.
    _udpCanSendToFarEnd = false;
    // The streamer belongs to "leafQ"; once the queue has stopped no other thread can reach it.
    if (!_te.submitAndWait("disconnectUdpStreamer", [this] { stopUdpStreamer(); }))
        stopUdpStreamer();
}

// The opcode carries the whole meaning; no fields are added to the message. It goes out through
// the TLS writer, not over the UDP path it talks about.
void Leaf::sendUdpStreamingSwitch(ProtocolUtils::OpCode_t op)
{
    ProtocolUtils::OutboundMessage msg(_bufferPool, &_tcpSslWriter, op);
    msg.send(0);
}

// Tells the relay that the UDP path works from this side. The message is sent from the queue
// rather than from the streamer's callback, so it takes its turn with the link's other work.
bool Leaf::onPacketReceiverConnected(uintptr_t)
{
    _te.submit("onPacketReceiverConnected", [this] {
        LOG_D(TAG, "{%p} sending enableUdpStreaming in response to packet receiver connected", static_cast<void*>(this));
        sendUdpStreamingSwitch(ProtocolUtils::enableUdpStreaming);
    });
    return true;
}

// Leaves _udpCanSendToFarEnd alone: that flag follows the relay's messages, while this one tells
// the relay about our side.
bool Leaf::onPacketReceiverConnectFailed(uintptr_t)
{
    _te.submit("onPacketReceiverConnectFailed", [this] {
        LOG_D(TAG, "{%p} sending disableUdpStreaming in response to packet receiver connect failure",
              static_cast<void*>(this));
        sendUdpStreamingSwitch(ProtocolUtils::disableUdpStreaming);
    });
    return true;
}

// Sends the same switch as a failed connect, so the relay gets one signal for a path that never
// came up and one that was lost.
bool Leaf::onPacketReceiverDisconnected(uintptr_t)
{
    _te.submit("onPacketReceiverDisconnected", [this] {
        LOG_D(TAG, "{%p} sending disableUdpStreaming in response to packet receiver disconnect",
              static_cast<void*>(this));
        sendUdpStreamingSwitch(ProtocolUtils::disableUdpStreaming);
    });
    return true;
}

// Checks the frame on the calling thread and queues only accepted ones for dispatchIncoming, the
// link's common handling of incoming messages. Returns false for a null or refused frame.
bool Leaf::onPacketReceived(uintptr_t, ReferencedBuffer* pRb)
{
    // Adopting takes over the reference that came with the frame, so the early return below
    // releases it too.
    RefPtr<ReferencedBuffer> rb = RefPtr<ReferencedBuffer>::adopt(pRb);
    if (!rb || !acceptUdpFrame(rb.get()))
        return false;
    // The holder releases the frame when the task has run or was dropped.
    _te.submit("onPacketReceived", [this, rb = std::move(rb)] { dispatchIncoming(rb.get()); });
    return true;
}

// Checks run from cheapest and most basic onward: enough bytes for a header, a valid header, a
// matching payload size, and last the test of whether this kind of frame may come from the relay
// by UDP.
bool Leaf::acceptUdpFrame(ReferencedBuffer* rb)
{
    uint8_t* frame = rb->getBuffer();
    const size_t size = rb->getSize();
    // Must come first, because the later steps read header bytes without checking the length
    // again.
    if (size < ProtocolUtils::HEADER_SIZE)
    {
        LOG_E(TAG, "invalid packet size %zu received via UDP - discarding", size);
        return false;
    }
    ProtocolUtils::HeaderCheck_t hc = ProtocolUtils::checkNetworkHeader(frame);
    if (hc != ProtocolUtils::hcOk)
    {
        _inboundErrString = ProtocolUtils::headerCheckReason(hc);
        LOG_E(TAG, "----------> %s via UDP - discarding", _inboundErrString.c_str());
        return false;
    }
    // The frame must hold exactly what its header claims: readers of the payload trust that size.
    uint16_t payloadSize;
    // The payload size sits at offset 8 in network byte order. Copying avoids an unaligned read.
    // Bytes 01 2C give 300, so the datagram must be exactly HEADER_SIZE + 300 bytes long.
    memcpy(&payloadSize, frame + 8, sizeof(payloadSize));
    payloadSize = ntohs(payloadSize);
    // Both a short and an overlong datagram are refused. The sum is wider than 16 bits, so a large
    // claimed size cannot wrap round to match.
    if (ProtocolUtils::HEADER_SIZE + payloadSize != size || !ProtocolUtils::acceptUdpFrameFromRelay(frame, size))
    {
        // Counts only frames refused at this step; those with a short or invalid header are logged
        // but not counted.
        _droppedInboundFrames++;
        LOG_E(TAG, "UDP frame of %zu bytes claims a payload of %u bytes - discarding", size,
              static_cast<unsigned>(payloadSize));
        return false;
    }
    return true;
}

// Inbound datagrams draw on their own pool, apart from _bufferPool, which serves outgoing
// messages.
ReferencedBuffer* Leaf::onPacketReceiverAllocateReferencedBuffer(uintptr_t, const uint8_t* bytes, size_t size)
{
    return _inboundPacketBufferPool.allocate(bytes, size);
}
