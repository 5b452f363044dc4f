/*
 * Answers round trip requests and rates the answers to this server's own probes. Both arrive as
 * low priority tasks on the main queue that carry a connection id; the task looks the connection
 * up again, so a link that went away meanwhile is skipped. sendPeerRoundtripRequests() notes each
 * probe in the peer's tracker before sending it, and rateRoundtrip() must take an expected answer
 * from that tracker before it acts. The behaviour it picks may log or close the link, and its
 * command, if set, goes on to the reporting queue.
 */
#include "Roundtrips.h"

#include "Kestrix.h"
#include "Log.h"
#include "ProtocolUtils.h"
#include "QueueAssert.h"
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
        // Inside single quotes the shell expands nothing, so only the quote itself needs care:
        // close the word, add an escaped quote, open it again. The text it's becomes 'it'\''s',
        // and an empty text becomes '', still one word.
        std::string out = "'";
        for (char c : text)
        {
            if (c == '\'') out += "'\\''";
            else out += c;
        }
        out += "'";
        return out;
    }
}

// Returns false when the queue refuses the task; the request then gets no answer from here.
bool Roundtrips::onRoundtrip(uint64_t connectionId, uint32_t txn, uint64_t clientTs, uint64_t ioRxTsNs)
{
    if (!_kx.getMainQueue().submit(
            "onRoundtrip",
            [this, connectionId, txn, clientTs, ioRxTsNs]() { answerRoundtrip(connectionId, txn, clientTs, ioRxTsNs); },
            TaskExecutor::QF_LOW_PRIORITY, 0, Kestrix::OPS_BUCKET_ROUNDTRIPS))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for onRoundtrip()");
        return false;
    }
    return true;
}

void Roundtrips::answerRoundtrip(uint64_t connectionId, uint32_t txn, uint64_t clientTs, uint64_t ioRxTsNs)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    _kx.getMainQueue().addToCounter(Kestrix::qocRoundtrip, 1);
    IConnection* c = _kx.connections().find(connectionId);
    if (c == nullptr)
    {
        return;
    }
    ProtocolUtils::OutboundMessage msg(_kx.getBufferPool(), c, ProtocolUtils::roundtrip_Response);
    msg.put("clientTs", clientTs);
    msg.put("serverIoRxTsNs", ioRxTsNs);
    // Stamped while the answer is built, after the task's wait on the queue, whereas the receive
    // time was handed in by the caller.
    msg.put("serverIoTxTsNs", static_cast<uint64_t>(Utils::getTickNanos()));
    // The answer goes out under the requester's own txn.
    _kx.counters().sent(msg.send(txn));
}

bool Roundtrips::onRoundtripResponse(uint64_t connectionId, uint32_t rtMs, uint32_t /*rtRating*/)
{
    if (!_kx.getMainQueue().submit(
            "onRoundtripResponse", [this, connectionId, rtMs]() { rateRoundtrip(connectionId, rtMs); },
            TaskExecutor::QF_LOW_PRIORITY, 0, Kestrix::OPS_BUCKET_ROUNDTRIPS))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for onRoundtripResponse()");
        return false;
    }
    return true;
}

void Roundtrips::rateRoundtrip(uint64_t connectionId, uint32_t rtMs)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    _kx.getMainQueue().addToCounter(Kestrix::qocRoundtrip, 1);
    const ConfigurationObjects::KestrixServer& cfg = _kx.getConfiguration();
    // With no behaviours configured there is nothing to rate, so the answer is dropped before any
    // lookup.
    if (cfg.peerRtBehaviors.empty())
    {
        return;
    }
    IConnection* c = _kx.connections().find(connectionId);
    if (c == nullptr)
    {
        return;
    }
    // An answer acts only when this server asked: a far end cannot trigger a drop or a command by
    // sending answers of its own.
    PeerConnectionTracker* tracker = _kx.peerLinks().trackerOfLink(c);
    if (tracker == nullptr || !tracker->takeProbeAnswer())
    {
        return;
    }

    const ConfigurationObjects::KestrixKxRtTimingBehavior* chosen = nullptr;
    // The first entry in list order whose threshold is reached wins, so the order of the list
    // matters. With thresholds 500, 200, 0 a time of 250 ms picks 200; with 0 listed first, 0
    // would win for every time.
    for (const auto& b : cfg.peerRtBehaviors)
    {
        if (b.atOrAboveMs <= rtMs)
        {
            chosen = &b;
            break;
        }
    }
    // Copied into a string because the command below still needs the id after close(); the
    // connection itself is not touched again past that point.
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
    // Independent of the switch: the command runs for whichever behaviour was chosen, including
    // btNone and btDrop.
    if (!chosen->runCmd.empty())
    {
        runRoundtripCommand(peerId, rtMs, chosen->runCmd);
    }
}

void Roundtrips::runRoundtripCommand(const std::string& peerId, uint32_t rtMs, const std::string& cmd)
{
    // The peer's id and the time stay data: each goes in as one quoted word, and the configured
    // text's own placeholders are expanded by the runner as shell variable references.
    std::string text = Utils::replaceString(cmd, "${ms}", shellWord(std::to_string(rtMs)));
    text = Utils::replaceString(text, "${peer}", shellWord(peerId));
    // Never on "kxMainQ": a slow command would hold up every route. The worker runs one at a time.
    if (!_kx.reportingQueue().submit("runRoundtripCommand", [text]() {
            LOG_D(TAG, "launching '%s'", text.c_str());
            bool cut = false;
            (void)Utils::getOutputOfSystemCmd(g_logger, TAG, text.c_str(), ROUNDTRIP_COMMAND_LIMIT_MS, &cut);
        }))
    {
        // Reached when the queue refuses the task; the result of a command that did run is
        // discarded in the task.
        LOG_E(TAG, "the command '%s' failed", cmd.c_str());
    }
}

void Roundtrips::sendPeerRoundtripRequests()
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    const int64_t interval = _kx.getConfiguration().peerRtTestIntervalMs;
    const PeerLinks::Trackers_t& trackers = _kx.peerLinks().trackers();
    // An interval of zero or less turns probing off.
    if (interval <= 0 || trackers.empty())
    {
        return;
    }
    uint64_t now = Utils::getTickMs();
    for (const auto& kv : trackers)
    {
        PeerConnectionTracker* t = kv.second.get();
        // Holds a reference to the link while it is tested and used; a tracker without a link is
        // skipped.
        RefPtr<IConnection> link(t->getLC());
        if (!link)
        {
            continue;
        }
        if (t->linkedEstablished() && link->doesPeerSupportRt() && t->probeDue(now, static_cast<uint64_t>(interval)))
        {
            // Noted before the send, so that the probe is on record by the time its answer is
            // rated.
            t->noteProbeSent(now);
            sendRoundtripRequestToPeer(link.get());
        }
    }
}

// Only sends; the note in the tracker is the caller's part, as sendPeerRoundtripRequests() does
// it.
void Roundtrips::sendRoundtripRequestToPeer(IConnection* peer)
{
    ProtocolUtils::OutboundMessage msg(_kx.getBufferPool(), peer, ProtocolUtils::roundtrip);
    msg.put("clientTs", static_cast<uint64_t>(Utils::getTickMs()));
    _kx.counters().sent(msg.send(0));
}
