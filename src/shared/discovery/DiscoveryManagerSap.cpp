// The SAP/SDP half of the discovery manager: this node's group adverts and the reading of others'.

#include "Crypto.h"
#include "DiscoveryManager.h"
#include "IDatagramSocketConnection.h"
#include "Log.h"
#include "ReferencedBuffer.h"
#include "UdpSocketConnection.h"
#include "UtilsText.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
    constexpr const char SAP_MIME_TYPE[] = "application/vnd.quilmar.vzo";    // sent with its NUL
    // The array size counts the terminating NUL, so the type takes 28 bytes and the text begins at
    // byte 8 + 28 = 36 of the datagram. Sender and receiver both derive their offsets from this.
    constexpr size_t SAP_MIME_FIELD_SIZE = sizeof(SAP_MIME_TYPE);
    constexpr size_t SAP_HEADER_SIZE = 8;
    constexpr size_t SAP_PAYLOAD_OFFSET = SAP_HEADER_SIZE + SAP_MIME_FIELD_SIZE;
    // The top three bits hold version 1 and the other flags are clear: IPv4 origin, announcement,
    // not encrypted, not compressed. processSapPacket accepts no other value in this byte.
    constexpr uint8_t SAP_FLAGS_ANNOUNCEMENT_V1 = 0x20;
    constexpr uint16_t SAP_HASH_INSTEAD_OF_ZERO = 1;
    constexpr size_t SAP_GROUP_LINE_BUFFER = 128;
    constexpr size_t SAP_DIGEST_HEX_LENGTH = 64;

    constexpr const char* SDP_GROUP = "a=sonvekgroup:";
    constexpr const char* SDP_TIME = "t=";
    constexpr const char* SDP_TIME_LINE = "t=0 0";
    constexpr const char* SDP_NODE = "a=sonveknode:";
    constexpr const char* SDP_TOOL = "a=tool:";
    constexpr const char* SDP_DIGEST = "a=sonvekdigest:";
    // Written whole after each line, but used as a set of characters when reading, so lines ended
    // by a lone CR or LF are split as well.
    constexpr const char* SDP_NEWLINE_SEPS = "\r\n";

    // A string shorter than the prefix compares as different, so no length check is needed before
    // the call.
    bool startsWith(const std::string& s, const char* prefix)
    {
        return s.compare(0, strlen(prefix), prefix) == 0;
    }

    std::string upperCased(std::string s)
    {
        // The lambda takes an unsigned char because toupper is undefined for negative values,
        // which bytes above 0x7F would give where char is signed.
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
        return s;
    }

    // A decimal number that stops at the first non-digit; text without leading digits reads as 0.
    int leadingNumber(const std::string& s)
    {
        long v = 0;
        size_t i = 0;
        bool negative = false;
        if (i < s.size() && (s[i] == '-' || s[i] == '+'))
        {
            negative = (s[i] == '-');
            ++i;
        }
        for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) != 0; ++i)
        {
            // Stopping at a non-digit lets the type token "1," of a group line read as 1.
            v = v * 10 + (s[i] - '0');
            if (v > 0x7FFFFFFF)
                v = 0x7FFFFFFF;
        }
        return static_cast<int>(negative ? -v : v);
    }

    // The digester ready for the lines, or closed when it cannot be set up.
    bool openSaltedDigester(Crypto::Digester& dg, const std::string& salt)
    {
        // The salt goes in before any line, so a digest matches only when both ends use the same
        // salt and the same lines in the same order.
        if (!dg.open() || !dg.add(salt.data(), salt.size()))
        {
            dg.close();
            LOG_E(DiscoveryManager::TAG, "could not setup digester for sap/sdp advert");
            return false;
        }
        return true;
    }
}

// Draws a delay from half the interval up to just under the whole of it, so that nodes with the
// same interval do not keep sending at the same moment.
uint64_t DiscoveryManager::randomizedAdvertisingInterval(uint64_t intervalMs)
{
    // Half an interval of 1 ms is 0, which would leave nothing to draw from and divide by zero.
    const uint64_t h = std::max<uint64_t>(1, intervalMs / 2);
    // For 30000 ms, h is 15000 and the remainder is 0 to 14999, giving 15000 to 29999 ms. An
    // interval of 1 gives h = 1 and a delay of 1.
    const uint64_t rc = h + (static_cast<uint64_t>(_random()) % h);
    LOG_D(TAG, "randomizedAdvertisingInterval %llu results in %llu", static_cast<unsigned long long>(intervalMs),
          static_cast<unsigned long long>(rc));
    return rc;
}

// Only registers the group and sets its first due times; collectDueAdverts later turns it into
// adverts. A null id is stored as the empty id, and the other methods look it up in the same way.
void DiscoveryManager::advertiseGroup(const char* pszId, int type, const char* pszRxAddr, int rxPort,
                                      const char* pszTxAddr, int txPort)
{
    const std::string id = (pszId != nullptr) ? pszId : "";
    LOG_D(TAG, "{%p} advertiseGroup %s", static_cast<void*>(this), id.c_str());
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    // The first registration wins: a second call with the same id changes neither endpoints nor
    // timers. To change a group, unadvertise it first.
    if (_advertisedGroups.count(id) != 0)
        return;

    LOG_D(TAG, "{%p} advertiseGroup adding %s", static_cast<void*>(this), id.c_str());
    // The map holds a plain pointer to this tracker and owns it from the last line of this method
    // until unadvertiseGroup deletes it.
    GroupAdvertisingTracker* t = new GroupAdvertisingTracker();
    t->_type = type;
    t->_mcRxAddr = (pszRxAddr != nullptr) ? pszRxAddr : "";
    t->_mcRxPort = rxPort;
    t->_mcTxAddr = (pszTxAddr != nullptr) ? pszTxAddr : "";
    t->_mcTxPort = txPort;

    const uint64_t now = _clock();
    const ConfigurationObjects::DiscoveryConfiguration& c = _configuration;
    // The interval is set only when the protocol is on, advertising is on and the configured value
    // is positive. collectDueAdverts takes an interval of 0 to mean that the group is not
    // announced on that protocol.
    if (c.ssdp.enabled && c.ssdp.advertising.enabled && c.ssdp.advertising.intervalMs > 0)
    {
        t->_ssdpIntervalMs = static_cast<uint64_t>(c.ssdp.advertising.intervalMs);
        t->_nextSsdpAnnouncementTs = now + randomizedAdvertisingInterval(t->_ssdpIntervalMs);
    }
    if (c.sap.enabled && c.sap.advertising.enabled && c.sap.advertising.intervalMs > 0)
    {
        t->_sapIntervalMs = static_cast<uint64_t>(c.sap.advertising.intervalMs);
        // The first advert is not sent at once: with an interval of 30000 ms it falls due 15000 to
        // 29999 ms from now.
        t->_nextSapAnnouncementTs = now + randomizedAdvertisingInterval(t->_sapIntervalMs);
    }
    _advertisedGroups[id] = t;
}

// Sends nothing to other nodes; their adverts simply stop coming. A SAP deletion message would be
// of no use to this receiver, since processSapPacket refuses one for its 'messageType' bit. An
// unknown id is ignored.
void DiscoveryManager::unadvertiseGroup(const char* pszId)
{
    const std::string id = (pszId != nullptr) ? pszId : "";
    LOG_D(TAG, "{%p} unadvertiseGroup %s", static_cast<void*>(this), id.c_str());
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    auto it = _advertisedGroups.find(id);
    if (it != _advertisedGroups.end())
    {
        LOG_D(TAG, "{%p} unadvertiseGroup removed %s", static_cast<void*>(this), id.c_str());
        // Erasing the entry would free only the pointer, so the tracker has to be deleted first,
        // while the iterator is still valid.
        delete it->second;
        _advertisedGroups.erase(it);
    }
}

// True for any registered group, even one whose SAP and SSDP intervals are both 0 and which
// therefore falls due on neither.
bool DiscoveryManager::isAdvertising(const char* pszId)
{
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    return _advertisedGroups.count((pszId != nullptr) ? pszId : "") != 0;
}

// Returns 0 both for a group that is not registered and for one without SAP advertising; a caller
// that must tell them apart can ask isAdvertising.
uint64_t DiscoveryManager::nextSapAnnouncement(const char* pszId)
{
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    auto it = _advertisedGroups.find((pszId != nullptr) ? pszId : "");
    return (it == _advertisedGroups.end() || it->second->_sapIntervalMs == 0) ? 0
                                                                              : it->second->_nextSapAnnouncementTs;
}

// Writes id, type and one address and port when both directions agree, or two pairs when they
// differ. The longer form puts a comma after the type, as in "1,", which parseGroupLine tolerates
// because leadingNumber stops there. The token order must stay in step with the switch in that
// method.
std::string DiscoveryManager::sapGroupLine(const std::string& id, const GroupAdvertisingTracker& t) const
{
    char line[SAP_GROUP_LINE_BUFFER];
    if (t._mcRxAddr == t._mcTxAddr && t._mcRxPort == t._mcTxPort)
        snprintf(line, sizeof(line), "%s%s %d %s %d", SDP_GROUP, id.c_str(), t._type, t._mcRxAddr.c_str(),
                 t._mcRxPort);
    else
        snprintf(line, sizeof(line), "%s%s %d, %s %d %s %d", SDP_GROUP, id.c_str(), t._type, t._mcRxAddr.c_str(),
                 t._mcRxPort, t._mcTxAddr.c_str(), t._mcTxPort);
    return line;
}

// Walks _advertisedGroups without locking, so the caller must hold the lock from lockTrackers.
// Each due group gives one line and is rescheduled in the same pass, so the next call does not
// collect it again.
void DiscoveryManager::collectDueAdverts(uint64_t now, std::vector<std::string>& groupLines)
{
    for (auto& entry : _advertisedGroups)
    {
        GroupAdvertisingTracker& t = *entry.second;
        if (t._sapIntervalMs != 0 && now >= t._nextSapAnnouncementTs)
        {
            t._lastTxSap = now;
            // Counted from now rather than from the missed due time, so a late call causes one
            // advert and not a burst to catch up.
            t._nextSapAnnouncementTs = now + randomizedAdvertisingInterval(t._sapIntervalMs);
            groupLines.push_back(sapGroupLine(entry.first, t));
        }
        if (t._ssdpIntervalMs != 0 && now >= t._nextSsdpAnnouncementTs)
        {
            t._lastTxSsdp = now;
            t._nextSsdpAnnouncementTs = now + randomizedAdvertisingInterval(t._ssdpIntervalMs);
            LOG_D(TAG, "advertising group %s on ssdp", entry.first.c_str());
        }
    }
}

// Lays out the group lines, then time, node, tool and digest, behind the SAP header and payload
// type. An empty list is allowed and gives the trailing part alone, which sendSapAdverts uses to
// measure it.
std::vector<uint8_t> DiscoveryManager::buildSapPacket(const std::vector<std::string>& groupLines)
{
    std::vector<std::string> lines = groupLines;
    lines.push_back(SDP_TIME_LINE);
    // Without a node line processSapPacket drops the whole advert, groups included.
    if (!_advertisedNodeId.empty())
        lines.push_back(std::string(SDP_NODE) + _advertisedNodeId);
    if (!_advertisedTool.empty())
        lines.push_back(std::string(SDP_TOOL) + _advertisedTool);

    Crypto::Digester dg;
    const bool digesting = openSaltedDigester(dg, _configuration.sap.digestSalt);
    std::string text;
    for (const std::string& l : lines)
    {
        text += l;
        text += SDP_NEWLINE_SEPS;
        // The line end is left out, since the receiver strips it before digesting. Adding it on
        // one side only would make every digest fail.
        if (digesting)
            dg.add(l.data(), l.size());
    }
    if (digesting)
    {
        // The digest line is appended after the digest is closed and so is not part of it;
        // processSapPacket leaves it out in the same way.
        if (dg.finalize())
        {
            text += SDP_DIGEST;
            text += dg.getDigestHexString();
            text += SDP_NEWLINE_SEPS;
        }
        else
        {
            LOG_E(TAG, "could not setup digester for sap/sdp advert");
        }
    }

    // No NUL follows the text: 100 bytes of text make a packet of exactly 136 bytes.
    std::vector<uint8_t> packet(SAP_PAYLOAD_OFFSET + text.size());
    // A hash of 0 is refused by every receiver, this one's own included: a text whose CRC is 0 (one
    // in 65,536) would never be seen. Its hash only has to differ from 0 and stay the same for the
    // same text.
    uint16_t hash = Utils::crc16(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (hash == 0)
        hash = SAP_HASH_INSTEAD_OF_ZERO;
    in_addr origin{};
    if (inet_pton(AF_INET, _configuration.sap.address.address.c_str(), &origin) != 1)
        origin.s_addr = 0;
    packet[0] = SAP_FLAGS_ANNOUNCEMENT_V1;
    packet[1] = 0;
    // High byte first, so a hash of 0x1234 is sent as 0x12, 0x34.
    packet[2] = static_cast<uint8_t>(hash >> 8);
    packet[3] = static_cast<uint8_t>(hash & 0xFF);
    memcpy(&packet[4], &origin.s_addr, 4);     // already in network order
    memcpy(&packet[SAP_HEADER_SIZE], SAP_MIME_TYPE, SAP_MIME_FIELD_SIZE);
    memcpy(&packet[SAP_PAYLOAD_OFFSET], text.data(), text.size());
    return packet;
}

void DiscoveryManager::sendSapAdverts(const std::vector<std::string>& groupLines)
{
    // Groups that do not fit one datagram go out in further complete adverts, each with its own
    // trailing lines and digest, so every receiver can check each datagram on its own.
    const size_t limit = IDatagramSocketConnection::SONVEK_MAX_DATAGRAM_SIZE;
    // Header, payload type, trailing lines and digest are the same size in each advert, so one
    // measurement serves for all batches.
    const size_t trailer = buildSapPacket({}).size();
    std::vector<std::vector<std::string>> batches;
    size_t batchSize = trailer;
    for (const std::string& l : groupLines)
    {
        const size_t lineSize = l.size() + strlen(SDP_NEWLINE_SEPS);
        // With a limit of 1000, a trailer of 200 and lines of 300 bytes, two lines reach 800 and
        // the third would make 1100, so it opens a new batch. An empty groupLines opens none and
        // nothing is sent.
        if (batches.empty() || batchSize + lineSize > limit)
        {
            batches.emplace_back();
            batchSize = trailer;
        }
        batches.back().push_back(l);
        batchSize += lineSize;
    }

    for (const auto& batch : batches)
    {
        std::vector<uint8_t> packet = buildSapPacket(batch);
        IPooledPacket* p = (_pPooledPacketAllocator != nullptr)
                               ? _pPooledPacketAllocator->allocatePooledPacket(IPooledPacket::blob)
                               : nullptr;
        if (p == nullptr)
        {
            LOG_E(TAG, "could not allocate a packet for sap/sdp advert");
            // Only this batch is lost and the others are still tried. Groups taken by
            // collectDueAdverts already have a new due time, so they wait for that.
            continue;
        }
        p->assignBuffer(packet.data(), packet.size());
        // The packet is either queued or released, so p must not be used after this point.
        if (_pSapSocketConnection != nullptr)
            _pSapSocketConnection->enqueue(p);
        else
            p->release();
        if (LOG_ENABLED(ILogger::debug))
        {
            // Read from the local packet, because p has been handed on by now.
            std::string text(reinterpret_cast<const char*>(packet.data()) + SAP_PAYLOAD_OFFSET,
                             packet.size() - SAP_PAYLOAD_OFFSET);
            LOG_D(TAG, "sending sap/sdp advert \n%s", text.c_str());
        }
    }
}

// Fills info from the space-separated tokens after the prefix. Missing tokens leave their fields
// as they were, and surplus ones are reported while the first six still count.
void DiscoveryManager::parseGroupLine(const std::string& line, const char* rest, AdvertisedGroupInfo& info)
{
    size_t index = 0;
    const char* p = rest;
    while (*p != '\0')
    {
        const char* end = strchr(p, ' ');
        const size_t n = (end != nullptr) ? static_cast<size_t>(end - p) : strlen(p);
        // Two spaces in a row give an empty token, which ends the reading; what follows them is
        // ignored.
        if (n == 0)
            break;
        const std::string token(p, n);
        switch (index)
        {
            // Ids are keyed in upper case, so "ab1" and "AB1" from two nodes are one group.
            case 0: info._id = upperCased(token); break;
            case 1: info._type = leadingNumber(token); break;
            case 2: info._mcRxAddr = token; break;
            case 3: info._mcRxPort = leadingNumber(token); break;
            case 4: info._mcTxAddr = token; break;
            case 5: info._mcTxPort = leadingNumber(token); break;
            default:
                refuse(DiscoveryRefusals::rkSapText, "{%p} sap group advert extended beyond understood tokens [%s]",
                       static_cast<void*>(this), line.c_str());
                break;
        }
        ++index;
        if (end == nullptr)
            break;
        p = end + 1;
    }
    // The short form names one endpoint, which then serves both directions. A transmit address
    // without a usable port is replaced as well, so the two are not mixed from different pairs.
    if (info._mcTxAddr.empty() || info._mcTxPort == 0)
    {
        info._mcTxAddr = info._mcRxAddr;
        info._mcTxPort = info._mcRxPort;
    }
}

// Returns false only for a datagram whose header or payload type does not fit; once the text is
// being read the result is true, even if the advert is dropped. Nothing is stored until all lines
// are read and the digest, when one is computed, has matched.
bool DiscoveryManager::processSapPacket(ReferencedBuffer* pRb)
{
    // A null packet or buffer gives a length of 0 and is refused by the size check below, before b
    // is read.
    const uint8_t* b = (pRb != nullptr) ? pRb->getBuffer() : nullptr;
    const size_t len = (b != nullptr) ? pRb->getSize() : 0;
    void* self = static_cast<void*>(this);

    if (len < SAP_HEADER_SIZE)
    {
        refuse(DiscoveryRefusals::rkSapHeader, "{%p} inbound sap packet is too small", self);
        return false;
    }
    const uint8_t flags = b[0];
    const char* headerFault = nullptr;
    // The tests form one chain, so only the first fault is reported. The version sits in the top
    // three bits: 0x20 >> 5 is 1.
    if ((flags >> 5) != 1)
        headerFault = "invalid or unsupported version";
    else if ((flags & 0x10) != 0)
        headerFault = "invalid or unsupported address type";
    else if ((flags & 0x08) != 0)
        headerFault = "invalid or unsupported 'reserved' field";
    else if ((flags & 0x04) != 0)
        headerFault = "invalid or unsupported 'messageType' field";
    else if ((flags & 0x02) != 0)
        headerFault = "invalid or unsupported 'encrypted' field";
    else if ((flags & 0x01) != 0)
        headerFault = "invalid or unsupported 'compressed' field";
    else if (b[1] != 0)
        headerFault = "invalid or unsupported 'auth_len' field";
    else if (b[2] == 0 && b[3] == 0)
        headerFault = "invalid or unsupported 'hash' field";
    if (headerFault != nullptr)
    {
        refuse(DiscoveryRefusals::rkSapHeader, "{%p} inbound sap packet has an %s", self, headerFault);
        return false;
    }
    // At least one byte of text is required, so 36 bytes are still too few. This also keeps the
    // type comparison below within the datagram.
    if (len <= SAP_PAYLOAD_OFFSET)
    {
        refuse(DiscoveryRefusals::rkSapHeader, "{%p} inbound sap packet failed size check #1", self);
        return false;
    }
    // The comparison includes the NUL, so a longer type that merely begins with ours does not
    // pass.
    if (memcmp(b + SAP_HEADER_SIZE, SAP_MIME_TYPE, SAP_MIME_FIELD_SIZE) != 0)
    {
        refuse(DiscoveryRefusals::rkSapHeader,
               "{%p} inbound sap packet has an invalid or unsupported payload mime type", self);
        return false;
    }

    // Up to the first NUL, as a zero-terminated copy would read it.
    const char* textStart = reinterpret_cast<const char*>(b + SAP_PAYLOAD_OFFSET);
    const std::string text(textStart, strnlen(textStart, len - SAP_PAYLOAD_OFFSET));

    Crypto::Digester dg;
    const bool digesting = openSaltedDigester(dg, _configuration.sap.digestSalt);

    std::string nodeId;
    std::string receivedDigest;
    std::vector<AdvertisedGroupInfo> records;
    size_t pos = 0;
    while (pos < text.size())
    {
        // Skips a whole run of CR and LF, so the pair after each line counts as one break and
        // empty lines are neither digested nor reported.
        pos = text.find_first_not_of(SDP_NEWLINE_SEPS, pos);
        if (pos == std::string::npos)
            break;
        size_t end = text.find_first_of(SDP_NEWLINE_SEPS, pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end;

        // Must come before the lines are sorted out below: time and tool lines are skipped there,
        // yet the sender digested them. The line goes in as received, before any change to upper
        // case.
        if (digesting && !startsWith(line, SDP_DIGEST))
            dg.add(line.data(), line.size());

        // The content is not used, but the line has to be recognised here or it would be reported
        // as not understood.
        if (startsWith(line, SDP_TIME))
            continue;
        if (startsWith(line, SDP_TOOL))
            continue;
        if (startsWith(line, SDP_NODE))
            nodeId = upperCased(line.substr(strlen(SDP_NODE)));
        else if (startsWith(line, SDP_DIGEST))
            receivedDigest = line.substr(strlen(SDP_DIGEST));
        else if (startsWith(line, SDP_GROUP))
        {
            records.emplace_back();
            parseGroupLine(line, line.c_str() + strlen(SDP_GROUP), records.back());
        }
        else
            refuse(DiscoveryRefusals::rkSapText, "{%p} cannot understand sap/sdp [%s]", self, line.c_str());
    }

    if (nodeId.empty())
        return true;

    if (digesting)
    {
        const bool computed = dg.finalize();
        // The received digest is compared as it came, case included, and finalize has to succeed
        // before the computed one is asked for.
        if (!computed || receivedDigest.size() != SAP_DIGEST_HEX_LENGTH || receivedDigest != dg.getDigestHexString())
        {
            refuse(DiscoveryRefusals::rkSapDigest, "{%p} digest does not check out", self);
            return true;
        }
    }

    if (records.empty())
        return true;

    std::string senderText = "an unknown sender";
    uint32_t sender = 0;
    // Unlike in processCistechPacket, an undetermined sender does not stop the advert, hence the
    // preset text and 0.
    senderIpv4(pRb, senderText, &sender);
    const size_t maxGroups = bound(&ConfigurationObjects::DiscoveryLimits::maxGroups);
    const size_t maxPerSender = bound(&ConfigurationObjects::DiscoveryLimits::maxGroupsPerSender);

    const uint64_t now = _clock();
    // Taken only after parsing and digesting, then held through the loop, listener calls included.
    // The mutex is recursive, so a listener may call back on this thread, but one that waits for
    // another thread needing this lock would hang.
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    for (const AdvertisedGroupInfo& r : records)
    {
        // Groups are found by id alone, whoever sent them, so the latest advert sets the
        // endpoints.
        auto found = _groups.find(r._id);
        const bool isNew = (found == _groups.end());
        if (isNew)
        {
            // A group already known costs nothing more; a new one must fit both bounds.
            size_t& fromSender = _groupsPerSender[sender];
            if (fromSender >= maxPerSender || _groups.size() >= maxGroups)
            {
                // Decided before the erase below, which would leave fromSender referring to a
                // removed entry. When both bounds are reached, the one for the sender is reported.
                const bool total = (fromSender < maxPerSender);
                // The lookup by index created this entry with 0; left in place, each refused
                // sender would add one to the map.
                if (fromSender == 0)
                    _groupsPerSender.erase(sender);
                refuse(total ? DiscoveryRefusals::rkGroups : DiscoveryRefusals::rkGroupsPerSender,
                       "{%p} group '%s' advertised by %s dropped: %zu groups %s (limits.%s)", self, r._id.c_str(),
                       senderText.c_str(), total ? maxGroups : maxPerSender,
                       total ? "are known already" : "of this sender are known already",
                       total ? "maxGroups" : "maxGroupsPerSender");
                continue;
            }
            // Raised once for each group added and lowered once in forgetGroup; the two must stay
            // paired.
            ++fromSender;
            found = _groups.emplace(r._id, new GroupAssetTracker()).first;
            found->second->_dg.id = r._id;
            // Stays with the node that first named the group, even when others advertise it later,
            // because that node's count was raised and must be the one lowered.
            found->second->_sender = sender;
        }
        GroupAssetTracker* t = found->second;
        t->_dg.type = r._type;
        t->_dg.rx.address = r._mcRxAddr;
        t->_dg.rx.port = r._mcRxPort;
        t->_dg.tx.address = r._mcTxAddr;
        t->_dg.tx.port = r._mcTxPort;
        // Serialized after all fields are set, since the listener is given this text.
        t->_json = t->_dg.serialize();
        // A negative timeout counts as 0. Cast directly, -1 would become a huge unsigned number.
        t->_staleAt = now + static_cast<uint64_t>(std::max<int32_t>(0, _configuration.sap.ageTimeoutMs));

        if (isNew)
        {
            LOG_D(TAG, "{%p} discovered group [%s]", self, r._id.c_str());
            if (_pDiscoveryListener != nullptr)
                _pDiscoveryListener->onGroupDiscovered(r._id.c_str(), t->_json.c_str());
        }
        else
        {
            LOG_D(TAG, "{%p} rediscovered group [%s]", self, r._id.c_str());
            if (_pDiscoveryListener != nullptr)
                _pDiscoveryListener->onGroupRediscovered(r._id.c_str(), t->_json.c_str());
        }

        if (!_configuration.sap.advertising.alwaysAdvertise)
        {
            auto own = _advertisedGroups.find(r._id);
            // Another node has just announced a group we advertise too, so our own advert is put
            // off by a fresh interval: with 30000 ms, to 15000 to 29999 ms from now. While such
            // adverts keep arriving in time, ours stays silent.
            if (own != _advertisedGroups.end() && own->second->_sapIntervalMs != 0)
            {
                LOG_D(TAG, "{%p} advertised group %s is advertised by another - optimizing our own advertisement",
                      self, r._id.c_str());
                own->second->_lastRxSap = now;
                own->second->_nextSapAnnouncementTs = now + randomizedAdvertisingInterval(own->second->_sapIntervalMs);
            }
        }
    }
    return true;
}

// The iterator must point to an entry and is invalid afterwards, so a caller walking _groups has
// to step on first. No lock is taken here; the caller must hold it.
void DiscoveryManager::forgetGroup(GroupAssetTrackerMap_t::iterator it)
{
    auto fromSender = _groupsPerSender.find(it->second->_sender);
    // Removing a sender at zero keeps the map to senders that still have a group: a count of 1
    // drops to 0 and the entry goes, 2 drops to 1 and it stays.
    if (fromSender != _groupsPerSender.end() && --fromSender->second == 0)
        _groupsPerSender.erase(fromSender);
    delete it->second;
    _groups.erase(it);
}
