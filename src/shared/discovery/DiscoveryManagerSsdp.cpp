// The SSDP half of the discovery manager: NOTIFY announcements of discovery-core devices, each tracked
// as a service and handed to the gateway interrogation when it is new or its configuration changed.

#include "DiscoveryManager.h"
#include "HttpHeadParser.h"
#include "Log.h"
#include "ReferencedBuffer.h"
#include "UrlParser.h"
#include "UtilsText.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
    constexpr const char* SSDP_FIRST_LINE_NOTIFY = "NOTIFY * ";
    constexpr const char* SSDP_HEADER_X_CORVANE_ID = "X-CORVANE-ID";
    constexpr const char* SSDP_HEADER_X_CORVANE_CV = "X-CORVANE-CV";
    constexpr const char* SSDP_HEADER_LOCATION = "LOCATION";
    constexpr const char* SSDP_HEADER_CACHE_CONTROL = "CACHE-CONTROL";
    constexpr const char* SSDP_MAX_AGE_TAG = "max-age";
    constexpr const char* SSDP_SERVICE_NAME = "SSDP Device";
    constexpr size_t SSDP_MAX_HEADERS = 64;
    constexpr size_t SSDP_MAX_TAG_VALUE = 255;
    constexpr long SSDP_DEFAULT_VALID_AGE_SECS = 900;

    // Header names point into the datagram's text without a terminating zero, so the lengths are
    // compared first. The parser gives a null name for a continuation line, which matches nothing.
    bool ssdpNameIs(const phr_header& h, const char* name)
    {
        return h.name != nullptr && h.name_len == strlen(name) && strncasecmp(h.name, name, h.name_len) == 0;
    }

    // Decimal digits up to the first other character, saturated; text without leading digits is 0.
    long ssdpLeadingNumber(const std::string& s)
    {
        size_t i = 0;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        bool negative = false;
        if (i < s.size() && (s[i] == '-' || s[i] == '+'))
            negative = (s[i++] == '-');
        long v = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
        {
            v = v * 10 + (s[i] - '0');
            // The cap is the largest uint32_t, the type the version is later cast to. Where long
            // has 64 bits, 99999999999 becomes 4294967295 and does not wrap to a small version,
            // however many digits follow.
            if (v > 0xFFFFFFFFL)
                v = 0xFFFFFFFFL;
        }
        return negative ? -v : v;
    }
}

// Gives the host part of a URL, or an empty string when it cannot be parsed. The parser writes
// into its input and returns pointers into it, hence the writable copy and the string built before
// that copy goes.
std::string DiscoveryManager::locationHost(const std::string& location)
{
    std::vector<char> copy(location.begin(), location.end());
    copy.push_back(0);
    yuarel url{};
    if (yuarel_parse(&url, copy.data()) != 0 || url.host == nullptr)
        return std::string();
    return url.host;
}

// Reads the sender's address from the buffer's attachment. It returns false for a missing or short
// attachment and for anything but IPv4, leaving text and addr untouched. addr may be null;
// otherwise it is set in host byte order.
bool DiscoveryManager::senderIpv4(const ReferencedBuffer* pRb, std::string& text, uint32_t* addr)
{
    if (pRb->getAttachmentSize() < 17 || pRb->getAttachmentBuffer() == nullptr)
        return false;
    sockaddr_storage ss{};
    // Copied into a zeroed structure, so the bytes need no particular alignment and a shorter
    // address leaves the rest zero.
    memcpy(&ss, pRb->getAttachmentBuffer(), std::min(sizeof(ss), pRb->getAttachmentSize()));
    if (ss.ss_family != AF_INET)
        return false;
    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    char buf[INET_ADDRSTRLEN] = {0};
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf)) == nullptr)
        return false;
    text = buf;
    if (addr != nullptr)
        *addr = ntohl(sin->sin_addr.s_addr);
    return true;
}

// Takes an announcement from raw datagram to tracked device: check the first line, read the
// headers, compare the location with the sender, then record the device and ask for a fetch. It
// returns true on every path, also for packets that it ignores or refuses.
bool DiscoveryManager::processSsdpPacket(ReferencedBuffer* pRb)
{
    const char* data = reinterpret_cast<const char*>(pRb->getBuffer());
    const size_t size = pRb->getSize();
    const size_t firstLen = strlen(SSDP_FIRST_LINE_NOTIFY);
    // The size is tested before the comparison because the datagram is not zero-terminated.
    if (data == nullptr || size < firstLen || strncasecmp(data, SSDP_FIRST_LINE_NOTIFY, firstLen) != 0)
        return true;

    const char* crlf = nullptr;
    for (size_t i = 0; i + 1 < size; ++i)
    {
        if (data[i] == '\r' && data[i + 1] == '\n')
        {
            crlf = data + i;
            break;
        }
    }
    if (crlf == nullptr)
        return true;

    // The header parser wants its block ended by an empty line; a datagram need not carry one.
    const char* fields = crlf + 2;
    // The parsed headers point into this string, so it has to live as long as they are read. If
    // the datagram already had its empty line, parsing stops there and the added one is not
    // reached.
    std::string block(fields, data + size - fields);
    block.append("\r\n\r\n");
    phr_header headers[SSDP_MAX_HEADERS];
    size_t numHeaders = SSDP_MAX_HEADERS;
    // A malformed block, or one with more headers than the array holds, counts as having none. The
    // id is then empty and the packet is ignored below.
    if (phr_parse_headers(block.data(), block.size(), headers, &numHeaders, 0) < 0)
        numHeaders = 0;

    std::string deviceId;
    std::string location;
    long version = 0;
    long maxAge = -1;
    // When a header is repeated, the last one wins. A later CACHE-CONTROL without max-age leaves
    // the earlier age in place.
    for (size_t i = 0; i < numHeaders; ++i)
    {
        const phr_header& h = headers[i];
        const std::string value(h.value != nullptr ? h.value : "", h.value_len);
        if (ssdpNameIs(h, SSDP_HEADER_X_CORVANE_ID))
        {
            deviceId = value;
        }
        else if (ssdpNameIs(h, SSDP_HEADER_X_CORVANE_CV))
        {
            version = ssdpLeadingNumber(value);
        }
        else if (ssdpNameIs(h, SSDP_HEADER_LOCATION))
        {
            location = value;
        }
        else if (ssdpNameIs(h, SSDP_HEADER_CACHE_CONTROL))
        {
            char tagValue[SSDP_MAX_TAG_VALUE + 1] = {0};
            bool found = false;
            const size_t n =
                Utils::extractTaggedHeaderValue(value.c_str(), SSDP_MAX_AGE_TAG, tagValue, SSDP_MAX_TAG_VALUE, &found);
            if (found && n > 0)
                maxAge = ssdpLeadingNumber(std::string(tagValue, n));
        }
    }

    // A version that is missing, negative or not a number has come out as 0 or less by now, so one
    // test covers them all.
    if (version <= 0 || deviceId.empty() || location.empty())
        return true;

    // The fetch carries this node's client certificate, so only the announcing host itself may say where
    // its configuration lives: any other host on the segment could otherwise steer the fetch.
    std::string sender;
    uint32_t senderAddr = 0;
    if (!senderIpv4(pRb, sender, &senderAddr))
    {
        refuse(DiscoveryRefusals::rkSsdpSender,
               "{%p} ssdp announcement of '%s' refused: its sender is not an IPv4 address", static_cast<void*>(this),
               deviceId.c_str());
        return true;
    }
    const std::string host = locationHost(location);
    in_addr hostAddr{};
    // inet_pton accepts numeric addresses only, so a location with a host name is refused even if
    // that name would resolve to the sender. Both sides are compared as numbers in host byte
    // order.
    if (host.empty() || inet_pton(AF_INET, host.c_str(), &hostAddr) != 1 || ntohl(hostAddr.s_addr) != senderAddr)
    {
        refuse(DiscoveryRefusals::rkSsdpSender,
               "{%p} ssdp announcement of '%s' refused: location host '%s' is not its sender %s",
               static_cast<void*>(this), deviceId.c_str(), host.c_str(), sender.c_str());
        return true;
    }

    // An age that is absent, zero or negative becomes 900 seconds, which is 900000 on the
    // millisecond clock used for _staleAt.
    const long validAgeSecs = (maxAge > 0) ? maxAge : SSDP_DEFAULT_VALID_AGE_SECS;
    const uint64_t now = _clock();

    {
        std::unique_lock<std::recursive_mutex> g = lockTrackers();
        auto it = _services.find(deviceId);
        // With version 7 stored, an announcement of 7 or 6 only extends the device's life. Version
        // 8 goes on to replace the description and ask for a fetch.
        if (it != _services.end() && it->second._pds.configurationVersion >= static_cast<uint32_t>(version))
        {
            // Talkgroups the asset bounds refused are fetched again once there is room for them,
            // announced or not (startDueFetches).
            it->second._staleAt = now + static_cast<uint64_t>(validAgeSecs) * 1000;
            return true;
        }
        else
        {
            if (it != _services.end())
            {
                // The device keeps its fetch state: a fetch of the older version still under way ends
                // before the newer one is fetched, which also decides anew what the bounds refuse.
                removeAssetsForService(deviceId.c_str());
                _refusedGateways.erase(deviceId);
            }
            else
            {
                const size_t maxServices = bound(&ConfigurationObjects::DiscoveryLimits::maxServices);
                // The bound is for devices not seen before. A known one with a newer version is
                // updated even when the table is full.
                if (_services.size() >= maxServices)
                {
                    refuse(DiscoveryRefusals::rkServices,
                           "{%p} ssdp device '%s' of %s dropped: %zu devices are known already (limits.maxServices)",
                           static_cast<void*>(this), deviceId.c_str(), sender.c_str(), maxServices);
                    return true;
                }
                it = _services.emplace(deviceId, DiscoveredServiceTracker()).first;
            }

            LOG_D(TAG, "{%p} ssdp corvane device %s, cv=%ld, location=%s, validAgeSecs=%ld", static_cast<void*>(this),
                  deviceId.c_str(), version, location.c_str(), validAgeSecs);
            DiscoveredServiceTracker& t = it->second;
            // A fetch already running works on the copy of the service in its query, so changing
            // the tracker here does not disturb it.
            t._pds.id = deviceId;
            t._pds.type = CORVANE_CORE_MDNS_SERVICE_TYPE;
            t._pds.name = SSDP_SERVICE_NAME;
            t._pds.uri = location;
            t._pds.configurationVersion = static_cast<uint32_t>(version);
            t._staleAt = now + static_cast<uint64_t>(validAgeSecs) * 1000;
            t._sender = sender;
            // Only marks the device. The fetch is started by startDueFetches below, once this
            // block has released its lock.
            wantFetch(t);
        }
    }
    startDueFetches();

    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    // Looked up again by id, because the lock was free for a moment and the earlier iterator may
    // no longer be valid. A wait is counted when the device is still wanted while the running
    // fetches have reached their bound.
    auto device = _services.find(deviceId);
    if (device != _services.end() && device->second._fetchWanted && !device->second._fetchRunning &&
        _runningRetrievers.size() >= bound(&ConfigurationObjects::DiscoveryLimits::maxConcurrentFetches))
        _fetchWaits++;
    return true;
}

// Asks for a fetch of the device. A new order number is taken only if none is pending, so repeated
// requests keep the place of the first one. The caller holds the tracker lock and calls
// startDueFetches afterwards, or is called by it.
void DiscoveryManager::wantFetch(DiscoveredServiceTracker& t)
{
    if (!t._fetchWanted)
        t._wantedOrder = ++_fetchOrder;
    t._fetchWanted = true;
}
