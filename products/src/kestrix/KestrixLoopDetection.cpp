// Loop detection between relay servers: each server sends a check down each peer link; a server
// that receives one adds itself and passes it on wherever a stream message from that link would
// go. A check that comes back to the server that sent it has found a loop; the server with the
// smallest id of the loop drops one link of it.
#include "Kestrix.h"

#include "Log.h"
#include "ProtocolUtils.h"
#include "UtilsClock.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace
{
    const char* const TAG = "Kestrix";
}

void Kestrix::checkForLoops()
{
    if (_configuration.disableLoopDetection || _peerConnectionsMap.empty())
    {
        return;
    }
    for (auto& kv : _peerConnectionsMap)
    {
        IConnection* link = kv.second->getLC();
        if (link == nullptr)
        {
            continue;
        }
        link->__add_a_reference();
        nlohmann::json entry = {{"i", _configuration.id},
                                {"c", link->getId()},
                                {"p", link->getPeerId()},
                                {"ts", static_cast<uint64_t>(Utils::getTickMs())}};
        nlohmann::json path = nlohmann::json::array({entry});
        ProtocolUtils::OutboundMessage msg(_bufferPool, link, ProtocolUtils::loopDetectionCheck);
        msg.put("path", path);
        _txPackets++;
        _txBytes += msg.send(0);
        link->__release_a_reference();
    }
}

bool Kestrix::onPeerLoopDetectionCheck(uint64_t connectionId, ProtocolUtils::InboundMessage* msg)
{
    if (_configuration.disableLoopDetection)
    {
        delete msg;
        return true;
    }
    std::shared_ptr<ProtocolUtils::InboundMessage> owned(msg);
    if (!_te.submit(
            "onPeerLoopDetectionCheck",
            [this, connectionId, owned]() {
                _te.addToCounter(qocInfrastructure, 1);
                try
                {
                    nlohmann::json path;
                    if (!owned->get("path", path) || !path.is_array())
                    {
                        LOG_D(TAG, "onPeerLoopDetectionCheck did not receive a path array");
                        return;
                    }
                    auto it = _connections.find(connectionId);
                    if (it == _connections.end() || !it->second->isConnected())
                    {
                        return;
                    }
                    processLoopDetectionCheck(it->second, path);
                }
                catch (...)
                {
                    LOG_E(TAG, "onPeerLoopDetectionCheck failed to process message");
                }
            },
            TaskExecutor::QF_NORMAL_PRIORITY, 0, OPS_BUCKET_CONNECTIONS))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for onPeerLoopDetectionCheck()");
    }
    return true;
}

void Kestrix::processLoopDetectionCheck(IConnection* arrival, const nlohmann::json& path)
{
    if (path.empty() || path.size() > MAX_LOOP_PATH_ENTRIES)
    {
        return;
    }
    LOG_D(TAG, "loop check from %s with %zu entries", arrival->getPeerId(), path.size());
    const std::string& me = _configuration.id;
    const nlohmann::json& first = path.front();
    if (!first.is_object() || !first.contains("i") || !first["i"].is_string())
    {
        return;
    }
    if (first["i"].get<std::string>() == me)
    {
        std::string smallest = me;
        for (const auto& e : path)
        {
            if (e.is_object() && e.contains("i") && e["i"].is_string() && e["i"].get<std::string>() < smallest)
            {
                smallest = e["i"].get<std::string>();
            }
        }
        if (smallest != me)
        {
            return;
        }
        // A loop is found twice, once in each direction: out on one link and back on the other,
        // and the other way round. Only the pass that came back on the link with the larger id
        // drops it, so one loop costs one link.
        uint64_t sentOn = (first.contains("c") && first["c"].is_number_unsigned()) ? first["c"].get<uint64_t>() : 0;
        if (arrival->getId() > sentOn)
        {
            onLoopDetected(arrival->getId());
        }
        return;
    }
    for (size_t i = 1; i < path.size(); i++)
    {
        const nlohmann::json& e = path[i];
        if (e.is_object() && e.contains("i") && e["i"].is_string() && e["i"].get<std::string>() == me)
        {
            return;
        }
    }
    if (path.size() >= MAX_LOOP_PATH_ENTRIES)
    {
        return;
    }

    // Onwards exactly where a stream message from the arrival link would go.
    const uint64_t srcDomain = arrival->getPeerDomainId();
    const bool srcIsLeaf = arrival->isPeerDomainLeaf();
    for (auto& kv : _peerConnectionsMap)
    {
        PeerConnectionTracker* t = kv.second;
        IConnection* link = t->getLC();
        if (link == nullptr || link == arrival || !t->linkedEstablished() || !link->getAllowTraffic())
        {
            continue;
        }
        if (link->getPeerDomainId() == srcDomain && !link->isPeerDomainLeaf() && !srcIsLeaf)
        {
            continue;
        }
        link->__add_a_reference();
        nlohmann::json onward = path;
        onward.push_back({{"i", me},
                          {"c", link->getId()},
                          {"p", link->getPeerId()},
                          {"ts", static_cast<uint64_t>(Utils::getTickMs())}});
        ProtocolUtils::OutboundMessage msg(_bufferPool, link, ProtocolUtils::loopDetectionCheck);
        msg.put("path", onward);
        _txPackets++;
        _txBytes += msg.send(0);
        link->__release_a_reference();
    }
}

void Kestrix::onLoopDetected(uint64_t connectionId)
{
    if (!_te.submit(
            "onLoopDetected",
            [this, connectionId]() {
                _te.addToCounter(qocConnection, 1);
                auto it = _connections.find(connectionId);
                if (it == _connections.end())
                {
                    LOG_E(TAG, "loop detected but no connection object found!");
                    return;
                }
                IConnection* c = it->second;
                for (auto tit = _peerConnectionsMap.begin(); tit != _peerConnectionsMap.end(); ++tit)
                {
                    PeerConnectionTracker* t = tit->second;
                    if (!t->matchesLC(c))
                    {
                        continue;
                    }
                    LOG_W(TAG, "dropping connection %llu because of a detected loop",
                          (unsigned long long)connectionId);
                    t->_state = PeerConnectionTracker::pcsNotLinked;
                    t->setLC(nullptr);
                    t->_lastRtSent = 0;
                    t->_rtProbeOutstanding = false;
                    if (t->_outboundConnection == nullptr)
                    {
                        // An inbound-only tracker lives only as long as its link.
                        _peerConnectionsMap.erase(tit);
                        delete t;
                    }
                    c->setConnected(false);
                    // Closed, not only stopped: the end event takes it out of the routing tables.
                    c->close();
                    return;
                }
            },
            TaskExecutor::QF_AT_FRONT, 0, OPS_BUCKET_CONNECTIONS))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for onLoopDetected()");
    }
}
