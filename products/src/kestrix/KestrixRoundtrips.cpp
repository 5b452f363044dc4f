// Round trips: requests of clients and peers are answered; linked peers are probed at an interval,
// and each measured round trip is rated against the configured behaviours (log, drop, command).
#include "Kestrix.h"

#include "Log.h"
#include "ProtocolUtils.h"
#include "UtilsClock.h"
#include "UtilsFiles.h"
#include "UtilsText.h"

namespace
{
    const char* const TAG = "Kestrix";

    // How long a behaviour's command may run before its process group is killed.
    constexpr int ROUNDTRIP_COMMAND_LIMIT_MS = 15000;

    // One single-quoted shell word holding text exactly.
    std::string shellWord(const std::string& text)
    {
        std::string out = "'";
        for (char c : text)
        {
            // A single quote cannot be escaped inside single quotes, so the word is closed, an
            // escaped quote is added and the word is opened again: it's becomes 'it'\''s'.
            if (c == '\'') out += "'\\''";
            else out += c;
        }
        out += "'";
        return out;
    }
}

bool Kestrix::onRoundtrip(uint64_t connectionId, uint32_t txn, uint64_t clientTs, uint64_t ioRxTsNs)
{
    if (!_te.submit(
            "onRoundtrip",
            [this, connectionId, txn, clientTs, ioRxTsNs]() {
                // Counted before the connection is looked up, so requests whose connection has
                // since gone are counted as well.
                _te.addToCounter(qocRoundtrip, 1);
                // The task holds the connection's id, not a pointer, because the connection may
                // disappear while the task waits. In that case the request goes unanswered.
                auto it = _connections.find(connectionId);
                if (it == _connections.end())
                {
                    return;
                }
                ProtocolUtils::OutboundMessage msg(_bufferPool, it->second, ProtocolUtils::roundtrip_Response);
                // The requester's own timestamp goes back unchanged, so it can measure the trip
                // against its own clock. The two server times are in nanoseconds, and their
                // difference is the time the request spent here.
                msg.put("clientTs", clientTs);
                msg.put("serverIoRxTsNs", ioRxTsNs);
                msg.put("serverIoTxTsNs", static_cast<uint64_t>(Utils::getTickNanos()));
                _txPackets++;
                // The answer repeats the request's transaction number so that the requester can
                // pair them.
                _txBytes += msg.send(txn);
            },
            TaskExecutor::QF_LOW_PRIORITY, 0, OPS_BUCKET_ROUNDTRIPS))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for onRoundtrip()");
        return false;
    }
    return true;
}

bool Kestrix::onRoundtripResponse(uint64_t connectionId, uint32_t rtMs, uint32_t /*rtRating*/)
{
    if (!_te.submit(
            "onRoundtripResponse",
            [this, connectionId, rtMs]() {
                _te.addToCounter(qocRoundtrip, 1);
                if (_configuration.peerRtBehaviors.empty())
                {
                    return;
                }
                auto it = _connections.find(connectionId);
                if (it == _connections.end())
                {
                    return;
                }
                IConnection* c = it->second;
                // An answer acts only when this server asked: a far end cannot trigger a drop or a
                // command by sending answers of its own.
                PeerConnectionTracker* tracker = nullptr;
                // Finds the tracker whose link is this connection. Answers from connections that
                // match no tracker, such as ordinary clients, are dropped below.
                for (auto& kv : _peerConnectionsMap)
                {
                    if (kv.second->matchesLC(c)) tracker = kv.second;
                }
                if (tracker == nullptr || !tracker->_rtProbeOutstanding)
                {
                    return;
                }
                // One probe pays for one answer: a second answer finds the flag cleared and is
                // ignored until sendPeerRoundtripRequests sets it again.
                tracker->_rtProbeOutstanding = false;

                const ConfigurationObjects::KestrixKxRtTimingBehavior* chosen = nullptr;
                // The first entry whose threshold is reached wins, so the highest threshold has to
                // come first. With entries 500 and 100 in that order, 600 ms picks 500 and 200 ms
                // picks 100; in the opposite order 100 would win for both.
                for (const auto& b : _configuration.peerRtBehaviors)
                {
                    if (b.atOrAboveMs <= rtMs)
                    {
                        chosen = &b;
                        break;
                    }
                }
                // Kept as a string of its own because the command further down still needs the id
                // after the connection may have been closed.
                std::string peerId = c->getPeerId();
                if (chosen == nullptr)
                {
                    LOG_D(TAG, "%s : rtMs of %u no action", peerId.c_str(), rtMs);
                    return;
                }
                switch (chosen->behavior)
                {
                    case ConfigurationObjects::KestrixKxRtTimingBehavior::btNone:
                        LOG_D(TAG, "%s : rtMs of %u no action", peerId.c_str(), rtMs);
                        break;
                    case ConfigurationObjects::KestrixKxRtTimingBehavior::btReportInfo:
                        LOG_I(TAG, "%s : rtMs of %u info level report", peerId.c_str(), rtMs);
                        break;
                    case ConfigurationObjects::KestrixKxRtTimingBehavior::btReportWarn:
                        LOG_W(TAG, "%s : rtMs of %u warn level report", peerId.c_str(), rtMs);
                        break;
                    case ConfigurationObjects::KestrixKxRtTimingBehavior::btReportError:
                        LOG_E(TAG, "%s : rtMs of %u error level report", peerId.c_str(), rtMs);
                        break;
                    case ConfigurationObjects::KestrixKxRtTimingBehavior::btDrop:
                        LOG_F(TAG, "%s : rtMs of %u drop & fatal level report", peerId.c_str(), rtMs);
                        c->close();
                        break;
                    default:
                        LOG_E(TAG, "%s : rtMs of %u has undefined behavior", peerId.c_str(), rtMs);
                        break;
                }
                // The command is independent of the behaviour above: it also runs for btNone, and
                // after a drop.
                if (!chosen->runCmd.empty())
                {
                    runRoundtripCommand(peerId, rtMs, chosen->runCmd);
                }
            },
            TaskExecutor::QF_LOW_PRIORITY, 0, OPS_BUCKET_ROUNDTRIPS))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for onRoundtripResponse()");
        return false;
    }
    return true;
}

void Kestrix::runRoundtripCommand(const std::string& peerId, uint32_t rtMs, const std::string& cmd)
{
    // The peer's id and the time stay data: each goes in as one quoted word, and the configured
    // text's own placeholders are expanded by the runner as shell variable references.
    std::string text = Utils::replaceString(cmd, "${ms}", shellWord(std::to_string(rtMs)));
    // The peer's id goes in last so that it is not scanned again; in the other order, an id
    // containing "${ms}" would have that part replaced. With peer p1 and 250 ms, "notify ${peer}
    // ${ms}" becomes "notify 'p1' '250'".
    text = Utils::replaceString(text, "${peer}", shellWord(peerId));
    // Never on "kxMainQ": a slow command would hold up every route. The worker runs one at a time.
    if (!_cmdAndReportingTe.submit("runRoundtripCommand", [text]() {
            LOG_D(TAG, "launching '%s'", text.c_str());
            bool cut = false;
            // The output and the cut flag are not used further; the time limit keeps one hanging
            // command from blocking those queued behind it.
            std::string out = Utils::getOutputOfSystemCmd(g_logger, TAG, text.c_str(), ROUNDTRIP_COMMAND_LIMIT_MS, &cut);
            (void)out;
        }))
    {
        LOG_E(TAG, "the command '%s' failed", cmd.c_str());
    }
}

// Sends a probe to each established peer link that supports round trips and whose interval has
// passed. An interval of zero or less switches probing off. It walks _peerConnectionsMap without a
// lock, so it must be called where the map cannot change meanwhile.
void Kestrix::sendPeerRoundtripRequests()
{
    if (_configuration.peerRtTestIntervalMs <= 0 || _peerConnectionsMap.empty())
    {
        return;
    }
    uint64_t now = Utils::getTickMs();
    for (auto& kv : _peerConnectionsMap)
    {
        PeerConnectionTracker* t = kv.second;
        IConnection* link = t->getLC();
        if (link == nullptr)
        {
            continue;
        }
        // The extra reference keeps the link alive while it is queried and written to; every path
        // from here must reach the release below.
        link->__add_a_reference();
        // Probes go out on calls to this method, so the interval is a minimum. With 5000 ms and a
        // last probe at 20000, a call at 24000 sends nothing and one at 25000 does. The send time
        // is not updated for links that are not ready, so they are not made to wait longer once
        // they are.
        if (t->linkedEstablished() && link->doesPeerSupportRt() &&
            now - t->_lastRtSent >= static_cast<uint64_t>(_configuration.peerRtTestIntervalMs))
        {
            t->_lastRtSent = now;
            // Set before the request is sent, because onRoundtripResponse ignores an answer that
            // finds no outstanding probe.
            t->_rtProbeOutstanding = true;
            sendRoundtripRequestToPeer(link);
        }
        link->__release_a_reference();
    }
}

// The timestamp is this server's tick in milliseconds, which the peer is expected to echo as
// onRoundtrip does. The transaction number is 0, as the answer is tied to its probe by the
// tracker's flag.
void Kestrix::sendRoundtripRequestToPeer(IConnection* peer)
{
    ProtocolUtils::OutboundMessage msg(_bufferPool, peer, ProtocolUtils::roundtrip);
    msg.put("clientTs", static_cast<uint64_t>(Utils::getTickMs()));
    _txPackets++;
    _txBytes += msg.send(0);
}
