/*
 * Sends application payloads (blobs, raw bytes, RTP) through a group and picks blobs and handled
 * RTP out of what the group receives. A send checks its input, fills a pooled packet, encrypts it,
 * asks the links for a network target and hands the packet to the send path; the outcome goes to
 * the host as an engine event. Until that hand-over this code holds the packet and must release it
 * on failure. The process methods answer true when they have consumed a packet and false when it
 * is not theirs. Sending, receiving and handler registration share the engine queue, so the
 * handler ids need no lock.
 */
#include "GroupPayloads.h"

#include "GroupContext.h"
#include "GroupEncryption.h"
#include "GroupLinks.h"
#include "GroupSendPath.h"
#include "IGroupEngine.h"
#include "IPooledPacket.h"
#include "Log.h"
#include "QueueAssert.h"
#include "RtpPacket.h"
#include "RtpUtils.h"
#include "UtilsText.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <memory>

namespace
{
    const char* TAG = "Group";

    // Frees a handed-over array on every way out of a send.
    struct OwnedBytes
    {
        const uint8_t* p;
        bool owned;
        ~OwnedBytes()
        {
            // The array must come from new[]. It is freed as the send method returns, so a packet
            // must by then hold its own copy of the bytes.
            if (owned)
            {
                delete[] p;
            }
        }
    };
}

GroupPayloads::GroupPayloads(GroupContext& ctx, GroupLinks& links, GroupSendPath& sendPath, GroupEncryption& encryption)
    : _ctx(ctx), _links(links), _sendPath(sendPath), _encryption(encryption)
{
}

// The event is passed as a pointer to an engine method, so one filter serves the sent and failed
// events of all payload kinds. A success passes a null detail, not an empty string. The detail
// text lives only until the engine method returns.
void GroupPayloads::raisePacketEvent(void (IGroupEngine::*fn)(const char*, const char*), bool internalSend,
                                     const char* failureReason)
{
    if (internalSend || _ctx.configuration().disablePacketEvents)
    {
        return;
    }
    // A refused send names its reason, so that the host need not read the log to learn it.
    const std::string detail =
        (failureReason != nullptr) ? nlohmann::json{{"reason", failureReason}}.dump() : std::string();
    (_ctx.engine()->*fn)(_ctx.id().c_str(), (failureReason != nullptr) ? detail.c_str() : nullptr);
}

// ---- blobs -----------------------------------------------------------------------------------------

bool GroupPayloads::sendBlob(const uint8_t* blob, size_t size, const char* pszJsonParams, bool deleteBuffer, bool internalSend)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // The guard stands before the first check so that a refused send frees the array too, and it
    // outlives the call to sendBlobWithInfo, which only borrows the bytes.
    OwnedBytes guard{blob, deleteBuffer};

    ConfigurationObjects::BlobInfo bi;
    if (_ctx.configuration().type != ConfigurationObjects::Group::gtAudio &&
        _ctx.configuration().type != ConfigurationObjects::Group::gtPresence)
    {
        LOG_E(TAG, "failed to send blob  - not an audio or presence group");
        raisePacketEvent(&IGroupEngine::onGroupBlobSendFailed, internalSend, "not an audio or presence group");
        return false;
    }
    // The null test comes first so that deserialize is not given a null pointer. clear() also
    // drops fields that a failed read may already have filled.
    if (pszJsonParams == nullptr || !bi.deserialize(pszJsonParams))
    {
        // Unreadable parameters send with every default.
        bi.clear();
    }
    // The result is not passed on: true here means that the group type allows blobs, and a later
    // failure is told by the event.
    sendBlobWithInfo(blob, size, bi, internalSend);
    return true;
}

// Borrows the blob and leaves freeing it to the caller. Unlike sendBlob, it returns true only when
// the packet has gone to the send path, which gives internal senders, who get no events, a result
// to act on.
bool GroupPayloads::sendBlobWithInfo(const uint8_t* blob, size_t size, const ConfigurationObjects::BlobInfo& bi, bool internalSend)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // Starting from zeros matters for the target: without one in the information it stays unset,
    // and the null target test in processAsBlob then lets every member accept the blob.
    RtpUtils::_SonvekBlobHeader_t hdr = {};
    hdr.version = RtpUtils::SONVEK_ACCEPTED_BLOB_VERSION;
    hdr.flags = 0;
    // The header has one byte for the payload type, so only 0 to 255 survive; 300 would arrive as
    // 44.
    hdr.pt = static_cast<uint8_t>(bi.payloadType);
    Utils::nodeIdFromString(_ctx.engine()->getEngineUserIdentity()->nodeId.c_str(), &hdr.source);
    if (!bi.target.empty())
    {
        Utils::nodeIdFromString(bi.target.c_str(), &hdr.target);
    }

    // A timeout above 0 asks for a transaction, which needs both a target and an id. Both are
    // checked before a packet is allocated, so these exits have nothing to release.
    if (bi.txnTimeoutSecs > 0)
    {
        if (bi.target.empty())
        {
            LOG_E(TAG, "failed to send blob - transaction in effect but no target");
            raisePacketEvent(&IGroupEngine::onGroupBlobSendFailed, internalSend, "transaction in effect but no target");
            return false;
        }
        if (bi.txnId.empty())
        {
            LOG_E(TAG, "failed to send blob - transaction in effect but no transaction ID");
            raisePacketEvent(&IGroupEngine::onGroupBlobSendFailed, internalSend,
                             "transaction in effect but no transaction id");
            return false;
        }
    }

    // Both group types use the same header bytes but place them differently: an audio group
    // carries them in the RTP header extension, a presence group directly in front of the blob.
    uint8_t header[RtpUtils::SONVEK_BLOB_HEADER_SIZE];
    RtpUtils::writeBlobHeader(hdr, header);

    IPooledPacket* p = nullptr;
    const bool audio = (_ctx.configuration().type == ConfigurationObjects::Group::gtAudio);
    if (audio)
    {
        // The type is cast to an unsigned 16 bit value further down, where -1 would turn into
        // 65535, so a negative one has to stop here.
        if (bi.rtpHeader.pt < 0)
        {
            LOG_E(TAG, "invalid payload type");
            raisePacketEvent(&IGroupEngine::onGroupBlobSendFailed, internalSend,
                             "invalid payload type: on an audio group a blob travels as RTP, and its information "
                             "needs rtpHeader.pt");
            return false;
        }
        // The downcast is valid only because the rtp kind is requested; the kind and the cast must
        // change together.
        RtpPacket* rp = static_cast<RtpPacket*>(_ctx.engine()->allocatePooledPacket(IPooledPacket::rtp));
        if (rp == nullptr)
        {
            LOG_F(TAG, "cannot allocate outbound rtp packet");
            raisePacketEvent(&IGroupEngine::onGroupBlobSendFailed, internalSend, "no outbound packet available");
            return false;
        }
        // The extension size given here must equal the one given to buildHeader below; sendRtp
        // passes 0 to both.
        if (!rp->buildSkeleton(RtpUtils::SONVEK_BLOB_HEADER_SIZE, blob, size))
        {
            LOG_E(TAG, "blob buildSkeleton failure");
            // No guard covers the packet as one covers the blob array, so from here to sendNow
            // each failing exit has to release it.
            rp->release();
            raisePacketEvent(&IGroupEngine::onGroupBlobSendFailed, internalSend, "cannot build the packet");
            return false;
        }
        // The profile id marks the extension as a blob header, and the RTP payload holds nothing
        // but the application's bytes.
        if (!rp->buildHeader(static_cast<uint16_t>(bi.rtpHeader.pt), bi.rtpHeader.marker, bi.rtpHeader.ssrc,
                             bi.rtpHeader.seq, bi.rtpHeader.ts, header, RtpUtils::SONVEK_BLOB_HEADER_SIZE,
                             HDREXT_SONVEK_PROFILE_ID_BLOB))
        {
            LOG_E(TAG, "blob buildHeader failure");
            rp->release();
            raisePacketEvent(&IGroupEngine::onGroupBlobSendFailed, internalSend, "cannot build the packet header");
            return false;
        }
        p = rp;
    }
    else
    {
        p = _ctx.engine()->allocatePooledPacket(IPooledPacket::blob);
        if (p == nullptr)
        {
            LOG_F(TAG, "cannot allocate outbound blob packet");
            raisePacketEvent(&IGroupEngine::onGroupBlobSendFailed, internalSend, "no outbound packet available");
            return false;
        }
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[RtpUtils::SONVEK_BLOB_HEADER_SIZE + size]);
        memcpy(bytes.get(), header, RtpUtils::SONVEK_BLOB_HEADER_SIZE);
        // An empty blob may come with a null pointer, which memcpy must not be given even for a
        // length of 0.
        if (size > 0)
        {
            memcpy(bytes.get() + RtpUtils::SONVEK_BLOB_HEADER_SIZE, blob, size);
        }
        // The temporary array is gone at the end of this block, before the packet is encrypted and
        // sent, so this relies on assignBuffer copying the bytes.
        p->assignBuffer(bytes.get(), RtpUtils::SONVEK_BLOB_HEADER_SIZE + size);
    }

    if (!_encryption.encrypt(p))
    {
        p->release();
        raisePacketEvent(&IGroupEngine::onGroupBlobSendFailed, internalSend, "encryption failed");
        return false;
    }

    // The outcome of sendNow is not looked at, so this test is what keeps a blob with nowhere to
    // go from being reported as sent.
    if (!_links.hasNetworkTarget())
    {
        LOG_W(TAG, "{%p} %s blob not sent - no connection or relay stream", _ctx.group(), _ctx.id().c_str());
        p->release();
        raisePacketEvent(&IGroupEngine::onGroupBlobSendFailed, internalSend, "no connection or relay stream");
        return false;
    }
    // The packet now belongs to the send path and must not be touched again. The event below means
    // handed over, not received by another member.
    _sendPath.sendNow(p, audio, true);
    raisePacketEvent(&IGroupEngine::onGroupBlobSent, internalSend);
    return true;
}

// True means consumed, which includes blobs dropped without an event because they are empty or
// meant for another node. False leaves the packet to be tried as something else.
bool GroupPayloads::processAsBlob(const uint8_t* pBuffer, size_t buffSize)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    RtpUtils::_SonvekBlobHeader_t hdr = {};
    const uint8_t* blob = nullptr;
    size_t blobSize = 0;
    const bool audio = (_ctx.configuration().type == ConfigurationObjects::Group::gtAudio);

    if (audio)
    {
        size_t offset = 0;
        // A packet without a readable blob extension is not an error here, just RTP of another
        // sort.
        if (!RtpUtils::parseHeaderBlob(pBuffer, buffSize, &hdr, &offset))
        {
            return false;
        }
        blob = pBuffer + offset;
        blobSize = buffSize - offset;
    }
    else if (_ctx.configuration().type == ConfigurationObjects::Group::gtPresence)
    {
        if (pBuffer == nullptr || buffSize < RtpUtils::SONVEK_BLOB_HEADER_SIZE)
        {
            return false;
        }
        // A packet of exactly the header's size is not tested for its version; it has no blob
        // bytes and ends at the size test below.
        if (buffSize > RtpUtils::SONVEK_BLOB_HEADER_SIZE && pBuffer[0] != RtpUtils::SONVEK_ACCEPTED_BLOB_VERSION)
        {
            return false;
        }
        // These offsets must match what writeBlobHeader produces: one byte each for version, flags
        // and payload type, the source id from byte 3 and the target id from byte 19, which leaves
        // 16 bytes for the source.
        hdr.version = pBuffer[0];
        hdr.flags = pBuffer[1];
        hdr.pt = pBuffer[2];
        memcpy(hdr.source.id, pBuffer + 3, sizeof(hdr.source.id));
        memcpy(hdr.target.id, pBuffer + 19, sizeof(hdr.target.id));
        blob = pBuffer + RtpUtils::SONVEK_BLOB_HEADER_SIZE;
        blobSize = buffSize - RtpUtils::SONVEK_BLOB_HEADER_SIZE;
    }
    else
    {
        return false;
    }

    if (blobSize == 0)
    {
        LOG_W(TAG, "{%p} no blob bytes in processAsBlob", _ctx.group());
        return true;
    }

    // A blob without a target is for everyone. One addressed to another node is still reported as
    // consumed, so that it is not mistaken for a different kind of packet.
    if (!Utils::isNullNodeId(&hdr.target))
    {
        _SonvekNodeId_t own = {};
        Utils::nodeIdFromString(_ctx.engine()->getEngineUserIdentity()->nodeId.c_str(), &own);
        if (Utils::compareNodeId(&hdr.target, &own) != 0)
        {
            return true;
        }
    }

    ConfigurationObjects::BlobInfo bi;
    bi.size = static_cast<uint32_t>(blobSize);
    bi.payloadType = static_cast<ConfigurationObjects::BlobInfo::PayloadType_t>(hdr.pt);
    Utils::stringFromNodeId(&hdr.source, &bi.source);
    Utils::stringFromNodeId(&hdr.target, &bi.target);
    // A presence group's blob has no RTP header, so there these fields keep their defaults and
    // reading them from the buffer would yield blob header bytes.
    if (audio)
    {
        bi.rtpHeader.pt = RtpUtils::getPayloadType(pBuffer);
        bi.rtpHeader.marker = RtpUtils::getMarkerBit(pBuffer);
        bi.rtpHeader.seq = RtpUtils::getSequenceNumber(pBuffer);
        bi.rtpHeader.ssrc = RtpUtils::getSsrc(pBuffer);
        bi.rtpHeader.ts = RtpUtils::getTimestamp(pBuffer);
    }
    const std::string json = bi.serialize();
    // The blob pointer leads into the receive buffer and the JSON is a local string, so a receiver
    // that needs either after the call has to copy it.
    _ctx.engine()->onGroupBlobReceived(_ctx.id().c_str(), json.c_str(), blob, blobSize, nullptr);
    return true;
}

// ---- raw payloads ----------------------------------------------------------------------------------

bool GroupPayloads::sendRaw(const uint8_t* raw, size_t size, bool deleteBuffer, bool skipRawTypeCheck)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    OwnedBytes guard{raw, deleteBuffer};

    // skipRawTypeCheck lets a caller send unframed bytes through a group of another type.
    if (!skipRawTypeCheck && _ctx.configuration().type != ConfigurationObjects::Group::gtRaw)
    {
        LOG_E(TAG, "failed to send raw  - not a raw group");
        raisePacketEvent(&IGroupEngine::onGroupRawSendFailed, false, "not a raw group");
        return false;
    }

    // The blob kind serves here as a plain byte container: no blob header is written, and the
    // payload goes out exactly as given, apart from encryption.
    IPooledPacket* p = _ctx.engine()->allocatePooledPacket(IPooledPacket::blob);
    if (p == nullptr)
    {
        LOG_F(TAG, "cannot allocate outbound packet");
        raisePacketEvent(&IGroupEngine::onGroupRawSendFailed, false, "no outbound packet available");
        // Past the type check the result is true even when the send fails; the failed event
        // carries the reason. False is kept for a call that the group type rules out.
        return true;
    }
    p->assignBuffer(raw, size);

    if (!_encryption.encrypt(p))
    {
        p->release();
        raisePacketEvent(&IGroupEngine::onGroupRawSendFailed, false, "encryption failed");
        return true;
    }

    if (!_links.hasNetworkTarget())
    {
        LOG_W(TAG, "{%p} %s raw payload not sent - no connection or relay stream", _ctx.group(), _ctx.id().c_str());
        p->release();
        raisePacketEvent(&IGroupEngine::onGroupRawSendFailed, false, "no connection or relay stream");
        return true;
    }
    _sendPath.sendNow(p, false, false);
    raisePacketEvent(&IGroupEngine::onGroupRawSent, false);
    return true;
}

// ---- application RTP -------------------------------------------------------------------------------

bool GroupPayloads::sendRtp(const uint8_t* payload, size_t size, const char* pszJsonParams, bool deleteBuffer)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    OwnedBytes guard{payload, deleteBuffer};

    if (_ctx.configuration().type != ConfigurationObjects::Group::gtAudio)
    {
        LOG_E(TAG, "failed to send rtp - not an audio group");
        raisePacketEvent(&IGroupEngine::onGroupRtpSendFailed, false, "not an audio group");
        return false;
    }

    // Sequence number, timestamp and SSRC come from the application with each call. Nothing here
    // advances them, so keeping the stream continuous is the caller's job.
    ConfigurationObjects::RtpHeader rh;
    if (pszJsonParams == nullptr || !rh.deserialize(pszJsonParams))
    {
        // Unlike a blob, RTP cannot fall back on defaults, since the header values are the
        // application's own.
        LOG_E(TAG, "failed to send rtp - cannot deserialize json");
        raisePacketEvent(&IGroupEngine::onGroupRtpSendFailed, false, "the RTP header JSON does not read");
        return false;
    }

    // The payload type travels in 7 bits; anything outside cannot be written faithfully.
    if (rh.pt < 0 || rh.pt > 127)
    {
        LOG_E(TAG, "invalid payload type");
        raisePacketEvent(&IGroupEngine::onGroupRtpSendFailed, false, "invalid payload type: pt must be 0 to 127");
        // RTP keeps the marker in the bit above the payload type, so 128 would set the marker and
        // leave type 0. As in sendRaw, failures from here on return true and are told by the
        // event.
        return true;
    }

    RtpPacket* p = static_cast<RtpPacket*>(_ctx.engine()->allocatePooledPacket(IPooledPacket::rtp));
    if (p == nullptr)
    {
        LOG_F(TAG, "cannot allocate outbound rtp packet");
        raisePacketEvent(&IGroupEngine::onGroupRtpSendFailed, false, "no outbound packet available");
        return true;
    }
    if (!p->buildSkeleton(0, payload, size))
    {
        LOG_E(TAG, "send rtp buildSkeleton failure");
        p->release();
        raisePacketEvent(&IGroupEngine::onGroupRtpSendFailed, false, "cannot build the packet");
        return true;
    }
    // No extension is written, so the receiving side does not take the packet for a blob.
    if (!p->buildHeader(static_cast<uint16_t>(rh.pt), rh.marker, rh.ssrc, rh.seq, rh.ts, nullptr, 0, 0))
    {
        LOG_E(TAG, "send rtp buildHeader failure");
        p->release();
        raisePacketEvent(&IGroupEngine::onGroupRtpSendFailed, false, "cannot build the packet header");
        return true;
    }
    if (!_encryption.encrypt(p))
    {
        p->release();
        raisePacketEvent(&IGroupEngine::onGroupRtpSendFailed, false, "encryption failed");
        return true;
    }
    // As with blobs, this is the last point at which a missing link can be reported as a failure,
    // and the packet is still ours to release.
    if (!_links.hasNetworkTarget())
    {
        LOG_W(TAG, "{%p} %s rtp not sent - no connection or relay stream", _ctx.group(), _ctx.id().c_str());
        p->release();
        raisePacketEvent(&IGroupEngine::onGroupRtpSendFailed, false, "no connection or relay stream");
        return true;
    }
    _sendPath.sendNow(p, true, true);
    raisePacketEvent(&IGroupEngine::onGroupRtpSent, false);
    return true;
}

bool GroupPayloads::registerRtpHandler(uint16_t payloadId)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    if (_ctx.configuration().type != ConfigurationObjects::Group::gtAudio)
    {
        LOG_W(TAG, "failed to register payload id - not an audio group");
        return false;
    }
    // Registrations are not counted: one unregister undoes any number of them. A received RTP
    // payload type has 7 bits, so ids above 127 are stored but never match.
    _registeredRtpHandlerPayloadIds.insert(payloadId);
    return true;
}

bool GroupPayloads::unregisterRtpHandler(uint16_t payloadId)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    if (_ctx.configuration().type != ConfigurationObjects::Group::gtAudio)
    {
        LOG_W(TAG, "failed to unregister payload id - not an audio group");
        return false;
    }
    _registeredRtpHandlerPayloadIds.erase(payloadId);
    return true;
}

bool GroupPayloads::processAsHandledRtp(const uint8_t* pBuffer, size_t buffSize)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // The size test must precede the header reads below, which assume a complete fixed header.
    // With no handler registered, the packet is left alone at once.
    if (_registeredRtpHandlerPayloadIds.empty() || pBuffer == nullptr || buffSize < SONVEK_BASE_RTP_HEADER_SIZE)
    {
        return false;
    }
    const uint8_t pt = RtpUtils::getPayloadType(pBuffer);
    if (_registeredRtpHandlerPayloadIds.count(pt) == 0)
    {
        return false;
    }

    // The payload follows the fixed header, the CSRC list and the extension block; a header that
    // claims more than the datagram holds leaves no payload rather than reading past it.
    size_t headerSize = SONVEK_BASE_RTP_HEADER_SIZE + 4 * static_cast<size_t>(RtpUtils::getContributingSsrcCount(pBuffer));
    // If the CSRC list alone already runs past the datagram, the extension is not read and
    // headerSize stays too large, which ends in an empty payload.
    if (headerSize <= buffSize && RtpUtils::getExtensionFlag(pBuffer))
    {
        if (headerSize + 4 <= buffSize)
        {
            // The extension opens with 4 bytes: a profile id, then at offset 2 its length in 32
            // bit words, not counting those 4 bytes. With a 12 byte fixed header, 2 CSRCs and a
            // length of 3, headerSize goes from 20 to 36, so a 196 byte datagram leaves 160 bytes
            // of payload.
            headerSize += 4 + 4 * static_cast<size_t>(RtpUtils::readU16(pBuffer + headerSize + 2));
        }
        else
        {
            // One more than the datagram's size is enough to fail the comparison below, so a
            // cut-off extension leaves no payload.
            headerSize = buffSize + 1;
        }
    }
    // The default is a non-null pointer to the end of the datagram with size 0. The application
    // still gets the event with the RTP header fields, even when there is no payload.
    const uint8_t* payload = pBuffer + buffSize;
    size_t payloadSize = 0;
    if (headerSize <= buffSize)
    {
        payload = pBuffer + headerSize;
        payloadSize = buffSize - headerSize;
    }

    ConfigurationObjects::RtpHeader rh;
    rh.pt = pt;
    rh.marker = RtpUtils::getMarkerBit(pBuffer);
    rh.seq = RtpUtils::getSequenceNumber(pBuffer);
    rh.ssrc = RtpUtils::getSsrc(pBuffer);
    rh.ts = RtpUtils::getTimestamp(pBuffer);
    const std::string json = rh.serialize();
    // The payload is not copied: it points into the receive buffer and, like the JSON text, is
    // meant for use during the call.
    _ctx.engine()->onGroupRtpReceived(_ctx.id().c_str(), json.c_str(), payload, payloadSize, nullptr);
    return true;
}
