/*
 * Takes each datagram a group's links deliver and steers it to the part that handles it. The
 * receiving thread does the cheap work: it applies test impairments, drops empty and keep-out
 * packets and limits the packet rate, then submits a task to the engine queue. There the packet is
 * captured and counted, let through only while the group is joined and connected, decrypted if
 * there is a key, and dispatched by group type. On audio groups the order of the checks decides
 * who gets a packet: RTCP, then the application's handlers and blobs, then telephone events, and
 * the talkers last. Counters and group state belong to the queue and are touched there without a
 * lock.
 */
#include "GroupReceive.h"

#include "Crypto.h"
#include "GroupBridging.h"
#include "GroupContext.h"
#include "GroupEncryption.h"
#include "GroupLinks.h"
#include "GroupPacketCapture.h"
#include "GroupPayloads.h"
#include "GroupPresence.h"
#include "GroupReports.h"
#include "GroupTalkers.h"
#include "GroupTransmit.h"
#include "IGroupEngine.h"
#include "InboundRtpProcessor.h"
#include "LibraryLifecycle.h"
#include "Log.h"
#include "QueueAssert.h"
#include "RefPtr.h"
#include "ReferencedBuffer.h"
#include "RtpInboundRules.h"
#include "RtpPacket.h"
#include "RtpPayloadManager.h"
#include "TaskBatch.h"
#include "TaskExecutor.h"
#include "UtilsClock.h"
#include "UtilsFiles.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <thread>

namespace
{
    const char* TAG = "Group";

    typedef InboundRtpProcessor Irp;

    const uint8_t RANGER_PACKET_CONTENT[] = {'2', '7', '5', 'R', 'R'};

    // A blob packet that carries a talker's header extension: its block is the blob header and one
    // pad byte, and its payload the internal blob of operation 1.
    constexpr uint16_t BLOB_EXTENSION_WORDS = 9;
    constexpr uint8_t BLOB_HEADER_VERSION = 1;
    constexpr uint8_t BLOB_TYPE_SONVEK_INTERNAL = 42;
    // Four opening bytes, the talker's SSRC (4) and its payload type (2) make 4 + 4 + 2 = 10; the
    // extension bytes follow. The bounds below therefore admit 1 to 46 extension bytes: 11 - 10
    // and 56 - 10.
    constexpr size_t ENCAPSULATED_HEADER_SIZE = 10;
    constexpr size_t MIN_ENCAPSULATED_PAYLOAD = 11;
    constexpr size_t MAX_ENCAPSULATED_PAYLOAD = 56;
    constexpr uint8_t PROPRIETARY_PAYLOAD_TYPE = 123;

    constexpr uint8_t RTCP_SOURCE_DESCRIPTION = 202;
    constexpr uint8_t RTCP_SDES_CNAME = 1;

    char dtmfCharacter(uint8_t eventId)
    {
        // The index is the event number: 10 gives '*', 11 gives '#', 12 to 15 give A to D. Sixteen
        // and up is a valid byte on the wire but lies outside the table, hence the '?'.
        static const char table[] = "0123456789*#ABCD";
        return eventId < 16 ? table[eventId] : '?';
    }

    // Version 2 with a CSRC list, the list and any extension block inside the datagram.
    bool rtpWithCsrcListFits(const uint8_t* p, size_t n)
    {
        if (p == nullptr || n < SONVEK_BASE_RTP_HEADER_SIZE || (p[0] & 0xC0) != 0x80 || (p[0] & 0x0F) == 0)
        {
            return false;
        }
        // The low four bits of the first byte count the CSRC entries, four bytes each: a count of
        // 3 puts the end of the list 12 bytes past the base header.
        const size_t afterCsrcs = SONVEK_BASE_RTP_HEADER_SIZE + 4 * static_cast<size_t>(p[0] & 0x0F);
        if (afterCsrcs > n)
        {
            return false;
        }
        if (RtpUtils::getExtensionFlag(p))
        {
            // The extension's own four-byte head must fit before its length field is read; &&
            // keeps that order. The length counts 32-bit words after the head, so 9 words need 4 +
            // 36 = 40 bytes behind the list.
            return afterCsrcs + 4 <= n &&
                   afterCsrcs + 4 + 4 * static_cast<size_t>(RtpUtils::readU16(p + afterCsrcs + 2)) <= n;
        }
        return true;
    }

    // What the talkers did not take as audio counts as a receive error, unless it was ignored on purpose.
    bool isReceiveError(Irp::ProcessResult_t r)
    {
        return r != Irp::prOk && r != Irp::prNoPayload && r != Irp::prIgnoredInternal &&
               r != Irp::prIgnoredSubchannelTag && r != Irp::prIgnoredBasedOnHeaderExtension;
    }
}

// The environment switch is read once, here; changing the variable later has no effect on a group
// that exists already.
GroupReceive::GroupReceive(GroupContext& ctx, GroupLinks& links, GroupPacketCapture& capture,
                           GroupEncryption& encryption, GroupPayloads& payloads, GroupPresence& presence,
                           GroupTalkers& talkers, GroupTransmit& transmit, GroupBridging& bridging, GroupReports& reports)
    : _ctx(ctx), _links(links), _capture(capture), _encryption(encryption), _payloads(payloads), _presence(presence),
      _talkers(talkers), _transmit(transmit), _bridging(bridging), _reports(reports),
      _dropAllIncomingPackets(Utils::getEnvBool("SONVEK_GROUP_DROP_ALL_INCOMING", false))
{
}

// Only the traffic counter starts again; the rate policer and the count of telephone events are
// left as they stand.
void GroupReceive::resetForJoin()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    _rxTraffic = ConfigurationObjects::TrafficCounter();
}

// ---- the receiving thread ----------------------------------------------------------------------------

void GroupReceive::onPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb)
{
    if (pRb == nullptr)
    {
        return;
    }
    // From here the reference is held by rb, so every early return below gives it up without
    // further code.
    RefPtr<ReferencedBuffer> rb = RefPtr<ReferencedBuffer>::adopt(pRb);
    if (_dropAllIncomingPackets)
    {
        return;
    }

    const ConfigurationObjects::TransportImpairment& imp = _ctx.configuration().rxImpairment;
    if (imp.applicationPercentage >= 1 && static_cast<uint32_t>(imp.applicationPercentage) >= Crypto::random32() % 100)
    {
        if (imp.lossPercentage >= 1 && static_cast<uint32_t>(imp.lossPercentage) >= Crypto::random32() % 100)
        {
            LOG_W(TAG, "enforced rx loss impairment - dropping packet");
            return;
        }
        if (imp.jitterMs >= 1)
        {
            // With jitterMs at 50 the delay is 0 to 49 ms. The sleep holds the calling thread
            // itself, so datagrams behind this one wait too: they arrive late but keep their
            // order.
            const uint32_t d = Crypto::random32() % static_cast<uint32_t>(imp.jitterMs);
            if (d != 0)
            {
                LOG_W(TAG, "enforced rx jitter impairment - delay for %ums", d);
                std::this_thread::sleep_for(std::chrono::milliseconds(d));
            }
        }
    }

    if (g_forceCrashOnRx)
    {
        LOG_F(TAG, "forcing crash on RX");
        abort();
    }

    if (rb->getSize() == 0 || rb->getBuffer() == nullptr)
    {
        LOG_W(TAG, "{%p} no data in inbound packet", static_cast<void*>(_ctx.group()));
        return;
    }

    // The size is compared first, so memcmp reads no further than the datagram, and a longer
    // packet that merely begins with these bytes goes on as usual.
    if (rb->getSize() == sizeof(RANGER_PACKET_CONTENT) &&
        memcmp(rb->getBuffer(), RANGER_PACKET_CONTENT, sizeof(RANGER_PACKET_CONTENT)) == 0)
    {
        LOG_D(TAG, "{%p} not processing inbound ranger packet", static_cast<void*>(_ctx.group()));
        return;
    }

    const uint64_t now = Utils::getTickMs();
    // Done before the task is made, so packets over the limit cost the engine queue nothing and
    // appear in neither the capture nor the traffic counter.
    if (!_policer.admit(rb->getBuffer(), rb->getSize(), now))
    {
        uint64_t heldBack = 0;
        if (_policer.warningDue(now, heldBack))
        {
            LOG_W(TAG, "{%p} an RTP source sends over %u packets a second: its packets beyond that are dropped (%llu so far, %llu since the last such line)",
                  static_cast<void*>(_ctx.group()), SsrcRatePolicer::MAX_PACKETS_PER_SECOND,
                  static_cast<unsigned long long>(_policer.drops()), static_cast<unsigned long long>(heldBack));
        }
        return;
    }

    // The task holds the group and the buffer until it has run or been dropped. Datagrams read in
    // one wake-up of the reading thread reach the queue together, in the order they were read.
    TaskBatch::submit(_ctx.te(), "onPacketReceived", [this, keep = _ctx.keepAlive(), ctx, buffer = std::move(rb)]() {
        runPacketReceived(ctx, buffer.get());
    });
}

// ---- the engine queue ------------------------------------------------------------------------------

void GroupReceive::runPacketReceived(uintptr_t ctx, const ReferencedBuffer* pRb)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // The capture file is opened and closed on this queue, so it is written here too.
    _capture.writeRx(pRb->getBuffer(), pRb->getSize());
    // Counted before the state check and before decryption: the byte count is the size as
    // received, and packets that arrive during a leave are included.
    _rxTraffic.packets++;
    _rxTraffic.bytes += pRb->getSize();

    // Tested on the queue, not on the receiving thread, because the group may have begun to leave
    // or lost its link while the task waited.
    if (!_ctx.joined() || _ctx.leaving() || !_links.isActiveLinkConnected())
    {
        LOG_D(TAG, "{%p} packet received but we're not processing it", static_cast<void*>(_ctx.group()));
        return;
    }
    // The socket reader leaves the sender's address as the buffer's attachment; presence names it
    // when it turns a node away.
    sockaddr_storage from;
    const sockaddr_storage* sender = nullptr;
    if (_ctx.type() == ConfigurationObjects::Group::gtPresence && pRb->getAttachmentBuffer() != nullptr &&
        pRb->getAttachmentSize() >= sizeof(sa_family_t))
    {
        // The attachment may be shorter than sockaddr_storage, as an IPv4 address is; zeroing
        // first leaves the rest defined, and the min keeps a longer one from overrunning the local
        // copy. The copy lives until this call returns, so the pointer must not be kept.
        memset(&from, 0, sizeof(from));
        memcpy(&from, pRb->getAttachmentBuffer(), std::min(sizeof(from), pRb->getAttachmentSize()));
        sender = &from;
    }
    processReceivedPacket(ctx, pRb->getBuffer(), pRb->getSize(), sender);
}

void GroupReceive::processReceivedPacket(uintptr_t ctx, const uint8_t* data, size_t size, const sockaddr_storage* from)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    if (data == nullptr || size == 0)
    {
        return;
    }
    const uint64_t now = Utils::getTickMs();

    if (_encryption.hasKey())
    {
        const uint8_t* plain = nullptr;
        // A result of zero means failure. On success data and size switch to the plain bytes, so
        // everything after this point, bridging included, works on decrypted content.
        const size_t n = _encryption.decrypt(data, size, &plain);
        if (n == 0)
        {
            _reports.accountReceiveResult(Irp::prDecryptionFailed, size);
            return;
        }
        data = plain;
        size = n;
    }

    const ConfigurationObjects::Group& cfg = _ctx.configuration();
    switch (cfg.type)
    {
        case ConfigurationObjects::Group::gtRaw:
            // The setting silences only the application's event; forwarding to bridging targets
            // goes on either way.
            if (!cfg.disablePacketEvents)
            {
                _ctx.engine()->onGroupRawReceived(_ctx.id().c_str(), data, size, nullptr);
            }
            _bridging.forwardToBridgingTargets(data, size);
            break;

        case ConfigurationObjects::Group::gtPresence:
            // A bridged presence group only passes packets on and its node table learns nothing
            // from them. Otherwise blobs are tried first, because the presence code counts
            // whatever it cannot parse as a failed descriptor.
            if (_bridging.isBridged())
            {
                _bridging.forwardToBridgingTargets(data, size);
            }
            else if (!_payloads.processAsBlob(data, size))
            {
                _presence.processPresenceDescriptor(data, size, from);
            }
            break;

        case ConfigurationObjects::Group::gtAudio:
            processAudioPacket(ctx, data, size, now);
            break;

        default:
            LOG_F(TAG, "received a packet but don't know what type of group this is");
            break;
    }
}

bool GroupReceive::takenByApplication(uintptr_t, const uint8_t* data, size_t size)
{
    // The order matters: a payload type the application registered goes to its RTP handler, and
    // the blob reader sees only what that handler left.
    return _payloads.processAsHandledRtp(data, size) || _payloads.processAsBlob(data, size);
}

// True means carry on, whether the packet was converted or was not of this kind; false means drop
// it. After a conversion data, size and pt describe a new packet owned by holder, so holder must
// outlive every use of data.
bool GroupReceive::unwrapBlobCarriedExtension(const uint8_t*& data, size_t& size, uint8_t& pt,
                                              PooledPtr<IPooledPacket>* holder)
{
    // The caller has already checked the packet's form; the flag is tested before the extension
    // head is read. The block of 9 words is 36 bytes: the 35-byte blob header and its pad byte.
    if (pt != _ctx.configuration().blobRtpPayloadType || !RtpUtils::getExtensionFlag(data) ||
        RtpUtils::readU16(data + SONVEK_BASE_RTP_HEADER_SIZE) != HDREXT_SONVEK_PROFILE_ID_BLOB ||
        RtpUtils::readU16(data + SONVEK_BASE_RTP_HEADER_SIZE + 2) != BLOB_EXTENSION_WORDS)
    {
        return true;
    }
    const uint8_t* blobHeader = data + SONVEK_BASE_RTP_HEADER_SIZE + 4;
    const uint8_t* payload = RtpUtils::getPayloadPtr(data);
    const size_t payloadSize = RtpUtils::getPayloadSize(data, size);
    // The size is checked before the two payload bytes are read. Other blobs leave here untouched
    // and reach the application's blob path later.
    if (blobHeader[0] != BLOB_HEADER_VERSION || blobHeader[2] != BLOB_TYPE_SONVEK_INTERNAL || payloadSize < 4 ||
        payload[0] != 0x00 || payload[1] != 0x01)
    {
        return true;
    }
    if (payloadSize < MIN_ENCAPSULATED_PAYLOAD || payloadSize > MAX_ENCAPSULATED_PAYLOAD)
    {
        return false;
    }
    holder->reset(_ctx.engine()->allocatePooledPacket(IPooledPacket::rtp));
    // A failed allocation ends here as well: dynamic_cast of a null pointer gives null.
    RtpPacket* rp = dynamic_cast<RtpPacket*>(holder->get());
    if (rp == nullptr)
    {
        return false;
    }
    // Bytes 4 to 7 hold the talker's SSRC and bytes 8 to 9 its payload type. A payload of 20 bytes
    // leaves 20 - 10 = 10 for the extension.
    const uint32_t talkerSsrc = RtpUtils::readU32(payload + 4);
    const uint16_t talkerPt = RtpUtils::readU16(payload + 8);
    const size_t extensionSize = payloadSize - ENCAPSULATED_HEADER_SIZE;
    if (!rp->buildSkeleton(extensionSize, payload, 0) ||
        !rp->buildHeader(talkerPt, true, talkerSsrc, 0, 0, payload + ENCAPSULATED_HEADER_SIZE, extensionSize,
                         HDREXT_SONVEK_PROFILE_ID_STANDARD))
    {
        return false;
    }
    data = rp->getBuffer();
    size = rp->getSize();
    // Read back from the built packet, since the caller's later choices must go by the talker's
    // payload type and not the blob's.
    pt = RtpUtils::getPayloadType(data);
    return true;
}

void GroupReceive::processAudioPacket(uintptr_t ctx, const uint8_t* data, size_t size, uint64_t now)
{
    const ConfigurationObjects::Group& cfg = _ctx.configuration();
    // The SSRC comparison is repeated inside because this branch returns before the general
    // loopback check below. A packet nobody takes falls through and is reported as not RTP.
    if (!RtpUtils::doesRtpPacketSeemValid(data, size))
    {
        // The voice path cannot take a CSRC list, but an application's RTP handler and a blob read
        // past it; refusing such packets here would lose them all.
        if (ctx != GroupLinks::RX_CTX_RTCP_PRESENCE && rtpWithCsrcListFits(data, size) &&
            (cfg.allowLoopback || RtpUtils::getSsrc(data) != _transmit.ownSsrc()) && takenByApplication(ctx, data, size))
        {
            _bridging.forwardToBridgingTargets(data, size);
            return;
        }
        _reports.accountReceiveResult(Irp::prNotRtp, size);
        return;
    }

    uint8_t pt = RtpUtils::getPayloadType(data);
    // All three conditions must hold: type 123 with a real SSRC or timestamp goes on like any
    // other packet.
    if (pt == PROPRIETARY_PAYLOAD_TYPE && RtpUtils::getSsrc(data) == 0 && RtpUtils::getTimestamp(data) == 0)
    {
        LOG_D(TAG, "{%p} discarding proprietary payload type 123", static_cast<void*>(_ctx.group()));
        return;
    }
    if (!cfg.allowLoopback && RtpUtils::getSsrc(data) == _transmit.ownSsrc())
    {
        return;
    }

    // Declared at function scope because data may point into this packet until the last handler
    // has returned.
    PooledPtr<IPooledPacket> converted;
    if (!unwrapBlobCarriedExtension(data, size, pt, &converted))
    {
        return;
    }

    // The link's context, not the packet's content, marks RTCP. The result is not looked at: the
    // packet is forwarded even if the walk fails.
    if (ctx == GroupLinks::RX_CTX_RTCP_PRESENCE)
    {
        uint32_t ssrc = 0;
        std::string cname;
        processRtcpPacket(data, size, ssrc, cname);
        _bridging.forwardToBridgingTargets(data, size);
        return;
    }
    // Placed ahead of the ignoreAudioTraffic test, so a group that ignores audio still delivers
    // blobs and the application's own RTP.
    if (takenByApplication(ctx, data, size))
    {
        _bridging.forwardToBridgingTargets(data, size);
        return;
    }
    if (cfg.ignoreAudioTraffic)
    {
        return;
    }
    // Zero switches telephone events off. A payload under four bytes holds no whole event and goes
    // on to the codec check instead.
    if (cfg.rfc4733RtpPayloadId != 0 && pt == cfg.rfc4733RtpPayloadId && RtpUtils::getPayloadSize(data, size) >= 4)
    {
        processRfc4733(data, size);
        _bridging.forwardToBridgingTargets(data, size);
        return;
    }

    // The translated type serves only to ask whether a codec exists; the talkers get the packet
    // unchanged, and a refusal is reported with the type as received.
    const uint16_t translated = RtpUtils::translatedRtpPayloadTypeForInbound(cfg.inboundRtpPayloadTypeTranslations, pt);
    RtpPayloadManager* codecs = _ctx.engine()->getRtpPayloadManager();
    if (codecs == nullptr || !codecs->isSupportedPayloadType(translated))
    {
        _reports.accountReceiveResult(Irp::prUnsupportedDecoder, pt);
        return;
    }

    const Irp::ProcessResult_t result = _talkers.handleTalkerPacket(data, size, ctx, now);
    if (isReceiveError(result))
    {
        // Only the talkers' verdicts raise this counter; packets refused earlier appear in the
        // reports alone.
        _rxTraffic.errors++;
    }
    _reports.accountReceiveResult(result, 0);
}

// ---- RTCP and RFC 4733 -------------------------------------------------------------------------------

bool GroupReceive::processRtcpPacket(const uint8_t* data, size_t size, uint32_t& ssrc, std::string& cname)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    if (size < 4)
    {
        return true;
    }
    bool ok = true;
    bool walked = true;
    ssrc = (size >= 12) ? RtpUtils::readU32(data + 8) : 0;
    size_t at = 0;
    // Several RTCP packets may share one datagram. Each step moves at least 4 bytes and never past
    // the end, so size - at cannot wrap and the loop ends; one to three bytes left over are
    // ignored.
    while (size - at >= 4)
    {
        const uint8_t* h = data + at;
        if ((h[0] >> 6) != 2)
        {
            walked = false;
            break;
        }
        const uint8_t type = h[1];     // sender reports and the rest teach nothing
        const size_t words = RtpUtils::readU16(h + 2);
        // The length field leaves out the four-byte head: a value of 6 means 4 + 24 = 28 bytes.
        const size_t length = 4 + 4 * words;
        if (length > size - at)
        {
            walked = false;
            break;
        }
        if (type == RTCP_SOURCE_DESCRIPTION && words >= 1)
        {
            ssrc = RtpUtils::readU32(h + 4);
            // The first item's head lies at bytes 8-9; its text must end inside the packet.
            if (words < 2 || static_cast<size_t>(h[9]) > 4 * words - 6)
            {
                // Of the 4 * words bytes behind the head, the SSRC takes 4 and the item's head 2.
                // Six words leave 18 for text; two words leave 2, and fewer would make the
                // subtraction wrap. The walk continues after a bad item, but the result becomes
                // false.
                ok = false;
            }
            else if (h[8] == RTCP_SDES_CNAME)
            {
                // The text has no closing zero, so its length comes from the item.
                cname.assign(reinterpret_cast<const char*>(h + 10), h[9]);
            }
        }
        at += length;
    }

    if (!walked)
    {
        LOG_D(TAG, "{%p} failed to process rtcp packet", static_cast<void*>(_ctx.group()));
        return false;
    }
    // Reached only when the whole datagram was walked: one broken packet at the end discards a
    // name read before it. The name is empty when no CNAME was found.
    _talkers.noteRtcpName(ssrc, cname);
    return ok;
}

void GroupReceive::processRfc4733(const uint8_t* data, size_t size)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    const uint8_t* payload = RtpUtils::getPayloadPtr(data);
    const size_t payloadSize = RtpUtils::getPayloadSize(data, size);
    const uint32_t ssrc = RtpUtils::getSsrc(data);
    const uint32_t ts = RtpUtils::getTimestamp(data);
    // Each event takes four bytes: a payload of 10 gives two events, and the last two bytes are
    // skipped.
    for (size_t at = 0; at + 4 <= payloadSize; at += 4)
    {
        const uint8_t* e = payload + at;
        _rfc4733NumEvents++;
        // The second byte packs three values: 0x8A reads as end flag 1, reserved 0 and volume 10.
        // Events are counted and logged here, nothing more.
        LOG_I(TAG, "RFC4733: ssrc=%u, ts=%u, eventId:%u ('%c'), endOfEventFlag:%u, reserved:%u, volume:%u, duration=%u\n",
              ssrc, ts, e[0], dtmfCharacter(e[0]), (e[1] >> 7) & 1u, (e[1] >> 6) & 1u, e[1] & 0x3Fu,
              RtpUtils::readU16(e + 2));
    }
}
