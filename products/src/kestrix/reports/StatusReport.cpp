// The status report: what "kxMainQ" copies of the server's state, and the document built from the
// copy on "cmdAndReporting".
#include "StatusReport.h"

#include "Kestrix.h"
#include "Log.h"
#include "QueueAssert.h"
#include "ReportFiles.h"
#include "UtilsClock.h"
#include "entry/KestrixEntry.h"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

namespace
{
    // Copies the server's state into a plain snapshot on the main queue, then turns that copy into
    // JSON on the reporting queue. produceStatusReportIfNeeded is the entry point: it checks that
    // a report is enabled and due, takes the snapshot, sets the next due time and submits the rest
    // as a task. Snapshot taking also advances the moving averages kept in _statusStats, so it
    // changes state as well as reading it. The text builder reads nothing but the snapshot, which
    // is what lets it run on another thread without locks.
    const char* const TAG = "Kestrix";
}

// Holds values, not pointers into the server, so routing can go on changing its maps and links
// while the text is built. A new report item needs three edits: a field here, its copy in
// takeStatusSnapshot or takeLinks, and its key in buildStatusReportText.
struct StatusReport::StatusSnapshot
{
    std::string id;
    std::string domainName;
    std::string instanceId;
    std::string fileName;
    std::string runCmd;
    int intervalSecs = 0;
    int normalTaskBias = 0;
    bool includeLinks = false;
    bool includePeerLinkDetails = false;
    bool includeClientLinkDetails = false;
    ConfigurationObjects::KestrixServerLimits limits;

    TaskExecutor::Stats_t queue{};
    TaskExecutor::Ops_t buckets[Kestrix::OPS_BUCKET_COUNT]{};
    IPoolBase::PoolStats_t pool{};
    double cpu = 0;
    uint64_t wallMs = 0;
    uint64_t processStartMs = 0;

    uint64_t activeConnections = 0, deniedConnections = 0, totalConnections = 0;
    uint64_t rxPackets = 0, rxBytes = 0, txPackets = 0, txBytes = 0;
    uint64_t rxBlobs = 0, txBlobs = 0, rxBlobBytes = 0, txBlobBytes = 0;
    uint64_t healthChecks = 0;
    double healthCheckRate = 0, queueRate = 0, rxRate = 0, txRate = 0, throughputRate = 0;

    uint64_t paths = 0, reflectors = 0, streams = 0;
    // These link figures are filled by takeLinks alone, so they stay at zero when includeLinks is
    // off.
    uint64_t clientLinks = 0, peerLinks = 0;
    uint64_t trackers = 0, configuredTrackers = 0, leafConnected = 0, configuredConnected = 0;
    std::vector<std::string> clientAddresses;

    struct Peer
    {
        std::string id;
        uint64_t failedConnections = 0;
        int state = 0;
        // Tells whether a live link was found; the link fields below keep their defaults when it
        // is false.
        bool linked = false;
        std::string address;
        bool allowsTraffic = false;
        std::set<std::string> caps;
        std::string domainName;
        bool leaf = false;
        bool rt = false;
        float procMs = 0;
        uint32_t rtMs = 0;
        uint32_t rtRating = 0;
    };
    std::vector<Peer> peers;
};

// Must run on the main queue, because it walks live maps and counters without a lock. Calling it
// has a side effect: the averages take one more sample at nowMs, so an extra call between reports
// shifts the rates that the next report shows.
std::shared_ptr<StatusReport::StatusSnapshot> StatusReport::takeStatusSnapshot(uint64_t nowMs)
{
    auto s = std::make_shared<StatusSnapshot>();
    const ConfigurationObjects::KestrixServer& cfg = _kx.getConfiguration();
    const auto& sr = cfg.statusReport;
    s->id = cfg.id;
    s->domainName = cfg.domainName;
    s->instanceId = g_instanceId;
    // The file name and command travel with the copy, so the reporting task uses the configuration
    // as it was when the figures were taken, without reading it from another thread.
    s->fileName = sr.fileName;
    s->runCmd = sr.runCmd;
    s->intervalSecs = sr.intervalSecs;
    s->normalTaskBias = static_cast<int>(cfg.normalTaskQueueBias);
    s->includeLinks = sr.includeLinks;
    s->includePeerLinkDetails = sr.includePeerLinkDetails;
    s->includeClientLinkDetails = sr.includeClientLinkDetails;
    s->limits = cfg.limits;

    TaskExecutor& te = _kx.getMainQueue();
    te.getStats(&s->queue);
    for (int i = 0; i < Kestrix::OPS_BUCKET_COUNT; i++)
    {
        te.getOpsBucket(i, &s->buckets[i]);
    }
    _kx.getBufferPool()->getStats(&s->pool);
    s->cpu = _kx.processMonitor().getSystemCpuPercentageUse();
    // Wall-clock time is for the printed timestamps and the uptime; nowMs, the monotonic time, is
    // for the rates. Mixing the two would let a clock adjustment distort the averages.
    s->wallMs = Utils::getWallclockMs();
    s->processStartMs = gg_processStartTs;

    const RelayCounters& counters = _kx.counters();
    // This is the present size of the connection table, unlike the denied and total figures after
    // it, which are copied from running counters.
    s->activeConnections = _kx.connections().size();
    s->deniedConnections = counters.deniedConnections;
    s->totalConnections = counters.totalConnections;
    s->rxPackets = counters.rxPackets;
    s->rxBytes = counters.rxBytes;
    s->txPackets = counters.txPackets;
    s->txBytes = counters.txBytes;
    s->rxBlobs = counters.rxBlobs;
    s->txBlobs = counters.txBlobs;
    s->rxBlobBytes = counters.rxBlobBytes;
    s->txBlobBytes = counters.txBlobBytes;
    s->healthChecks = counters.healthChecks;

    // The averages are fed running totals together with the time of the sample, not the difference
    // since the last report. The updates have to come before the get() calls below, or the
    // snapshot would carry the rates of the previous report.
    StatusStats_t& st = _statusStats;
    st._healthChecks = s->healthChecks;
    st._healthCheckRateEma.update(static_cast<double>(st._healthChecks), nowMs);
    st._queueOps = s->queue.ops.opsExecuted;
    st._queueRateEma.update(static_cast<double>(st._queueOps), nowMs);
    st._rxBytes = s->rxBytes;
    st._txBytes = s->txBytes;
    st._throughputBytes = st._rxBytes + st._txBytes;
    // Byte totals are multiplied by 8, so these three rates are in bits while the byte counts in
    // the report remain bytes: 1,000 bytes enter the average as 8,000.
    st._rxRateEma.update(static_cast<double>(st._rxBytes) * 8, nowMs);
    st._txRateEma.update(static_cast<double>(st._txBytes) * 8, nowMs);
    st._throughputRateEma.update(static_cast<double>(st._throughputBytes) * 8, nowMs);
    s->healthCheckRate = st._healthCheckRateEma.get();
    s->queueRate = st._queueRateEma.get();
    s->rxRate = st._rxRateEma.get();
    s->txRate = st._txRateEma.get();
    s->throughputRate = st._throughputRateEma.get();

    const RoutingMap::Map_t& routes = _kx.routingMap().entries();
    for (const auto& kv : routes)
    {
        const RoutingMap::StreamRoutingEntry_t& e = kv.second;
        const bool hasReflector = e._multicastReflector != nullptr;
        // Each client, peer and reflector on a stream counts as two paths. A stream with 3
        // clients, 1 peer and a reflector adds 2 * (3 + 1 + 1) = 10; without the reflector it adds
        // 8.
        s->paths += 2 * (e._clients.size() + e._peers.size() + (hasReflector ? 1 : 0));
        s->reflectors += hasReflector ? 1 : 0;
    }
    s->streams = routes.size();

    // The walk over trackers and connections grows with the number of links and runs on the main
    // queue, so it is done only when the report is to list them.
    if (sr.includeLinks)
    {
        takeLinks(*s);
    }
    return s;
}

// Makes two separate passes: the trackers give the peer totals and details, then the connection
// table gives the client and peer link counts. The two peer figures can differ, since a tracker
// without a link is counted in the first and has no connection to count in the second.
void StatusReport::takeLinks(StatusSnapshot& s)
{
    const auto& sr = _kx.getConfiguration().statusReport;
    const PeerLinks::Trackers_t& trackers = _kx.peerLinks().trackers();
    s.trackers = trackers.size();
    for (const auto& kv : trackers)
    {
        PeerConnectionTracker* t = kv.second.get();
        // A tracker with an outbound side counts as configured, whether or not it is linked at the
        // moment.
        if (t->outbound() != nullptr)
        {
            s.configuredTrackers++;
        }
        // The reference is kept in a local for the whole of this pass, so the null test and the
        // reads below concern the same link.
        RefPtr<IConnection> link(t->getLC());
        StatusSnapshot::Peer p;
        // These three are known without a link, so a peer that is down still shows its id, its
        // failed attempts and its state.
        p.id = t->_id;
        p.failedConnections = t->_failedAttempts;
        p.state = static_cast<int>(t->_state);
        if (link)
        {
            p.linked = true;
            // The leaf flag picks which connected total goes up. With three trackers, one linked
            // to a leaf, one linked to another peer and one unlinked, the totals are 3 trackers, 1
            // leaf connected and 1 configured connected.
            p.leaf = link->isPeerDomainLeaf();
            (p.leaf ? s.leafConnected : s.configuredConnected)++;
            if (sr.includePeerLinkDetails)
            {
                // The name can be null, and building a std::string from a null pointer is
                // undefined, so it becomes an empty string.
                const char* dn = link->getPeerDomainName();
                p.address = link->getRemoteConnectedAddress();
                p.domainName = dn != nullptr ? dn : "";
                p.allowsTraffic = link->getAllowTraffic();
                p.caps = link->getAllCaps();
                p.rt = link->doesPeerSupportRt();
                // Without round-trip support the timings stay at zero, and the text leaves their
                // keys out so that a zero is not taken for a measurement.
                if (p.rt)
                {
                    p.procMs = link->peerLastServerProcessingMs();
                    p.rtMs = link->peerLastRtMs();
                    p.rtRating = link->peerLastRtRating();
                }
            }
        }
        // Placed outside the link test so that unlinked peers are listed too. The entry is moved,
        // so p must not be read after this.
        if (sr.includePeerLinkDetails)
        {
            s.peers.push_back(std::move(p));
        }
    }
    for (const auto& kv : _kx.connections().all())
    {
        IConnection* c = kv.second.get();
        // Whatever is not a client connection is counted as a peer link, so a new connection type
        // would fall into that count unless it gets its own branch.
        if (c->getType() == IConnection::ctClient)
        {
            s.clientLinks++;
            if (sr.includeClientLinkDetails)
            {
                s.clientAddresses.push_back(c->getRemoteConnectedAddress());
            }
        }
        else
        {
            s.peerLinks++;
        }
    }
}

// Static and limited to the snapshot by design: anything read from the server here would be read
// off its own queue.
std::string StatusReport::buildStatusReportText(const StatusSnapshot& s)
{
    using nlohmann::json;
    // A limit of zero or less gives 0, which also avoids dividing by zero. 25 of a limit of 200 is
    // 12.5 percent; the same 25 with a limit of 0 is 0. The casts come before the division, which
    // would otherwise drop the fraction.
    auto pct = [](uint64_t count, int64_t limit) -> double {
        return limit <= 0 ? 0.0
                          : ReportFiles::roundUp3(static_cast<double>(count) / static_cast<double>(limit) * 100.0);
    };
    auto timings = [](const TaskExecutor::Ops_t& o) {
        return json{{"avgExecNanos", o.avgExecTimeNanos}, {"maxExecNanos", o.maxExecTimeNanos},
                    {"minExecNanos", o.minExecTimeNanos}};
    };
    // Whole seconds, with the remainder dropped: 12,999 ms gives 12.
    const uint64_t wallSecs = s.wallMs / 1000;

    json doc = json::object();
    doc["connections"] = {{"active", s.activeConnections}, {"denied", s.deniedConnections},
                          {"total", s.totalConnections}};
    doc["domainName"] = s.domainName;
    doc["healthChecks"] = {{"count", s.healthChecks}, {"rateEma", ReportFiles::roundUp3(s.healthCheckRate)}};
    doc["id"] = s.id;
    doc["instanceId"] = s.instanceId;
    // When links are excluded the whole "links" key is missing, rather than present with zeros, so
    // a reader has to allow for its absence.
    if (s.includeLinks)
    {
        json clients = {{"count", s.clientLinks}};
        if (s.includeClientLinkDetails)
        {
            clients["list"] = s.clientAddresses;
        }
        json peers = {{"configuredConnectedCount", s.configuredConnected},
                      {"configuredCount", s.configuredTrackers},
                      {"count", s.trackers},
                      {"leafConnectedCount", s.leafConnected}};
        if (s.includePeerLinkDetails)
        {
            // Started as an explicit array because a default json value is null; with no peers the
            // list is then written as [].
            json list = json::array();
            for (const auto& p : s.peers)
            {
                json e = {{"failedConnections", p.failedConnections}, {"id", p.id}, {"state", p.state}};
                // An unlinked peer is written with just its id, state and failures; the keys below
                // would hold nothing but defaults.
                if (p.linked)
                {
                    e["address"] = p.address;
                    e["allowsTraffic"] = p.allowsTraffic;
                    // The capabilities come out in the set's sorted order, so the same set gives
                    // the same text in each report.
                    e["caps"] = json(std::vector<std::string>(p.caps.begin(), p.caps.end()));
                    e["domainName"] = p.domainName;
                    // 2 marks a leaf and 1 any other linked peer; readers of the report depend on
                    // these numbers.
                    e["type"] = p.leaf ? 2 : 1;
                    if (p.rt)
                    {
                        e["procMs"] = p.procMs;
                        e["rtMs"] = p.rtMs;
                        e["rtRating"] = p.rtRating;
                    }
                }
                list.push_back(std::move(e));
            }
            peers["list"] = std::move(list);
        }
        doc["links"] = {{"clients", std::move(clients)}, {"peers", std::move(peers)}};
    }
    // Measured against the limits copied with the snapshot, so count and limit belong to the same
    // moment even if the configuration changes before the text is built.
    doc["loadPercentages"] = {{"clients", pct(s.clientLinks, s.limits.maxClients)},
                              {"paths", pct(s.paths, s.limits.maxStreamPaths)},
                              {"peers", pct(s.peerLinks, s.limits.maxPeers)},
                              {"reflectors", pct(s.reflectors, s.limits.maxMulticastReflectors)},
                              {"streams", pct(s.streams, s.limits.maxRegisteredStreams)}};
    doc["memory"] = {{"primaryBufferPool",
                      {{"activeObjects", s.pool.activeObjects},
                       {"allocationDenials", s.pool.allocationDenials},
                       {"allocations", s.pool.allocations},
                       {"cacheHits", s.pool.cacheHits},
                       {"cacheMisses", s.pool.cacheMisses},
                       {"denialPercentage", ReportFiles::roundUp3(s.pool.denialRatio)},
                       {"hitPercentage", ReportFiles::roundUp3(s.pool.hitRatio)},
                       {"maxActiveObjects", s.pool.maxActiveObjects},
                       {"maxPooledBytes", s.pool.maxPooledBytes},
                       {"missPercentage", ReportFiles::roundUp3(s.pool.missRatio)},
                       {"pooledBytes", s.pool.pooledBytes},
                       {"pooledObjects", s.pool.pooledObjects},
                       {"releases", s.pool.releases}}}};
    // The top-level timings cover the queue as a whole, and "detailedTimings" splits them by
    // bucket. The key names differ from the bucket names: "streamPackets" is the streams and media
    // bucket, while "streams" is the registrations bucket.
    doc["queue"] = {{"avgExecNanos", s.queue.ops.avgExecTimeNanos},
                    {"detailedTimings",
                     {{"connections", timings(s.buckets[Kestrix::OPS_BUCKET_CONNECTIONS])},
                      {"houseKeeping", timings(s.buckets[Kestrix::OPS_BUCKET_HOUSEKEEPING])},
                      {"rt", timings(s.buckets[Kestrix::OPS_BUCKET_ROUNDTRIPS])},
                      {"streamPackets", timings(s.buckets[Kestrix::OPS_BUCKET_STREAMS_AND_MEDIA])},
                      {"streams", timings(s.buckets[Kestrix::OPS_BUCKET_REGISTRATIONS])}}},
                    {"lowPriorityQueueDepth", s.queue.lowPriorityDepth},
                    {"lowPriorityQueueFailures", s.queue.lowPriorityQueueSubmitFailures},
                    {"lowPriorityQueueMaxDepth", s.queue.lowPriorityMaxDepth},
                    {"maxExecNanos", s.queue.ops.maxExecTimeNanos},
                    {"minExecNanos", s.queue.ops.minExecTimeNanos},
                    {"normalPriorityQueueDepth", s.queue.normalPriorityDepth},
                    {"normalPriorityQueueFailures", s.queue.normalPriorityQueueSubmitFailures},
                    {"normalPriorityQueueMaxDepth", s.queue.normalPriorityMaxDepth},
                    {"normalTaskBias", s.normalTaskBias},
                    {"ops", {{"count", s.queue.ops.opsExecuted}, {"rateEma", ReportFiles::roundUp3(s.queueRate)}}},
                    {"spuriousWakeups", s.queue.spuriousWakeups},
                    {"wakeUps", s.queue.wakeups}};
    doc["routing"] = {{"blobs",
                       {{"rx", {{"bytes", s.rxBlobBytes}, {"packets", s.rxBlobs}}},
                        {"tx", {{"bytes", s.txBlobBytes}, {"packets", s.txBlobs}}}}},
                      {"paths", s.paths},
                      {"streams", s.streams}};
    doc["rx"] = {{"bytes", s.rxBytes}, {"packets", s.rxPackets}, {"rateEma", ReportFiles::roundUp3(s.rxRate)}};
    doc["systemCpuLoad"] = s.cpu;
    doc["throughput"] = {{"bytes", s.rxBytes + s.txBytes}, {"rateEma", ReportFiles::roundUp3(s.throughputRate)}};
    doc["ts"] = wallSecs;
    // A negative interval is clamped to 0 before the cast, which would otherwise wrap it to a huge
    // unsigned number. With ts 1,000 and an interval of 60 this is 1,060; it is an estimate, as
    // the report is produced at the first call after it falls due.
    doc["tsNext"] = wallSecs + static_cast<uint64_t>(s.intervalSecs > 0 ? s.intervalSecs : 0);
    doc["tx"] = {{"bytes", s.txBytes}, {"packets", s.txPackets}, {"rateEma", ReportFiles::roundUp3(s.txRate)}};
    // The wall clock can be set back to before the process start, and the unsigned subtraction
    // would then wrap, so uptime falls to 0. Otherwise 95,500 ms against a start of 30,000 ms
    // gives 65 seconds.
    doc["uptime"] = s.wallMs >= s.processStartMs ? (s.wallMs - s.processStartMs) / 1000 : 0;
    doc["version"] = KESTRIX_VERSION_TEXT;
    // Names from far ends may not be valid UTF-8: they are written with replacement characters
    // rather than losing the whole report.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Meant to be called often from the main queue; the checks for enabled and due are cheap, and the
// snapshot is taken only after both pass.
void StatusReport::produceStatusReportIfNeeded()
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    const auto& sr = _kx.getConfiguration().statusReport;
    if (!sr.enabled)
    {
        return;
    }
    const uint64_t now = Utils::getTickMs();
    // start() sets the due time to 0, so the first call after it passes this check.
    if (now < _nextStatusReportTs)
    {
        return;
    }
    std::shared_ptr<StatusSnapshot> snap = takeStatusSnapshot(now);
    // Counted from this call, not from the previous due time, so late calls do not lead to a burst
    // of reports: a call at 10,250 ms with a 60 second interval makes the next one due at 70,250
    // ms. It is set before the submit, so when the queue refuses the task this report is dropped
    // and the next attempt waits a full interval.
    _nextStatusReportTs = now + static_cast<uint64_t>(sr.intervalSecs) * 1000;
    // The captured shared_ptr keeps the snapshot alive after this method returns. The report
    // object itself is captured as a bare pointer, so it has to outlive the tasks queued here.
    if (!_kx.reportingQueue().submit("produceStatusReportIfNeeded", [this, snap]() {
            _kx.reportFiles().writeReportAndRunCommand(snap->fileName, buildStatusReportText(*snap), snap->runCmd,
                                                       "failed to write status report to '%s'");
        }))
    {
        LOG_W(TAG, "TaskExecutor enqueue failure for produceStatusReportIfNeeded()");
    }
}

// Touches only this report's own figures. The server's counters and the queue's statistics keep
// their values, and the next snapshot copies them again.
void StatusReport::resetStats()
{
    _statusStats._healthChecks = 0;
    _statusStats._healthCheckRateEma.reset();
    _statusStats._queueOps = 0;
    _statusStats._queueRateEma.reset();
    _statusStats._rxBytes = 0;
    _statusStats._txBytes = 0;
    _statusStats._rxRateEma.reset();
    _statusStats._txRateEma.reset();
}
