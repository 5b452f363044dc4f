// The console's views of the running server. Each runs on "kxMainQ", where the routing state
// changes, so it reads that state without locks and shows one point of the queue; the text is
// made in a stream of its own and printed whole.
#include "ConsoleViews.h"

#include "Kestrix.h"
#include "Log.h"
#include "QueueAssert.h"
#include "UtilsClock.h"
#include "entry/KestrixEntry.h"

#include <cstdio>
#include <iostream>
#include <locale>
#include <sstream>

namespace
{
    const char* const TAG = "Kestrix";
    const std::string LINE_99(99, '-');

    // Streaming a null char pointer is undefined, so a missing name is shown as empty text.
    const char* text(const char* s) { return s != nullptr ? s : ""; }

    // Takes null, since printPeers() passes the link of a peer that may have none; "-" therefore
    // stands for no link as well as for a protocol other than the two named.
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

    // Shared by the routing and connection views, so both list the sets in the same form. The
    // connection must not be null, and a set with no members still shows its heading.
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

    void emit(const std::string& text)
    {
        // Written by length and not as a format, so a percent sign in a peer's name or a stream
        // key comes out unchanged. The flush makes the view appear at once even where stdout is
        // buffered.
        fwrite(text.data(), 1, text.size(), stdout);
        fflush(stdout);
    }

    // The environment's number formatting, for this view's stream only; the process's own output
    // keeps its locale.
    std::locale environmentLocale()
    {
        try
        {
            return std::locale("");
        }
        catch (const std::exception&)
        {
            // The locale constructor throws when the environment names a locale the system does
            // not have; the view is then printed with plain number formatting rather than not at
            // all.
            return std::locale::classic();
        }
    }
}

// Called inside the queued task, so a view that the queue refused is not counted.
void ConsoleViews::countReportingOperation()
{
    _kx.getMainQueue().addToCounter(Kestrix::qocReporting, 1);
}

// Writes the main queue's figures, the connection and traffic totals, the sizes of the routing
// tables and, through printPeers(), the peers. The sizes are read from live containers, which is
// why it has to run on the main queue.
void ConsoleViews::printStats(std::ostream& os)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    const RelayCounters& n = _kx.counters();
    TaskExecutor::Stats_t st;
    // Copied once, so all the queue lines below come from the same reading.
    _kx.getMainQueue().getStats(&st);
    const uint64_t now = Utils::getWallclockMs();
    // The division is on integers, so uptime counts whole seconds: 2500 ms gives 2. If the wall
    // clock was set back to before the start, the unsigned subtraction would wrap to a huge
    // number, so uptime is shown as 0 instead.
    const double uptime = static_cast<double>(now >= gg_processStartTs ? (now - gg_processStartTs) / 1000 : 0);
    // Within the first second there is no rate to show yet.
    auto perSec = [uptime](uint64_t v) { return uptime > 0 ? static_cast<double>(v) / uptime : 0.0; };
    // Shows a time twice, raw and in milliseconds: 2500000 is followed by 2.5 ms.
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
    os << "\tlifetime connections.........." << n.totalConnections.load() << "\n";
    os << "\tactive connections............" << _kx.connections().size() << "\n";
    os << "\tdenied connections............" << n.deniedConnections.load() << "\n";
    os << "\n";
    os << "\tthroughput\n";
    // Averages over the whole uptime, not current rates: 300 blobs received and 500 sent in 20
    // seconds show as 40.
    os << "\t\tblob packets overall........" << perSec(n.rxBlobs + n.txBlobs) << "\n";
    os << "\t\tblob bytes overall.........." << perSec(n.rxBlobBytes + n.txBlobBytes) << "\n";
    os << "\n";
    os << "\trx\n";
    os << "\t\tpackets....................." << n.rxPackets.load() << "\n";
    os << "\t\tbytes......................." << n.rxBytes.load() << "\n";
    os << "\ttx\n";
    os << "\t\tpackets....................." << n.txPackets.load() << "\n";
    os << "\t\tbytes......................." << n.txBytes.load() << "\n";
    const StreamTokens& tokens = _kx.routingMap().tokens();
    os << "\n\t---Streams---------------------------------------\n";
    os << "\tstream tokens.........." << tokens.byKey().size() << "\n";
    os << "\tused tokens............" << tokens.used().size() << "\n";
    os << "\tstreamLinks............" << _kx.routingMap().entries().size() << "\n";
    os << "\t\t---blobs\n";
    os << "\t\trx\n";
    os << "\t\t\tblobs.................." << n.rxBlobs.load() << "\n";
    os << "\t\t\tbytes.................." << n.rxBlobBytes.load() << "\n";
    os << "\t\ttx\n";
    os << "\t\t\tblobs.................." << n.txBlobs.load() << "\n";
    os << "\t\t\tbytes.................." << n.txBlobBytes.load() << "\n";
    printPeers(os);
}

// Has no queue check of its own and relies on that of printStats(), which calls it last.
void ConsoleViews::printPeers(std::ostream& os)
{
    const PeerLinks::Trackers_t& trackers = _kx.peerLinks().trackers();
    os << "\n\t---Peers---------------------------------------\n";
    os << "\tmapSize.........." << trackers.size() << "\n";
    os << "\t\t---peers\n";
    for (const auto& kv : trackers)
    {
        PeerConnectionTracker* t = kv.second.get();
        // Null while the peer has no link; the line is still printed, with "-" for the protocol
        // and "?" for the traffic.
        RefPtr<IConnection> link(t->getLC());
        // A peer without an outbound side is shown as dynamic, any other as static. In the last
        // column "?" means no link, while "-" means a link that does not allow traffic.
        os << "\t\t" << t->_id << ", " << t->_domainName << ", " << PeerConnectionTracker::stateName(t->_state)
           << (t->outbound() == nullptr ? ", dynamic" : ", static") << ", " << protocolName(link.get()) << ", "
           << (!link ? "?" : (link->getAllowTraffic() ? "traffic" : "-")) << "\n";
    }
}

void ConsoleViews::printConfiguration(std::ostream& os)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    const ConfigurationObjects::KestrixServer& cfg = _kx.getConfiguration();
    // The peers come from the peering that the links work with at this moment, while the other
    // values come from the server's configuration.
    const auto& peers = _kx.peerLinks().peeringInForce().peers;
    os << "id........................" << cfg.id << "\n";
    os << "listenPort................" << cfg.listenPort << "\n";
    os << "ioPools..................." << cfg.ioPools << "\n";
    os << "peers....................." << peers.size() << "\n";
    os << "\n";
    for (const auto& p : peers)
    {
        os << p.id << " @ " << p.host.address << ":" << p.host.port << "\n";
    }
}

// Dumps the routing state from the token tables down to the single routes. Clients and peers of a
// route are given by id only; their token and key sets are under Connections, so the two sections
// are read together.
void ConsoleViews::printRouting(std::ostream& os)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    const StreamTokens& tokens = _kx.routingMap().tokens();
    os << "\n\n\n";
    os << "\n---Used Tokens--------------\n";
    for (uint16_t t : tokens.used()) os << t << "\n";
    os << "\n---Stream Tokens--------------\n";
    for (const auto& kv : tokens.byKey()) os << kv.first << "=" << kv.second << "\n";
    os << "\n---Reflectors-----------------\n";
    for (const auto& kv : _kx.reflectors().all())
    {
        // The reflector's address is printed so that it can be compared with the one shown at a
        // route below, which tells the routes that use it.
        os << kv.first << ": useCount=" << kv.second._useCount << ", "
           << static_cast<const void*>(kv.second._reflector.get()) << "\n";
    }
    os << "\n---Connections-----------------\n";
    for (const auto& kv : _kx.connections().all())
    {
        IConnection* c = kv.second.get();
        os << "id=" << c->getId() << ", type=" << static_cast<int>(c->getType()) << "\n";
        printTokenAndKeySets(os, c);
    }
    os << "\n---Routing Map--------------\n";
    for (const auto& kv : _kx.routingMap().entries())
    {
        const RoutingMap::StreamRoutingEntry_t& e = kv.second;
        os << LINE_99 << "\n";
        os << kv.first;
        // Both addresses and both ports are needed: a route with a receive port of 5000 but a
        // transmit port of 0 is shown as no-multicast. RouteMapReport applies the same condition.
        if (!e._mcRxAddress.empty() && e._mcRxPort > 0 && !e._mcTxAddress.empty() && e._mcTxPort > 0)
        {
            os << " - multicast @ " << e._mcRxAddress << ":" << e._mcRxPort << "/" << e._mcTxAddress << ":"
               << e._mcTxPort;
        }
        else
        {
            os << " - no-multicast";
        }
        // Tested apart from the addresses, so a route may show multicast addresses and still have
        // no reflector.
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
        for (const RefPtr<IConnection>& c : e._clients)
        {
            os << "   " << "id=" << c->getId() << ", type=" << static_cast<int>(c->getType()) << "\n";
        }
        os << "\n   ---Peers\n";
        // A peer is listed because it has an entry at this route, whether or not its link allows
        // traffic; the flag at the end of the line tells which.
        for (const auto& p : e._peers)
        {
            os << "  " << " [" << text(p._connection->getPeerId()) << "] from ["
               << text(p._connection->getPeerDomainName()) << "] wants [" << e._name << "]"
               << (p._connection->getAllowTraffic() ? " traffic" : "-") << "\n";
        }
    }
    os << LINE_99 << "\n";
    os << "\n\n\n";
}

// The same connections as in the routing view, with the peer's names and the traffic flag added. A
// connection without a peer id or domain name shows those fields empty.
void ConsoleViews::printConnections(std::ostream& os)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    os << "\n---Connections-----------------\n";
    for (const auto& kv : _kx.connections().all())
    {
        IConnection* c = kv.second.get();
        os << "\n   " << "id=" << c->getId() << ", peerId=" << text(c->getPeerId())
           << ", mn=" << text(c->getPeerDomainName()) << ", mid=" << c->getPeerDomainId()
           << ", type=" << static_cast<int>(c->getType()) << ", " << (c->getAllowTraffic() ? "traffic" : "-") << "\n";
        printTokenAndKeySets(os, c);
    }
    os << LINE_99 << "\n";
    os << "\n\n\n";
}

// The common path of the views: posts one task that counts the operation, fills a fresh stream
// through the given member function and prints the result. The task holds a pointer to this
// object, which therefore has to live until the task has run.
void ConsoleViews::showView(const char* name, void (ConsoleViews::*print)(std::ostream&), bool localNumbers)
{
    if (!_kx.getMainQueue().submit(name, [this, print, localNumbers]() {
            countReportingOperation();
            std::ostringstream os;
            if (localNumbers)
            {
                // Set before printing, because a stream formats each number as it is inserted; a
                // later change would not affect text already made.
                os.imbue(environmentLocale());
            }
            (this->*print)(os);
            // One write for the whole view, after all of it is made, so the routing state is not
            // read in between partial outputs.
            emit(os.str());
        }))
    {
        // A refused view is only logged; nothing is printed and nothing is tried again.
        LOG_F(TAG, "TaskExecutor enqueue failure for %s()", name);
    }
}

void ConsoleViews::showStats()
{
    // Large totals are easier to read with the local grouping, such as 1,234,567 where the locale
    // groups by thousands.
    showView("showStats", &ConsoleViews::printStats, true);
}

void ConsoleViews::showConfiguration()
{
    // Ports and ids must stay plain: grouping would turn port 49152 into 49,152. The routing and
    // connection views pass false as well, for their tokens and ids.
    showView("showConfiguration", &ConsoleViews::printConfiguration, false);
}

void ConsoleViews::showRouting()
{
    showView("showRouting", &ConsoleViews::printRouting, false);
}

void ConsoleViews::showConnections()
{
    showView("showConnections", &ConsoleViews::printConnections, false);
}

void ConsoleViews::showQueueFunctionCounts()
{
    // Does not go through showView(), because the queue dumps its own counts and there is no text
    // to collect in a stream. Only the posting and the counting are the same.
    if (!_kx.getMainQueue().submit("showQueueFunctionCounts", [this]() {
            countReportingOperation();
            _kx.getMainQueue().dumpFunctionCounts();
        }))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for showQueueFunctionCounts()");
    }
}
