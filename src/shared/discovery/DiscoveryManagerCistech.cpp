// The CISTECH half of the discovery manager: gv1 announcements of radio-over-IP gateways, each naming
// one voice channel that becomes a talkgroup asset.

#include "Crypto.h"
#include "DiscoveryManager.h"
#include "GlobalVars.h"
#include "Log.h"
#include "ReferencedBuffer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <string>

namespace
{
    constexpr size_t CISTECH_SIGNATURE_OFFSET = 13;
    constexpr uint8_t CISTECH_SIGNATURE[] = {'g', 'v', '1', 0x05, '_', 'r', 'o', 'i', 'p', 0x04,
                                             '_', 't', 'c', 'p', 0x05, 'l', 'o', 'c', 'a', 'l'};
    constexpr size_t CISTECH_MIN_SIZE = 34;
    constexpr size_t CISTECH_FIELDS_OFFSET = 46;
    constexpr size_t CISTECH_MAX_FIELD = 63;
    constexpr const char* CISTECH_SOURCE = "com.quilmar.sonvek.corvane.cistech";
    constexpr int CISTECH_FRAMING_MS = 20;

    bool cistechFieldEnd(uint8_t ch)
    {
        return ch == '"' || ch == '-' || ch == 0;
    }

    // One field from pos, ended by its end character or the datagram's end (terminated tells which);
    // false when it holds more than CISTECH_MAX_FIELD bytes. pos moves past the end character.
    bool cistechReadField(const uint8_t* data, size_t size, size_t& pos, std::string& field, bool& terminated)
    {
        field.clear();
        while (pos < size && !cistechFieldEnd(data[pos]))
        {
            if (field.size() == CISTECH_MAX_FIELD)
                return false;
            field.push_back(static_cast<char>(data[pos++]));
        }
        terminated = (pos < size);
        if (terminated)
            ++pos;
        return true;
    }

    // A decimal port of 1 to 65534 (its presence port, one above, must be a port too); 0 otherwise.
    int cistechPort(const std::string& s)
    {
        if (s.empty() || s.size() > 5)
            return 0;
        int v = 0;
        for (char ch : s)
        {
            if (ch < '0' || ch > '9')
                return 0;
            v = v * 10 + (ch - '0');
        }
        return (v >= 1 && v <= 65534) ? v : 0;
    }

    // Whether addr (host order) lies within one of the IPv4 subnets of the named interface.
    bool cistechWithinInterface(const std::string& nic, uint32_t addr)
    {
        ifaddrs* list = nullptr;
        if (nic.empty() || getifaddrs(&list) != 0)
            return false;
        bool within = false;
        for (ifaddrs* i = list; i != nullptr && !within; i = i->ifa_next)
        {
            if (i->ifa_name == nullptr || nic != i->ifa_name || i->ifa_addr == nullptr ||
                i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET)
                continue;
            const uint32_t own = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
            const uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
            within = (own & mask) == (addr & mask);
        }
        freeifaddrs(list);
        return within;
    }
}

bool DiscoveryManager::processCistechPacket(ReferencedBuffer* pRb)
{
    LOG_D(TAG, "{%p} packet receiver processing cistech packet", static_cast<void*>(this));
    const uint8_t* data = pRb->getBuffer();
    const size_t size = pRb->getSize();
    if (data == nullptr || size < CISTECH_MIN_SIZE ||
        memcmp(data + CISTECH_SIGNATURE_OFFSET, CISTECH_SIGNATURE, sizeof(CISTECH_SIGNATURE)) != 0)
    {
        LOG_D(TAG, "{%p} packet does not contain cistech gv1 signature", static_cast<void*>(this));
        return true;
    }

    std::string name;
    std::string address;
    std::string portText;
    size_t pos = CISTECH_FIELDS_OFFSET;
    bool terminated = false;
    if (!cistechReadField(data, size, pos, name, terminated) || !cistechReadField(data, size, pos, address, terminated) ||
        !cistechReadField(data, size, pos, portText, terminated))
    {
        LOG_D(TAG, "{%p} cistech packet dropped: a field is longer than %zu bytes", static_cast<void*>(this),
              CISTECH_MAX_FIELD);
        return true;
    }
    in_addr channelAddr{};
    if (inet_pton(AF_INET, address.c_str(), &channelAddr) != 1)
    {
        LOG_D(TAG, "{%p} cistech packet dropped: '%s' is not an IPv4 address", static_cast<void*>(this),
              address.c_str());
        return true;
    }
    const int port = cistechPort(portText);
    if (port == 0)
    {
        LOG_D(TAG, "{%p} cistech packet dropped: '%s' is not a port of 1 to 65534", static_cast<void*>(this),
              portText.c_str());
        return true;
    }

    // A cut-off datagram could name a port that is only the beginning of the real one.
    if (!terminated)
    {
        LOG_D(TAG, "{%p} cistech packet dropped: a field is not terminated", static_cast<void*>(this));
        return true;
    }

    if (pRb->getAttachmentSize() < 17)
    {
        LOG_E(TAG, "{%p} no source ip address information", static_cast<void*>(this));
        return true;
    }
    std::string sender;
    uint32_t senderAddr = 0;
    if (!senderIpv4(pRb, sender, &senderAddr))
    {
        LOG_E(TAG, "{%p} source ip address could not be determined", static_cast<void*>(this));
        return true;
    }
    // Every channel becomes a group the engine joins, so only gateways on our own segment may name one.
    if (!cistechWithinInterface(_configuration.cistech.interfaceName, senderAddr))
    {
        LOG_D(TAG, "{%p} cistech packet dropped: sender %s is outside the subnet of %s", static_cast<void*>(this),
              sender.c_str(), _configuration.cistech.interfaceName.c_str());
        return true;
    }
    // The channel becomes a multicast group, which cannot live on any other kind of address.
    if (!IN_MULTICAST(ntohl(channelAddr.s_addr)))
    {
        refuse(DiscoveryRefusals::rkCistechChannel,
               "{%p} cistech channel '%s' of %s refused: its address %s is not a multicast address",
               static_cast<void*>(this), name.c_str(), sender.c_str(), address.c_str());
        return true;
    }

    const std::string digestInput = name + "|" + address + "|" + portText + "@" + sender;
    const std::string assetId =
        Crypto::md5Digest(reinterpret_cast<const uint8_t*>(digestInput.data()), digestInput.size());
    const uint64_t now = _clock();

    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    auto found = _assets.find(assetId);
    const bool isNew = (found == _assets.end());
    if (isNew)
    {
        // The gateway's own share: one that names new channels without end fills only its share.
        if (!admitNewAsset(sender, false, "cistech channel '" + name + "' of " + sender))
            return true;
        found = addAsset(assetId, sender, false);
    }
    TgAssetTracker* t = found->second;
    if (isNew)
    {
        t->_asset.nodeId = assetId;
        ConfigurationObjects::Group& gr = t->_asset.group;
        gr.type = ConfigurationObjects::Group::gtAudio;
        gr.id = assetId;
        gr.name = name;
        gr.source = CISTECH_SOURCE;
        gr.rx.address = address;
        gr.rx.port = port;
        gr.tx.address = address;
        gr.tx.port = port;
        gr.rtcpPresenceRx.address = address;
        gr.rtcpPresenceRx.port = port + 1;
        gr.txAudio.encoder = ConfigurationObjects::TxAudio::ctG711ulaw;
        gr.txAudio.framingMs = CISTECH_FRAMING_MS;
        t->_json = gr.serialize();
    }
    t->_staleAt = now + static_cast<uint64_t>(_configuration.cistech.ageTimeoutMs);

    if (isNew)
    {
        LOG_D(TAG, "{%p} discovered asset [%s]", static_cast<void*>(this), assetId.c_str());
        if (_pDiscoveryListener != nullptr)
            _pDiscoveryListener->onAssetDiscovered(assetId.c_str(), t->_json.c_str());
    }
    else
    {
        LOG_D(TAG, "{%p} rediscovered asset [%s]", static_cast<void*>(this), assetId.c_str());
        if (_pDiscoveryListener != nullptr)
            _pDiscoveryListener->onAssetRediscovered(assetId.c_str(), t->_json.c_str());
    }
    return true;
}
