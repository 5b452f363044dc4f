#pragma once

#include "ConfigurationObjects.h"
#include "IPooledPacket.h"
#include "PooledPacketHolder.h"
#include "SsrcRatePolicer.h"

#include <cstddef>
#include <cstdint>
#include <string>

class GroupBridging;
class GroupContext;
class GroupEncryption;
class GroupLinks;
class GroupPacketCapture;
class GroupPayloads;
class GroupPresence;
class GroupReports;
class GroupTalkers;
class GroupTransmit;
class ReferencedBuffer;
struct sockaddr_storage;

// Runs on: engineMainQ; the first filter runs on the receiving transport's thread, which posts each
// datagram there (those read in one wake-up of a shared read loop as one task). What a group does with every datagram it receives: capture, counters, decryption and
// the sorting of the packet by group type and content. Audio groups separate RTCP, application-handled
// RTP, blobs and RFC 4733 events from talker audio, which goes to the talkers.
class GroupReceive
{
public:
    GroupReceive(GroupContext& ctx, GroupLinks& links, GroupPacketCapture& capture, GroupEncryption& encryption,
                 GroupPayloads& payloads, GroupPresence& presence, GroupTalkers& talkers, GroupTransmit& transmit,
                 GroupBridging& bridging, GroupReports& reports);

    GroupReceive(const GroupReceive&) = delete;
    GroupReceive& operator=(const GroupReceive&) = delete;

    void resetForJoin();

    // The transport's thread: takes over the buffer's reference, drops what must not go further and
    // posts the rest to the queue.
    void onPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb);
    // The queue's step after the link check: decryption and dispatch by group type. The caller keeps
    // the bytes; from, when known, is the datagram's sender, named in presence's warnings.
    void processReceivedPacket(uintptr_t ctx, const uint8_t* data, size_t size, const sockaddr_storage* from = nullptr);
    bool processRtcpPacket(const uint8_t* data, size_t size, uint32_t& ssrc, std::string& cname);
    void processRfc4733(const uint8_t* data, size_t size);

    const ConfigurationObjects::TrafficCounter& getRxTraffic() const { return _rxTraffic; }
    // Packets of sources over their rate, dropped on the receiving thread.
    uint64_t getRatePolicedDrops() const { return _policer.drops(); }

private:
    void runPacketReceived(uintptr_t ctx, const ReferencedBuffer* pRb);
    void processAudioPacket(uintptr_t ctx, const uint8_t* data, size_t size, uint64_t now);
    // A talker's header extension carried in a blob, rebuilt in *holder as a header-only packet of
    // that talker; false when the packet is such a blob but not a usable one.
    bool unwrapBlobCarriedExtension(const uint8_t*& data, size_t& size, uint8_t& pt, PooledPtr<IPooledPacket>* holder);
    bool takenByApplication(uintptr_t ctx, const uint8_t* data, size_t size);

    GroupContext& _ctx;
    GroupLinks& _links;                     // borrowed: parts of the same group
    GroupPacketCapture& _capture;
    GroupEncryption& _encryption;
    GroupPayloads& _payloads;
    GroupPresence& _presence;
    GroupTalkers& _talkers;
    GroupTransmit& _transmit;
    GroupBridging& _bridging;
    GroupReports& _reports;

    const bool _dropAllIncomingPackets;     // a test setting of the environment
    SsrcRatePolicer _policer;               // the receiving threads' own
    ConfigurationObjects::TrafficCounter _rxTraffic;
    int _rfc4733NumEvents = 0;
};
