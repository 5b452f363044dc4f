// The console's views of the running server. Each runs on "kxMainQ", where the routing state
// changes, so it reads that state without locks and shows one point of the queue; the text is
// made in a stream of its own and printed whole.
#include "Kestrix.h"

#include "Log.h"
#include "KestrixEntry.h"
#include "UtilsClock.h"

#include <cstdio>
#include <iostream>
#include <locale>
#include <sstream>

namespace
{
    const char* const TAG = "Kestrix";
    const std::string LINE_99(99, '-');

    // Streaming a null char pointer is undefined behaviour, so peer ids and domain names pass
    // through here and print as nothing between their brackets or commas when null.
    const char* text(const char* s) { return s != nullptr ? s : ""; }

    // Accepts null, because a peer tracker may have no link at the moment. A missing link and a
    // protocol outside the two cases both come out as "-".
    const char* protocolName(IConnection* c)
    {
        if (c == nullptr)
        {
            return "-";
        }
        switch (c->getProtocol())
        {
            case ConfigurationObjects::Kestrix::kxpTlsTcp: return "tcp";
            case ConfigurationObjects::Kestrix::kxpTlsWs: return "ws";
            default: return "-";
        }
    }

    // Shared by the routing and connection views, so both list a link's sets in the same layout.
    // The link is dereferenced unchecked and must not be null; an empty set leaves just its
    // heading.
    void printTokenAndKeySets(std::ostream& os, IConnection* c)
    {
        os << "   client tokens:\n";
        for (uint16_t t : c->getClientTokenSet()) os << "     " << t << "\n";
        os << "   peer tokens:\n";
        for (const auto& k : c->getPeerKeySet()) os << "     " << k << "\n";
        os << "   subscribed to peer key set:\n";
        for (const auto& k : c->getSubscribedToPeerKeySet()) os << "     " << k << "\n";
        os << "   blocked token set:\n";
        for (uint16_t t : c->getBlockedTokenSet()) os << "     " << t << "\n";
    }

    // Writes by length, not up to a terminator, and flushes so the view shows at once even when
    // stdout is buffered. The parameter hides the helper text() inside this body.
    void emit(const std::string& text)
    {
        fwrite(text.data(), 1, text.size(), stdout);
        fflush(stdout);
    }

    // The environment's number formatting, for this view's stream only; the process's own output
    // keeps its locale.
    std::locale environmentLocale()
    {
        // The empty name picks the locale set in the environment. The constructor throws when the
        // system doesn't have that locale; the classic one then stands in, so a bad setting costs
        // the digit grouping and not the view.
        try
        {
            return std::locale("");
        }
        catch (const std::exception&)
        {
            return std::locale::classic();
        }
    }
}

// Called first in each queued view, so the executor's reporting counter grows when a view really
// runs, not when it is asked for.
void Kestrix::countReportingOperation()
{
    _te.addToCounter(qocReporting, 1);
}

// Must run on the queue, since it walks the peer map and takes the sizes of the routing maps
// without a lock. It writes to the stream it is given and leaves locale and output to showStats().
void Kestrix::printStats(std::ostream& os)
{
    TaskExecutor::Stats_t st;
    // Fills one copy of the executor's figures, from which all the queue lines below are printed;
    // the traffic totals are read from their counters one at a time.
    _te.getStats(&st);
    const uint64_t now = Utils::getWallclockMs();
    // A wall clock can be set back behind the start time, and the unsigned subtraction would then
    // wrap to a huge uptime; such a case counts as 0. The division is in integers, so 1999 ms
    // gives 1 second and 999 ms gives 0.
    const double uptime = static_cast<double>(now >= gg_processStartTs ? (now - gg_processStartTs) / 1000 : 0);
    // Within the first second there is no rate to show yet.
    auto perSec = [uptime](uint64_t v) { return uptime > 0 ? static_cast<double>(v) / uptime : 0.0; };
    // Prints the raw count and the same value in milliseconds: 2500000 ns is followed by 2.5 ms.
    // The division is by a double, so fractions of a millisecond survive.
    auto nanos = [&os](const char* label, uint64_t ns) {
        os << label << ns << " (" << static_cast<double>(ns) / 1000000.0 << " ms)\n";
    };
    os << "\n\t---Kestrix Stats--------------\n";
    os << "\tuptime secs..................." << uptime << "\n";
    os << "\tlp queue depth................" << st.lowPriorityDepth << "\n";
    os << "\tlp queue max depth............" << st.lowPriorityMaxDepth << "\n";
    os << "\tnp queue depth................" << st.normalPriorityDepth << "\n";
    os << "\tnp queue max depth............" << st.normalPriorityMaxDepth << "\n";
    os << "\n";
    os << "\tqueue wakeups................." << st.wakeups << "\n";
    os << "\tqueue spurious wakeups........" << st.spuriousWakeups << "\n";
    os << "\tqueue ops....................." << st.ops.opsExecuted << "\n";
    nanos("\tqueue min exec nanos..........", st.ops.minExecTimeNanos);
    nanos("\tqueue max exec nanos..........", st.ops.maxExecTimeNanos);
    nanos("\tqueue avg exec nanos..........", st.ops.avgExecTimeNanos);
    os << "\n";
    os << "\tlp queue denials.............." << st.lowPriorityQueueSubmitFailures << "\n";
    os << "\tnp queue denials.............." << st.normalPriorityQueueSubmitFailures << "\n";
    os << "\n";
    os << "\tlifetime connections.........." << _totalConnections.load() << "\n";
    os << "\tactive connections............" << _connections.size() << "\n";
    os << "\tdenied connections............" << _deniedConnections.load() << "\n";
    os << "\n";
    os << "\tthroughput\n";
    // An average over the whole uptime, not the current rate. Received and sent blobs are added,
    // so one message fanned out to three receivers counts as four; 300 received and 900 sent after
    // 60 seconds show as 20.
    os << "\t\tblob packets overall........" << perSec(_rxBlobs + _txBlobs) << "\n";
    os << "\t\tblob bytes overall.........." << perSec(_rxBlobBytes + _txBlobBytes) << "\n";
    os << "\n";
    os << "\trx\n";
    os << "\t\tpackets....................." << _rxPackets.load() << "\n";
    os << "\t\tbytes......................." << _rxBytes.load() << "\n";
    os << "\ttx\n";
    os << "\t\tpackets....................." << _txPackets.load() << "\n";
    os << "\t\tbytes......................." << _txBytes.load() << "\n";
    os << "\n\t---Streams---------------------------------------\n";
    os << "\tstream tokens.........." << _streamTokens.size() << "\n";
    os << "\tused tokens............" << _usedTokens.size() << "\n";
    os << "\tstreamLinks............" << _streamRoutingMap.size() << "\n";
    os << "\t\t---blobs\n";
    os << "\t\trx\n";
    os << "\t\t\tblobs.................." << _rxBlobs.load() << "\n";
    os << "\t\t\tbytes.................." << _rxBlobBytes.load() << "\n";
    os << "\t\ttx\n";
    os << "\t\t\tblobs.................." << _txBlobs.load() << "\n";
    os << "\t\t\tbytes.................." << _txBlobBytes.load() << "\n";
    os << "\n\t---Peers---------------------------------------\n";
    os << "\tmapSize.........." << _peerConnectionsMap.size() << "\n";
    os << "\t\t---peers\n";
    for (const auto& kv : _peerConnectionsMap)
    {
        PeerConnectionTracker* t = kv.second;
        IConnection* link = t->getLC();
        // Holds a reference of its own while the line is built, as the link is asked for its
        // protocol and traffic state in the middle of it. The release below has the same null
        // test, which keeps the two paired.
        if (link != nullptr) link->__add_a_reference();
        // A tracker without an outbound connection is shown as "dynamic". In the last column "?"
        // means there is no link at all, while "-" means a link that is not allowed to carry
        // traffic.
        os << "\t\t" << t->_id << ", " << t->_domainName << ", " << PeerConnectionTracker::stateName(t->_state)
           << (t->_outboundConnection == nullptr ? ", dynamic" : ", static") << ", " << protocolName(link) << ", "
           << (link == nullptr ? "?" : (link->getAllowTraffic() ? "traffic" : "-")) << "\n";
        if (link != nullptr) link->__release_a_reference();
    }
}

void Kestrix::printConfiguration(std::ostream& os)
{
    const auto& peers = _configuration.peeringConfiguration.peers;
    os << "id........................" << _configuration.id << "\n";
    os << "listenPort................" << _configuration.listenPort << "\n";
    os << "ioPools..................." << _configuration.ioPools << "\n";
    os << "peers....................." << peers.size() << "\n";
    os << "\n";
    for (const auto& p : peers)
    {
        os << p.id << " @ " << p.host.address << ":" << p.host.port << "\n";
    }
}

// Prints the token and reflector tables first, then the connections, then one block per routing
// entry, so that ids and reflector addresses met in a block can be looked up further above.
void Kestrix::printRouting(std::ostream& os)
{
    os << "\n\n\n";
    os << "\n---Used Tokens--------------\n";
    for (uint16_t t : _usedTokens) os << t << "\n";
    os << "\n---Stream Tokens--------------\n";
    for (const auto& kv : _streamTokens) os << kv.first << "=" << kv.second << "\n";
    os << "\n---Reflectors-----------------\n";
    for (const auto& kv : _reflectors)
    {
        // The address serves as the reflector's identity: the same value appears behind
        // "reflector:" in the routing map below, which shows the streams that use it.
        os << kv.first << ": useCount=" << kv.second._useCount << ", " << static_cast<const void*>(kv.second._reflector)
           << "\n";
    }
    os << "\n---Connections-----------------\n";
    for (const auto& kv : _connections)
    {
        IConnection* c = kv.second;
        os << "id=" << c->getId() << ", type=" << static_cast<int>(c->getType()) << "\n";
        printTokenAndKeySets(os, c);
    }
    os << "\n---Routing Map--------------\n";
    for (const auto& kv : _streamRoutingMap)
    {
        const StreamRoutingEntry_t& e = kv.second;
        os << LINE_99 << "\n";
        os << kv.first;
        // All four parts must be set. An entry with a receive address and port but a transmit port
        // of 0 is listed as "no-multicast".
        if (!e._mcRxAddress.empty() && e._mcRxPort > 0 && !e._mcTxAddress.empty() && e._mcTxPort > 0)
        {
            os << " - multicast @ " << e._mcRxAddress << ":" << e._mcRxPort << "/" << e._mcTxAddress << ":"
               << e._mcTxPort;
        }
        else
        {
            os << " - no-multicast";
        }
        // Tested apart from the addresses, because a stream can have these without a reflector.
        // Forwarding goes by this pointer, so "no reflector" means that nothing is sent to
        // multicast, whatever addresses are printed before it.
        if (e._multicastReflector != nullptr)
        {
            os << ", reflector: " << static_cast<const void*>(e._multicastReflector);
        }
        else
        {
            os << ", no reflector";
        }
        os << "\n";
        os << "\n   ---Clients\n";
        // The pointers can be used without a lookup in _connections, because a routing entry keeps
        // a reference on its clients and peers until it gives them up.
        for (IConnection* c : e._clients)
        {
            os << "   " << "id=" << c->getId() << ", type=" << static_cast<int>(c->getType()) << "\n";
        }
        os << "\n   ---Peers\n";
        for (const auto& p : e._peers)
        {
            // The stream name is the entry's and is the same for all its peers. A peer marked "-"
            // is subscribed but gets none of the stream's messages, since forwarding skips links
            // that may not carry traffic.
            os << "  " << " [" << text(p._connection->getPeerId()) << "] from ["
               << text(p._connection->getPeerDomainName()) << "] wants [" << e._name << "]"
               << (p._connection->getAllowTraffic() ? " traffic" : "-") << "\n";
        }
    }
    os << LINE_99 << "\n";
    os << "\n\n\n";
}

// Differs from the connection part of printRouting() by adding the peer's id, domain and traffic
// state to each link's heading.
void Kestrix::printConnections(std::ostream& os)
{
    os << "\n---Connections-----------------\n";
    for (const auto& kv : _connections)
    {
        IConnection* c = kv.second;
        os << "\n   " << "id=" << c->getId() << ", peerId=" << text(c->getPeerId())
           << ", mn=" << text(c->getPeerDomainName()) << ", mid=" << c->getPeerDomainId()
           << ", type=" << static_cast<int>(c->getType()) << ", " << (c->getAllowTraffic() ? "traffic" : "-") << "\n";
        printTokenAndKeySets(os, c);
    }
    os << LINE_99 << "\n";
    os << "\n\n\n";
}

// Returns once the task is queued, before anything is printed. Housekeeping calls it from the
// queue itself, which works because it doesn't wait for the result. If the queue refuses the task,
// the view is logged as failed and not retried.
void Kestrix::showStats()
{
    if (!_te.submit("showStats", [this]() {
            countReportingOperation();
            std::ostringstream os;
            // Must come before printStats(), as a locale affects only what is written afterwards.
            // With US English settings 1234567 then reads 1,234,567.
            os.imbue(environmentLocale());
            printStats(os);
            emit(os.str());
        }))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for showStats()");
    }
}

void Kestrix::showQueueFunctionCounts()
{
    if (!_te.submit("showQueueFunctionCounts", [this]() {
            countReportingOperation();
            // The executor does this dump itself, so there is no stream and no emit() here.
            _te.dumpFunctionCounts();
        }))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for showQueueFunctionCounts()");
    }
}

void Kestrix::showConfiguration()
{
    if (!_te.submit("showConfiguration", [this]() {
            countReportingOperation();
            // Not given the environment's locale, unlike the statistics: ids and ports should stay
            // plain digits that can be copied, 12345 and not 12,345.
            std::ostringstream os;
            printConfiguration(os);
            emit(os.str());
        }))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for showConfiguration()");
    }
}

void Kestrix::showRouting()
{
    if (!_te.submit("showRouting", [this]() {
            countReportingOperation();
            std::ostringstream os;
            printRouting(os);
            emit(os.str());
        }))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for showRouting()");
    }
}

void Kestrix::showConnections()
{
    if (!_te.submit("showConnections", [this]() {
            countReportingOperation();
            std::ostringstream os;
            printConnections(os);
            emit(os.str());
        }))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for showConnections()");
    }
}
