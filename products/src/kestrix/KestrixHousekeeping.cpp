/*
 * Runs the server's periodic upkeep and takes its routing and connection state down. A timer tick
 * queues a task, which calls performHousekeeping(), which queues the actual round, so the peer
 * probes, loop checks, reports and buffer upkeep run where the routing state changes. The two
 * cleanup methods do their work on the same queue but wait for it, so the state is gone when they
 * return. Resetting the counters is separate and happens directly on the caller's thread.
 */
#include "Kestrix.h"

#include "Log.h"
#include "MdnsManager.h"
#include "UtilsClock.h"

namespace
{
    const char* const TAG = "Kestrix";
}

// Plain function for a timer that knows just a context pointer. The cast is unchecked, so ctx must
// be the Kestrix object itself.
bool Kestrix::timerCallbackHelper(void* ctx)
{
    return static_cast<Kestrix*>(ctx)->timerCallback();
}

bool Kestrix::timerCallback()
{
    if (_running)
    {
        _te.submit("timerCallback", [this]() {
            _te.addToCounter(qocTimer, 1);
            performHousekeeping();
        });
    }
    return _running;
}

void Kestrix::performHousekeeping()
{
    bool queued = _te.submit(
        "performHousekeeping",
        [this]() {
            _te.addToCounter(qocHousekeeping, 1);
            double cpu = _processMonitor.getSystemCpuPercentageUse();
            double threshold = static_cast<double>(_configuration.limits.warnAtCpuThreshold);
            // Reaching the threshold is enough: with a limit of 80, a reading of 80.0 warns. The
            // warning comes again in each round while the load stays there.
            if (cpu >= threshold)
            {
                LOG_W(TAG, "system CPU utilization of %0.2f%% at or exceeds warning threshold of %0.2f%%", cpu,
                      threshold);
            }
            sendPeerRoundtripRequests();
            checkOnPendingOutbounds();
            // Loops are looked for as often as peers are probed.
            uint64_t now = Utils::getTickMs();
            // With an interval of 5000 and a last check at tick 10000, the next is due from 15000
            // on, in the first round that gets there. An interval of 0 turns the check off;
            // without that test it would be due in every round.
            if (!_configuration.disableLoopDetection && _configuration.peerRtTestIntervalMs > 0 &&
                now - _lastLoopCheck >= static_cast<uint64_t>(_configuration.peerRtTestIntervalMs))
            {
                _lastLoopCheck = now;
                checkForLoops();
            }
            produceStatusReportIfNeeded();
            produceLinkGraphIfNeeded();
            produceRouteMapIfNeeded();
            if (_mdnsManager != nullptr)
            {
                _mdnsManager->performHousekeeping();
            }
            _bufferPool->performHousekeeping();
            if (g_showStatsInHousekeeping)
            {
                // Only queues the view, so the figures are printed after this round and not in the
                // middle of it.
                showStats();
            }
        },
        TaskExecutor::QF_NORMAL_PRIORITY, 0, OPS_BUCKET_HOUSEKEEPING);
    if (!queued)
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for performHousekeeping()");
    }
}

void Kestrix::cleanupStreams()
{
    _te.submitAndWait(
        "cleanupStreams",
        [this]() {
            _te.addToCounter(qocConnection, 1);
            // Entries hold a reference on every connection they list.
            for (auto& kv : _streamRoutingMap)
            {
                // The lists hold bare pointers, so clearing the map would not give these
                // references back; they must be released first.
                for (IConnection* c : kv.second._clients)
                {
                    c->__release_a_reference();
                }
                for (auto& pe : kv.second._peers)
                {
                    pe._connection->__release_a_reference();
                }
            }
            // Goes before the reflectors are destroyed, so no entry is left pointing at a dead
            // one. They are destroyed through _reflectors and not through the entries, which may
            // share one.
            _streamRoutingMap.clear();
            for (auto& kv : _reflectors)
            {
                destroyReflector(kv.second._reflector);
            }
            _reflectors.clear();
        },
        TaskExecutor::QF_NORMAL_PRIORITY, 0, OPS_BUCKET_REGISTRATIONS);
}

void Kestrix::cleanupConnections()
{
    _te.submitAndWait(
        "cleanupConnections",
        [this]() {
            _te.addToCounter(qocConnection, 1);
            _linkGraphNeedsUpdating = true;
            _routeMapNeedsUpdating = true;
            for (auto& kv : _connections)
            {
                kv.second->cleanup();
            }
            _connections.clear();
            // Batches still pending hold references on their target links, and freeing the
            // outboxes releases them. The server must have stopped running by now, or outboxFor()
            // could make a new outbox afterwards, and the event bases must still exist.
            freeOutboxes();
        },
        TaskExecutor::QF_NORMAL_PRIORITY, 0, OPS_BUCKET_CONNECTIONS);
}

// Leaves the per-stream counters and the executor's own figures alone, so the queue lines of the
// statistics view carry on from their old values.
void Kestrix::resetStats()
{
    _statusStats._healthChecks = 0;
    _statusStats._healthCheckRateEma.reset();
    _healthChecks = 0;
    _totalConnections = 0;
    _deniedConnections = 0;
    _rxPackets = 0;
    _rxBytes = 0;
    _txPackets = 0;
    _txBytes = 0;
    _rxBlobs = 0;
    _txBlobs = 0;
    _rxBlobBytes = 0;
    _txBlobBytes = 0;
    _statusStats._queueOps = 0;
    _statusStats._queueRateEma.reset();
    _statusStats._rxBytes = 0;
    _statusStats._txBytes = 0;
    _statusStats._rxRateEma.reset();
    _statusStats._txRateEma.reset();
}
