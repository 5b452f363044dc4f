// Presence on a presence group: this node's descriptor announced at a jittered period (sooner when
// something changed or a peer asks), and the table of nodes heard, each dropped once one and a half
// times the horizon it promised has passed. All on "engineMainQ": no lock.

#include "Group.h"

#include "Crypto.h"
#include "IGroupEngine.h"
#include "ILogger.h"
#include "IPooledPacket.h"
#include "UtilsClock.h"
#include "UtilsText.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <strings.h>

namespace
{
    const char* TAG = "Group";

    // Both jitters grow by this much for every 50 nodes in the table.
    uint64_t crowdDelayMs(size_t nodes)
    {
        return static_cast<uint64_t>(nodes / 50) * 1000;
    }

    bool sameNodeId(const std::string& a, const std::string& b)
    {
        _SonvekNodeId_t na = {};
        _SonvekNodeId_t nb = {};
        if (Utils::nodeIdFromString(a.c_str(), &na) && Utils::nodeIdFromString(b.c_str(), &nb))
        {
            return Utils::compareNodeId(&na, &nb) == 0;
        }
        return a == b;
    }
}

void Group::sendPresenceAnnouncement()
{
    // Housekeeping asks every group; only presence groups announce.
    if (_configuration.type != ConfigurationObjects::Group::gtPresence || !isActiveLinkConnected() ||
        _configuration.presence.listenOnly)
    {
        return;
    }

    const uint64_t now = Utils::getTickMs();
    const uint64_t intervalMs = static_cast<uint64_t>(std::max<int32_t>(0, _configuration.presence.intervalSecs)) * 1000;
    _nextPdSendTs = now + intervalMs + crowdDelayMs(_nodes.size()) + (Crypto::random16() % 1000);
    _lastPdSendTs = now;

    const uint32_t ts = static_cast<uint32_t>(time(nullptr));
    uint32_t nextUpdate = 0;
    if (!_leaving)
    {
        // About 1.575 times the time to the next announcement plus a second: room for one lost
        // announcement and a late one.
        const uint64_t d = (_nextPdSendTs - now) + 1000;
        const uint64_t x = d + d / 2;
        nextUpdate = ts + static_cast<uint32_t>((x + x / 20) / 1000);
    }

    _outboundPd.ts = ts;
    _outboundPd.nextUpdate = nextUpdate;
    _outboundPd.self = false;
    _outboundPd.announceOnReceive = !_announceRequestMade;
    _announceRequestMade = true;

    const std::string text = _outboundPd.serialize();
    IPooledPacket* p = _pEngine->allocatePooledPacket(IPooledPacket::blob);
    if (p == nullptr)
    {
        if (g_logger) g_logger->f(TAG, "cannot allocate outbound presence packet");
        return;
    }
    // The zero byte travels too: receivers read the text up to it.
    p->assignBuffer(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1);

    if (_pEncryptor != nullptr && !p->encrypt(_pEncryptor, &_encryptionBuffer))
    {
        if (g_logger) g_logger->e(TAG, "encryption failure");
        p->release();
        return;
    }

    if (g_logger) g_logger->d(TAG, "sending presence descriptor on '%s' of %zu bytes", _id.c_str(), p->getSize());
    _internal_sendToNetwork(p, false, false);
    notifyAppOfPresenceChange();
}

void Group::hastenPresenceAnnouncement()
{
    const int64_t now = static_cast<int64_t>(Utils::getTickMs());
    const int64_t m = static_cast<int64_t>(std::max<int32_t>(0, _configuration.presence.minIntervalSecs)) * 1000;

    if (now - static_cast<int64_t>(_lastPdSendTs) <= m)
    {
        return;
    }
    if (static_cast<int64_t>(_nextPdSendTs) - now <= m)
    {
        return;
    }
    const uint64_t candidate = static_cast<uint64_t>(now) + (Crypto::random64() % 5000) + crowdDelayMs(_nodes.size());
    if (candidate >= _nextPdSendTs)
    {
        return;
    }
    _nextPdSendTs = candidate;
    // A time after the next housekeeping tick is left to that tick rather than a timer of its own.
    if (candidate < _pEngine->getNextHousekeepingTickTs())
    {
        sendPresenceAnnouncement();
    }
}

void Group::addGroupPresence(const ConfigurationObjects::PresenceDescriptorGroupItem* item)
{
    if (item == nullptr)
    {
        return;
    }
    bool replaced = false;
    for (ConfigurationObjects::PresenceDescriptorGroupItem& gi : _outboundPd.groupAliases)
    {
        if (gi.groupId == item->groupId)
        {
            gi = *item;
            replaced = true;
            break;
        }
    }
    if (!replaced)
    {
        _outboundPd.groupAliases.push_back(*item);
    }
    if (!_configuration.presence.reduceImmediacy)
    {
        hastenPresenceAnnouncement();
    }
    notifyAppOfPresenceChange();
}

bool Group::removeGroupPresence(const char* pszGroupId)
{
    const std::string id = (pszGroupId != nullptr) ? pszGroupId : "";
    bool removed = false;
    for (auto it = _outboundPd.groupAliases.begin(); it != _outboundPd.groupAliases.end(); ++it)
    {
        if (it->groupId == id)
        {
            _outboundPd.groupAliases.erase(it);
            removed = true;
            break;
        }
    }
    hastenPresenceAnnouncement();
    notifyAppOfPresenceChange();
    return removed;
}

void Group::notifyAppOfPresenceChange()
{
    _outboundPd.self = true;
    const std::string text = _outboundPd.serialize();
    _outboundPd.self = false;

    bool isNew = false;
    NodeTracker_t*& tracker = _nodes[_outboundPd.identity.nodeId];
    if (tracker == nullptr)
    {
        tracker = new NodeTracker_t();
        tracker->_self = true;
        isNew = true;
    }
    tracker->_json = text;
    tracker->_staleAt = std::numeric_limits<uint64_t>::max();

    if (isNew)
    {
        _pEngine->onGroupNodeDiscovered(_id.c_str(), text.c_str(), nullptr);
    }
    else
    {
        _pEngine->onGroupNodeRediscovered(_id.c_str(), text.c_str(), nullptr);
    }
}

void Group::processPresenceDescriptor(const uint8_t* data, size_t size)
{
    // A copy with a zero byte behind it: the text ends at the first zero, whatever the sender put.
    std::string copy(reinterpret_cast<const char*>(data), (data != nullptr) ? size : 0);
    std::string text(copy.c_str());

    ConfigurationObjects::PresenceDescriptor pd;
    if (text.empty() || !pd.deserialize(text.c_str(), true))
    {
        if (g_logger) g_logger->w(TAG, "not a valid presence descriptor - %zu bytes", size);
        _healthReport.presenceDeserializationFailures++;
        _healthReport.lastErrorTs = static_cast<uint64_t>(time(nullptr));
        if (g_logger) g_logger->e(TAG, "{%p} failed to deserialize presence data", this);
        return;
    }

    // Our own announcement coming back (loopback, a relay echo) or a peer claiming our id: the own
    // entry is ours alone.
    if (sameNodeId(pd.identity.nodeId, _outboundPd.identity.nodeId))
    {
        if (g_logger) g_logger->d(TAG, "{%p} ignoring presence descriptor carrying our own node id", this);
        return;
    }

    // Only the local node's own record may say "self"; a sender's claim is not passed on as received.
    if (text.find("\"self\"") != std::string::npos)
    {
        text = pd.serialize();
    }

    const uint64_t now = Utils::getTickMs();
    auto it = _nodes.find(pd.identity.nodeId);
    if (pd.nextUpdate > pd.ts)
    {
        const uint64_t p = static_cast<uint64_t>(pd.nextUpdate - pd.ts) * 1000;
        const uint64_t staleAt = now + p + p / 2;
        if (it == _nodes.end())
        {
            NodeTracker_t* t = new NodeTracker_t();
            t->_self = false;
            t->_json = text;
            t->_staleAt = staleAt;
            _nodes[pd.identity.nodeId] = t;
            if (g_logger) g_logger->d(TAG, "new node: staleVal=%llu", static_cast<unsigned long long>(staleAt));
            _pEngine->onGroupNodeDiscovered(_id.c_str(), text.c_str(), nullptr);
        }
        else
        {
            it->second->_json = text;
            it->second->_staleAt = staleAt;
            if (g_logger) g_logger->d(TAG, "rediscovered node: staleVal=%llu", static_cast<unsigned long long>(staleAt));
            _pEngine->onGroupNodeRediscovered(_id.c_str(), text.c_str(), nullptr);
        }
    }
    else if (it != _nodes.end())
    {
        if (g_logger) g_logger->d(TAG, "node indicated departure");
        _pEngine->onGroupNodeUndiscovered(_id.c_str(), it->second->_json.c_str(), nullptr);
        delete it->second;
        _nodes.erase(it);
    }

    if (pd.announceOnReceive)
    {
        if (now >= _nextPdSendTs)
        {
            if (g_logger) g_logger->d(TAG, "node asked for us to announce ourselves, but we just sent one - ignoring");
        }
        else
        {
            hastenPresenceAnnouncement();
        }
    }
}

void Group::dropStaleNodes(uint64_t now)
{
    for (auto it = _nodes.begin(); it != _nodes.end();)
    {
        NodeTracker_t* t = it->second;
        if (!t->_self && t->_staleAt <= now)
        {
            if (g_logger) g_logger->w(TAG, "node '%s' has disappeared (diff=%lld)", it->first.c_str(),
                                      static_cast<long long>(t->_staleAt) - static_cast<long long>(now));
            _pEngine->onGroupNodeUndiscovered(_id.c_str(), t->_json.c_str(), nullptr);
            delete t;
            it = _nodes.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

bool Group::updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor* pd, bool forceBeacon)
{
    if (_configuration.type != ConfigurationObjects::Group::gtPresence)
    {
        if (g_logger) g_logger->e(TAG, "failed to update presence descriptor - not a presence group");
        return false;
    }
    if (_configuration.presence.listenOnly || pd == nullptr)
    {
        return true;
    }
    _outboundPd.identity.displayName = pd->identity.displayName;
    _outboundPd.identity.userId = pd->identity.userId;
    _outboundPd.identity.avatar = pd->identity.avatar;
    _outboundPd.comment = pd->comment;
    _outboundPd.disposition = pd->disposition;
    _outboundPd.location = pd->location;
    _outboundPd.custom = pd->custom;
    _outboundPd.connectivity = pd->connectivity;
    _outboundPd.power = pd->power;
    if (forceBeacon)
    {
        sendPresenceAnnouncement();
    }
    return true;
}

bool Group::hasPresenceGroupAffinity(const char* pszGroupId)
{
    const std::vector<std::string>& affinities = _configuration.presenceGroupAffinities;
    if (affinities.empty())
    {
        return true;
    }
    const char* id = (pszGroupId != nullptr) ? pszGroupId : "";
    for (const std::string& a : affinities)
    {
        if (strcasecmp(a.c_str(), id) == 0)
        {
            return true;
        }
    }
    return false;
}

uint16_t Group::presenceItemStatus()
{
    uint16_t status = 0;
    if (_joined)
    {
        status |= PDGI_FLAG_JOINED;
    }
    if (isActiveLinkConnected())
    {
        status |= PDGI_FLAG_CONNECTED;
    }
    if (_configuration.type == ConfigurationObjects::Group::gtAudio)
    {
        if (_configuration.audio.outputMuted)
        {
            status |= PDGI_FLAG_RX_MUTED;
        }
        if (_txMuted)
        {
            status |= PDGI_FLAG_TX_MUTED;
        }
    }
    return status;
}
