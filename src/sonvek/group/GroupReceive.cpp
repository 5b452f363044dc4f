// What a group does with every datagram it receives: a first filter on the receiving thread, then,
// on the engine queue, decryption and the sorting of the packet by group type and content. Audio
// groups separate RTCP, application-handled RTP, blobs and RFC 4733 events from talker audio; the
// talkers themselves live in GroupTalkers.cpp.

#include "Group.h"

#include "Crypto.h"
#include "CryptoTransformer.h"
#include "IGroupEngine.h"
#include "ILogger.h"
#include "InboundRtpProcessor.h"
#include "LibraryLifecycle.h"
#include "PCapper.h"
#include "ReferencedBuffer.h"
#include "RtpPacket.h"
#include "RtpPayloadManager.h"
#include "TaskExecutor.h"
#include "UtilsClock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace
{
    const char* TAG = "Group";

    const uint8_t RANGER_PACKET_CONTENT[] = {'2', '7', '5', 'R', 'R'};

    constexpr uint64_t HEALTH_REPORT_INTERVAL_MS = 30000;

    // Receive contexts the group's transports report with.
    constexpr uintptr_t RX_CTX_RTCP = 1;

    // A blob packet that carries a talker's header extension: its block is the blob header and one
    // pad byte, and its payload the internal blob of operation 1.
    constexpr uint16_t BLOB_EXTENSION_WORDS = 9;
    constexpr uint8_t BLOB_HEADER_VERSION = 1;
    constexpr uint8_t BLOB_TYPE_SONVEK_INTERNAL = 42;
    constexpr size_t ENCAPSULATED_HEADER_SIZE = 10;
    constexpr size_t MIN_ENCAPSULATED_PAYLOAD = 11;
    constexpr size_t MAX_ENCAPSULATED_PAYLOAD = 56;

    constexpr uint8_t RTCP_SOURCE_DESCRIPTION = 202;
    constexpr uint8_t RTCP_SDES_CNAME = 1;

    char dtmfCharacter(uint8_t eventId)
    {
        static const char table[] = "0123456789*#ABCD";
        return eventId < 16 ? table[eventId] : '?';
    }

    // The pool packet holding a converted header extension lives until the packet is done.
    struct PooledPacketHolder
    {
        IPooledPacket* p = nullptr;
        ~PooledPacketHolder()
        {
            if (p != nullptr) p->release();
        }
    };
}

namespace
{
    // Version 2 with a CSRC list, the list and any extension block inside the datagram.
    bool rtpWithCsrcListFits(const uint8_t* p, size_t n)
    {
        if (p == nullptr || n < SONVEK_BASE_RTP_HEADER_SIZE || (p[0] & 0xC0) != 0x80 || (p[0] & 0x0F) == 0)
        {
            return false;
        }
        const size_t afterCsrcs = SONVEK_BASE_RTP_HEADER_SIZE + 4 * static_cast<size_t>(p[0] & 0x0F);
        if (afterCsrcs > n)
        {
            return false;
        }
        if (RtpUtils::getExtensionFlag(p))
        {
            return afterCsrcs + 4 <= n && afterCsrcs + 4 + 4 * static_cast<size_t>(RtpUtils::readU16(p + afterCsrcs + 2)) <= n;
        }
        return true;
    }
}

// ---- the receiving thread ----------------------------------------------------------------------------

bool Group::onPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb)
{
    if (pRb == nullptr)
    {
        return true;
    }

    if (_dropAllIncomingPackets)
    {
        pRb->__release_a_reference();
        return true;
    }

    const ConfigurationObjects::TransportImpairment& imp = _configuration.rxImpairment;
    if (imp.applicationPercentage >= 1 &&
        static_cast<uint32_t>(imp.applicationPercentage) >= Crypto::random32() % 100)
    {
        if (imp.lossPercentage >= 1 && static_cast<uint32_t>(imp.lossPercentage) >= Crypto::random32() % 100)
        {
            if (g_logger) g_logger->w(TAG, "enforced rx loss impairment - dropping packet");
            pRb->__release_a_reference();
            return true;
        }
        if (imp.jitterMs >= 1)
        {
            const uint32_t d = Crypto::random32() % static_cast<uint32_t>(imp.jitterMs);
            if (d != 0)
            {
                if (g_logger) g_logger->w(TAG, "enforced rx jitter impairment - delay for %ums", d);
                std::this_thread::sleep_for(std::chrono::milliseconds(d));
            }
        }
    }

    if (g_forceCrashOnRx)
    {
        if (g_logger) g_logger->f(TAG, "forcing crash on RX");
        abort();
    }

    if (pRb->getSize() == 0 || pRb->getBuffer() == nullptr)
    {
        pRb->__release_a_reference();
        if (g_logger) g_logger->w(TAG, "{%p} no data in inbound packet", static_cast<void*>(this));
        return true;
    }

    if (pRb->getSize() == sizeof(RANGER_PACKET_CONTENT) &&
        memcmp(pRb->getBuffer(), RANGER_PACKET_CONTENT, sizeof(RANGER_PACKET_CONTENT)) == 0)
    {
        pRb->__release_a_reference();
        if (g_logger) g_logger->d(TAG, "{%p} not processing inbound ranger packet", static_cast<void*>(this));
        return true;
    }

    __add_a_reference();
    bool posted = _te->submit("onPacketReceived", [this, ctx, pRb]() {
        runPacketReceived(ctx, pRb);
        pRb->__release_a_reference();
        __release_a_reference();
    });
    if (!posted)
    {
        pRb->__release_a_reference();
        __release_a_reference();
    }
    return true;
}

// ---- the engine queue ------------------------------------------------------------------------------

void Group::runPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb)
{
    // The capture file is opened and closed on this queue, so it is written here too.
    if (_rxCapper != nullptr)
    {
        _rxCapper->writeRecord(pRb->getBuffer(), static_cast<uint32_t>(pRb->getSize()));
    }

    _rxTraffic.packets++;
    _rxTraffic.bytes += pRb->getSize();

    if (!_joined || _leaving || !isActiveLinkConnected())
    {
        if (g_logger) g_logger->d(TAG, "{%p} packet received but we're not processing it", static_cast<void*>(this));
        return;
    }

    processReceivedPacket(ctx, pRb->getBuffer(), pRb->getSize());
}

void Group::processReceivedPacket(uintptr_t ctx, const uint8_t* data, size_t size)
{
    if (data == nullptr || size == 0)
    {
        return;
    }
    const uint64_t now = Utils::getTickMs();

    if (_pDecryptor != nullptr)
    {
        if (_decryptionBuffer.size() < size + 32)
        {
            _decryptionBuffer.resize(size + 33);
        }
        const size_t plain = _pDecryptor->transform(data, size, 0, _decryptionBuffer.data());
        if (plain == 0)
        {
            accountReceiveResult(InboundRtpProcessor::prDecryptionFailed, size);
            return;
        }
        data = _decryptionBuffer.data();
        size = plain;
    }

    switch (_configuration.type)
    {
        case ConfigurationObjects::Group::gtRaw:
            if (!_configuration.disablePacketEvents)
            {
                _pEngine->onGroupRawReceived(_id.c_str(), data, size, nullptr);
            }
            forwardToBridgingTargets(data, size);
            break;

        case ConfigurationObjects::Group::gtPresence:
            if (!_bridgingTargets.empty())
            {
                forwardToBridgingTargets(data, size);
            }
            else if (!processAsBlob(ctx, data, size, nullptr))
            {
                processPresenceDescriptor(data, size);
            }
            break;

        case ConfigurationObjects::Group::gtAudio:
            processAudioPacket(ctx, data, size, now);
            break;

        default:
            if (g_logger) g_logger->f(TAG, "received a packet but don't know what type of group this is");
            break;
    }
}

void Group::processAudioPacket(uintptr_t ctx, const uint8_t* data, size_t size, uint64_t now)
{
    if (!RtpUtils::doesRtpPacketSeemValid(data, size))
    {
        // The voice path cannot take a CSRC list, but an application's RTP handler and a blob read
        // past it; refusing such packets here would lose them all.
        if (ctx != RX_CTX_RTCP && rtpWithCsrcListFits(data, size) &&
            (_configuration.allowLoopback || RtpUtils::getSsrc(data) != _groupRtpState._rtpSsrc) &&
            (processAsHandledRtp(ctx, data, size, nullptr) || processAsBlob(ctx, data, size, nullptr)))
        {
            forwardToBridgingTargets(data, size);
            return;
        }
        accountReceiveResult(InboundRtpProcessor::prNotRtp, size);
        return;
    }

    uint8_t pt = RtpUtils::getPayloadType(data);
    if (pt == 123 && RtpUtils::getSsrc(data) == 0 && RtpUtils::getTimestamp(data) == 0)
    {
        if (g_logger) g_logger->d(TAG, "{%p} discarding proprietary payload type 123", static_cast<void*>(this));
        return;
    }

    if (!_configuration.allowLoopback && RtpUtils::getSsrc(data) == _groupRtpState._rtpSsrc)
    {
        return;
    }

    // A talker's header extension carried in a blob: rebuilt as a header-only packet of that talker.
    PooledPacketHolder converted;
    if (pt == _configuration.blobRtpPayloadType && RtpUtils::getExtensionFlag(data) &&
        RtpUtils::readU16(data + SONVEK_BASE_RTP_HEADER_SIZE) == HDREXT_SONVEK_PROFILE_ID_BLOB &&
        RtpUtils::readU16(data + SONVEK_BASE_RTP_HEADER_SIZE + 2) == BLOB_EXTENSION_WORDS)
    {
        const uint8_t* blobHeader = data + SONVEK_BASE_RTP_HEADER_SIZE + 4;
        const uint8_t* payload = RtpUtils::getPayloadPtr(data);
        const size_t payloadSize = RtpUtils::getPayloadSize(data, size);
        if (blobHeader[0] == BLOB_HEADER_VERSION && blobHeader[2] == BLOB_TYPE_SONVEK_INTERNAL && payloadSize >= 4 &&
            payload[0] == 0x00 && payload[1] == 0x01)
        {
            if (payloadSize < MIN_ENCAPSULATED_PAYLOAD || payloadSize > MAX_ENCAPSULATED_PAYLOAD)
            {
                return;
            }
            converted.p = _pEngine->allocatePooledPacket(IPooledPacket::rtp);
            RtpPacket* rp = dynamic_cast<RtpPacket*>(converted.p);
            if (rp == nullptr)
            {
                return;
            }
            const uint32_t talkerSsrc = RtpUtils::readU32(payload + 4);
            const uint16_t talkerPt = RtpUtils::readU16(payload + 8);
            const size_t extensionSize = payloadSize - ENCAPSULATED_HEADER_SIZE;
            if (!rp->buildSkeleton(extensionSize, payload, 0) ||
                !rp->buildHeader(talkerPt, true, talkerSsrc, 0, 0, payload + ENCAPSULATED_HEADER_SIZE, extensionSize,
                                 HDREXT_SONVEK_PROFILE_ID_STANDARD))
            {
                return;
            }
            data = rp->getBuffer();
            size = rp->getSize();
            pt = RtpUtils::getPayloadType(data);
        }
    }

    if (ctx == RX_CTX_RTCP)
    {
        uint32_t ssrc = 0;
        std::string cname;
        processRtcpPacket(ctx, data, size, nullptr, ssrc, cname);
        forwardToBridgingTargets(data, size);
        return;
    }

    if (processAsHandledRtp(ctx, data, size, nullptr) || processAsBlob(ctx, data, size, nullptr))
    {
        forwardToBridgingTargets(data, size);
        return;
    }

    if (_configuration.ignoreAudioTraffic)
    {
        return;
    }

    if (_configuration.rfc4733RtpPayloadId != 0 && pt == _configuration.rfc4733RtpPayloadId &&
        RtpUtils::getPayloadSize(data, size) >= 4)
    {
        processRfc4733(data, size);
        forwardToBridgingTargets(data, size);
        return;
    }

    uint16_t translated = pt;
    for (const auto& t : _configuration.inboundRtpPayloadTypeTranslations)
    {
        if (t.external == pt)
        {
            translated = t.sonvek;
            break;
        }
    }
    RtpPayloadManager* codecs = _pEngine->getRtpPayloadManager();
    if (codecs == nullptr || !codecs->isSupportedPayloadType(translated))
    {
        accountReceiveResult(InboundRtpProcessor::prUnsupportedDecoder, pt);
        return;
    }

    const int result = handleTalkerPacket(data, size, RtpUtils::getSsrc(data), RtpUtils::getSequenceNumber(data), ctx, now);
    accountReceiveResult(result, 0);
}

void Group::forwardToBridgingTargets(const uint8_t* data, size_t size)
{
    for (Group* target : _bridgingTargets)
    {
        if (target != nullptr &&
            target->_configuration.bridgeTargetOutputDetail.mode != ConfigurationObjects::GroupBridgeTargetOutputDetail::bomNone)
        {
            target->forwardRawBuffer(data, size);
        }
    }
}

// ---- RTCP and RFC 4733 -------------------------------------------------------------------------------

bool Group::processRtcpPacket(uintptr_t, const uint8_t* data, size_t size, const void*, uint32_t& ssrc, std::string& cname)
{
    bool ok = true;
    bool walked = true;
    if (size >= 4)
    {
        ssrc = (size >= 12) ? RtpUtils::readU32(data + 8) : 0;
        size_t at = 0;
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
                    ok = false;
                }
                else if (h[8] == RTCP_SDES_CNAME)
                {
                    cname.assign(reinterpret_cast<const char*>(h + 10), h[9]);
                }
            }
            at += length;
        }
    }
    else
    {
        return true;
    }

    if (!walked)
    {
        if (g_logger) g_logger->d(TAG, "{%p} failed to process rtcp packet", static_cast<void*>(this));
        return false;
    }

    // With no source description the cache keeps the last name seen.
    if (cname.empty() && !_pra_cname.empty())
    {
        cname = _pra_cname;
    }
    _pra_cname = cname;

    RtcpCnameCacheEntry_t& entry = _rtcpCnameCache[ssrc];
    const bool isNew = (entry.ssrc != ssrc || entry.lastSeen == 0);
    entry.ssrc = ssrc;
    entry.lastSeen = Utils::getTickMs();
    const size_t n = std::min(cname.size(), sizeof(entry.rtcpCname) - 1);
    if (isNew || memcmp(entry.rtcpCname, cname.data(), n) != 0 || (n < 16 && entry.rtcpCname[n] != 0))
    {
        memset(entry.rtcpCname, 0, sizeof(entry.rtcpCname));
        memcpy(entry.rtcpCname, cname.data(), n);
        if (g_logger) g_logger->d(TAG, "{%p} rtcp caused cname to change to [%s] for ssrc %u", static_cast<void*>(this),
                                  entry.rtcpCname, ssrc);
        // A description without a name must not wipe the alias the talker already has.
        auto it = _inbounds.find(ssrc);
        if (it != _inbounds.end() && n > 0)
        {
            it->second->setCachedAlias(entry.rtcpCname);
        }
    }
    return ok;
}

void Group::processRfc4733(const uint8_t* data, size_t size)
{
    const uint8_t* payload = RtpUtils::getPayloadPtr(data);
    const size_t payloadSize = RtpUtils::getPayloadSize(data, size);
    const uint32_t ssrc = RtpUtils::getSsrc(data);
    const uint32_t ts = RtpUtils::getTimestamp(data);
    for (size_t at = 0; at + 4 <= payloadSize; at += 4)
    {
        const uint8_t* e = payload + at;
        _pra_rfc4733NumEvents++;
        if (g_logger) g_logger->i(TAG, "RFC4733: ssrc=%u, ts=%u, eventId:%u ('%c'), endOfEventFlag:%u, reserved:%u, volume:%u, duration=%u\n",
                                  ssrc, ts, e[0], dtmfCharacter(e[0]), (e[1] >> 7) & 1u, (e[1] >> 6) & 1u, e[1] & 0x3Fu,
                                  RtpUtils::readU16(e + 2));
    }
}

// ---- health accounting --------------------------------------------------------------------------------

void Group::accountReceiveResult(int processResult)
{
    accountReceiveResult(processResult, 0);
}

void Group::accountReceiveResult(int processResult, size_t detail)
{
    typedef InboundRtpProcessor Irp;
    uint64_t* counter = nullptr;
    char message[128];
    switch (processResult)
    {
        case Irp::prNotRtp:
            counter = &_healthReport.notRtpErrors;
            snprintf(message, sizeof(message), "{%p} not RTP", static_cast<void*>(this));
            break;
        case Irp::prDecryptionFailed:
            counter = &_healthReport.decryptionErrors;
            snprintf(message, sizeof(message), "{%p} failed to decrypt inbound packet of %zu bytes", static_cast<void*>(this), detail);
            break;
        case Irp::prUnsupportedDecoder:
            counter = &_healthReport.unsupportDecoderErrors;
            snprintf(message, sizeof(message), "{%p} cannot locate decoder for payload type %u", static_cast<void*>(this),
                     static_cast<unsigned>(detail));
            break;
        case Irp::prDecodeFailed:
            counter = &_healthReport.decoderFailures;
            snprintf(message, sizeof(message), "{%p} cannot decode payload", static_cast<void*>(this));
            break;
        case Irp::prCannotAllocatePacket:
            counter = &_healthReport.inboundRtpPacketAllocationFailures;
            snprintf(message, sizeof(message), "{%p} cannot allocate RTP packet", static_cast<void*>(this));
            break;
        case Irp::prCannotLoadRtp:
            counter = &_healthReport.inboundRtpPacketLoadFailures;
            snprintf(message, sizeof(message), "{%p} cannot load RTP packet", static_cast<void*>(this));
            break;
        case Irp::prDecoderStartFailed:
            counter = &_healthReport.decoderStartFailures;
            snprintf(message, sizeof(message), "{%p} cannot start decoder", static_cast<void*>(this));
            break;
        case Irp::prLatePacketDiscarded:
            counter = &_healthReport.latePacketsDiscarded;
            snprintf(message, sizeof(message), "{%p} late packet discarded", static_cast<void*>(this));
            break;
        case Irp::prJitterBufferFailedInsertion:
            counter = &_healthReport.jitterBufferInsertionFailures;
            snprintf(message, sizeof(message), "{%p} jitter buffer insertion failure", static_cast<void*>(this));
            break;
        case Irp::prCannotDeserializePresence:
            counter = &_healthReport.presenceDeserializationFailures;
            snprintf(message, sizeof(message), "{%p} failed to deserialize presence data", static_cast<void*>(this));
            break;
        case Irp::prGeneralFailure:
        case Irp::prTransformationFailed:
            counter = &_healthReport.generalErrors;
            snprintf(message, sizeof(message), "{%p} general error", static_cast<void*>(this));
            break;
        case Irp::prCannotAllocateInboundProcessor:
            counter = &_healthReport.inboundRtpProcessorAllocationFailures;
            snprintf(message, sizeof(message), "{%p} cannot allocate RTP processor", static_cast<void*>(this));
            break;
        default:
            return;
    }

    (*counter)++;
    const uint64_t now = Utils::getTickMs();
    if (_lastHealthReportNotification == 0 || now - _lastHealthReportNotification >= HEALTH_REPORT_INTERVAL_MS)
    {
        if (g_logger) g_logger->e(TAG, "%s", message);
        _lastHealthReportNotification = now;
        generateHealthReport();
    }
    _healthReport.lastErrorTs = now;
}
