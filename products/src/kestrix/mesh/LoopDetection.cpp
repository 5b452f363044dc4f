/*
 * Finds rings of relay servers by sending a JSON path down the peer links and watching for it to
 * come home. checkForLoops() starts a path with this server's own entry. A check received from a
 * peer is posted to the main queue, where processLoopDetectionCheck() ends it, extends it and
 * sends it on, or recognises its own path and may ask for a link to be dropped. No record of sent
 * checks is kept, since the path itself carries what the decision needs.
 */
#include "LoopDetection.h"

#include "Kestrix.h"
#include "Log.h"
#include "ProtocolUtils.h"
#include "QueueAssert.h"
#include "UtilsClock.h"

#include <nlohmann/json.hpp>

namespace
{
    const char* const TAG = "Kestrix";

    bool isIdEntry(const nlohmann::json& e)
    {
        // contains() has to come first: operator[] on a const json object requires the key to
        // exist.
        return e.is_object() && e.contains("i") && e["i"].is_string();
    }

    nlohmann::json pathEntry(const std::string& me, IConnection* link)
    {
        return {{"i", me},
                {"c", link->getId()},
                {"p", link->getPeerId()},
                {"ts", static_cast<uint64_t>(Utils::getTickMs())}};
    }
}

void LoopDetection::checkIfDue()
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    const ConfigurationObjects::KestrixServer& cfg = _kx.getConfiguration();
    uint64_t now = Utils::getTickMs();
    if (!cfg.disableLoopDetection && cfg.peerRtTestIntervalMs > 0 &&
        now - _lastLoopCheck >= static_cast<uint64_t>(cfg.peerRtTestIntervalMs))
    {
        _lastLoopCheck = now;
        checkForLoops();
    }
}

void LoopDetection::sendCheck(IConnection* link, nlohmann::json& path)
{
    ProtocolUtils::OutboundMessage msg(_kx.getBufferPool(), link, ProtocolUtils::loopDetectionCheck);
    msg.put("path", path);
    _kx.counters().sent(msg.send(0));
}

void LoopDetection::checkForLoops()
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    const PeerLinks::Trackers_t& trackers = _kx.peerLinks().trackers();
    if (_kx.getConfiguration().disableLoopDetection || trackers.empty())
    {
        return;
    }
    for (const auto& kv : trackers)
    {
        RefPtr<IConnection> link(kv.second->getLC());
        if (!link)
        {
            continue;
        }
        // json::array keeps a path of one entry an array, which the receiver insists on.
        nlohmann::json path = nlohmann::json::array({pathEntry(_kx.getConfiguration().id, link.get())});
        sendCheck(link.get(), path);
    }
}

bool LoopDetection::onPeerLoopDetectionCheck(uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> msg)
{
    if (_kx.getConfiguration().disableLoopDetection)
    {
        return true;
    }
    // Shared ownership keeps the lambda copyable and the message alive until the task runs. The
    // connection is passed by id and looked up again there, as it may have ended by then.
    std::shared_ptr<ProtocolUtils::InboundMessage> owned(std::move(msg));
    if (!_kx.getMainQueue().submit(
            "onPeerLoopDetectionCheck",
            [this, connectionId, owned]() {
                _kx.getMainQueue().addToCounter(Kestrix::qocInfrastructure, 1);
                nlohmann::json path;
                if (!owned->get("path", path) || !path.is_array())
                {
                    LOG_D(TAG, "onPeerLoopDetectionCheck did not receive a path array");
                    return;
                }
                IConnection* link = _kx.connections().find(connectionId);
                if (link == nullptr || !link->isConnected())
                {
                    return;
                }
                processLoopDetectionCheck(link, path);
            },
            TaskExecutor::QF_NORMAL_PRIORITY, 0, Kestrix::OPS_BUCKET_CONNECTIONS))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for onPeerLoopDetectionCheck()");
    }
    return true;
}

void LoopDetection::processLoopDetectionCheck(IConnection* arrival, const nlohmann::json& path)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    if (path.empty() || path.size() > MAX_LOOP_PATH_ENTRIES)
    {
        return;
    }
    LOG_D(TAG, "loop check from %s with %zu entries", arrival->getPeerId(), path.size());
    const std::string& me = _kx.getConfiguration().id;
    const nlohmann::json& first = path.front();
    if (!isIdEntry(first))
    {
        return;
    }
    if (first["i"].get<std::string>() == me)
    {
        // Several servers of a ring can see their own check return, so they settle on one by
        // comparing ids. With A, B and C in the ring, the path A, B, C returning to A passes,
        // while B, C, A returning to B stops here.
        std::string smallest = me;
        for (const auto& e : path)
        {
            if (isIdEntry(e) && e["i"].get<std::string>() < smallest)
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
        // With links 7 and 9 in the loop, the check sent on 7 returns on 9 and drops 9; the one
        // sent on 9 returns on 7 and does nothing.
        if (arrival->getId() > sentOn)
        {
            onLoopDetected(arrival->getId());
        }
        return;
    }
    // This server is on the path but did not start it: the check is circling in a loop further on,
    // and passing it on again would keep it going.
    for (size_t i = 1; i < path.size(); i++)
    {
        if (isIdEntry(path[i]) && path[i]["i"].get<std::string>() == me)
        {
            return;
        }
    }
    // A path of 15 entries still goes out with 16; a full one is not sent on, as the next server
    // would reject 17.
    if (path.size() >= MAX_LOOP_PATH_ENTRIES)
    {
        return;
    }

    // Onwards exactly where a stream message from the arrival link would go.
    const uint64_t srcDomain = arrival->getPeerDomainId();
    const bool srcIsLeaf = arrival->isPeerDomainLeaf();
    for (const auto& kv : _kx.peerLinks().trackers())
    {
        PeerConnectionTracker* t = kv.second.get();
        RefPtr<IConnection> link(t->getLC());
        if (!link || link.get() == arrival || !t->linkedEstablished() || !link->getAllowTraffic())
        {
            continue;
        }
        // Between two links of the same domain, the check goes on only if one of the two far ends
        // is a leaf.
        if (link->getPeerDomainId() == srcDomain && !link->isPeerDomainLeaf() && !srcIsLeaf)
        {
            continue;
        }
        nlohmann::json onward = path;
        onward.push_back(pathEntry(me, link.get()));
        sendCheck(link.get(), onward);
    }
}

void LoopDetection::onLoopDetected(uint64_t connectionId)
{
    if (!_kx.getMainQueue().submit(
            "onLoopDetected",
            [this, connectionId]() {
                _kx.getMainQueue().addToCounter(Kestrix::qocConnection, 1);
                IConnection* c = _kx.connections().find(connectionId);
                if (c == nullptr)
                {
                    LOG_E(TAG, "loop detected but no connection object found!");
                    return;
                }
                _kx.peerLinks().dropLinkOfLoop(c);
            },
            TaskExecutor::QF_AT_FRONT, 0, Kestrix::OPS_BUCKET_CONNECTIONS))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for onLoopDetected()");
    }
}
