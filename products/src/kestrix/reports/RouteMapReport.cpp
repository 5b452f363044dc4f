// The route map (JSON): redrawn when its flag says routing or traffic changed, at most once per its
// refresh time.
#include "RouteMapReport.h"

#include "Kestrix.h"
#include "Log.h"
#include "QueueAssert.h"
#include "ReportFiles.h"
#include "UtilsClock.h"
#include "entry/KestrixEntry.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace
{
    const char* const TAG = "Kestrix";
}

// The routes copied by value, so the JSON can be made on the reporting queue while the main queue
// goes on changing the live entries.
struct RouteMapReport::RouteMapSnapshot
{
    ConfigurationObjects::KestrixServerRouteMap settings;
    std::string id;
    uint64_t wallMs = 0;
    struct Route
    {
        uint16_t token = 0;
        std::string name;
        uint64_t clients = 0;
        uint64_t peers = 0;
        bool reflector = false;
        std::string rxAddress;
        int rxPort = 0;
        std::string txAddress;
        int txPort = 0;
        uint64_t rxBlobs = 0, rxBytes = 0, txBlobs = 0, txBytes = 0;
    };
    std::vector<Route> routes;
};

// Reads the routing map without locks and so belongs on the main queue; produceRouteMapIfNeeded()
// checks that before calling.
std::shared_ptr<RouteMapReport::RouteMapSnapshot> RouteMapReport::takeRouteMapSnapshot()
{
    auto s = std::make_shared<RouteMapSnapshot>();
    const ConfigurationObjects::KestrixServer& cfg = _kx.getConfiguration();
    s->settings = cfg.routeMap;
    s->id = cfg.id;
    // Taken together with the counts, so the time in the file tells when they were read and not
    // when the file was written.
    s->wallMs = Utils::getWallclockMs();
    const RoutingMap::Map_t& routes = _kx.routingMap().entries();
    s->routes.reserve(routes.size());
    for (const auto& kv : routes)
    {
        const RoutingMap::StreamRoutingEntry_t& e = kv.second;
        RouteMapSnapshot::Route r;
        r.token = kv.first;
        r.name = e._name;
        r.clients = e._clients.size();
        r.peers = e._peers.size();
        // Only whether there is a reflector is kept; the pointer itself must not be carried to
        // another thread.
        r.reflector = e._multicastReflector != nullptr;
        r.rxAddress = e._mcRxAddress;
        r.rxPort = e._mcRxPort;
        r.txAddress = e._mcTxAddress;
        r.txPort = e._mcTxPort;
        r.rxBlobs = e._rxBlobs;
        r.rxBytes = e._rxBytes;
        r.txBlobs = e._txBlobs;
        r.txBytes = e._txBytes;
        s->routes.push_back(std::move(r));
    }
    return s;
}

std::string RouteMapReport::buildRouteMapText(const RouteMapSnapshot& s)
{
    using nlohmann::json;
    json doc = json::object();
    doc["id"] = s.id;
    // With no routes the routeMap key is left out altogether rather than written as an empty list,
    // so a reader has to allow for its absence.
    if (!s.routes.empty())
    {
        json list = json::array();
        for (const auto& r : s.routes)
        {
            json e = json::object();
            e["clients"] = r.clients;
            e["id"] = r.name;
            e["peers"] = r.peers;
            // Present only when true; a missing key means no reflector.
            if (r.reflector)
            {
                e["reflector"] = true;
            }
            // The addresses appear as a pair or not at all: if either address is empty or either
            // port is 0, both rx and tx are left out.
            if (!r.rxAddress.empty() && !r.txAddress.empty() && r.rxPort > 0 && r.txPort > 0)
            {
                // A braced list whose members are all pairs starting with a string becomes a JSON
                // object, here with the keys address and port.
                e["rx"] = {{"address", r.rxAddress}, {"port", r.rxPort}};
                e["tx"] = {{"address", r.txAddress}, {"port", r.txPort}};
            }
            e["rxTraffic"] = {{"blobs", r.rxBlobs}, {"bytes", r.rxBytes}};
            e["token"] = r.token;
            e["txTraffic"] = {{"blobs", r.txBlobs}, {"bytes", r.txBytes}};
            list.push_back(std::move(e));
        }
        doc["routeMap"] = std::move(list);
    }
    // Whole seconds, rounded down: 1999 ms gives 1.
    doc["ts"] = s.wallMs / 1000;
    doc["version"] = KESTRIX_VERSION_TEXT;
    // Written on one line. Stream names may hold bytes that are not valid UTF-8; by default dump()
    // would throw on them, while replace puts a substitute character in their place.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Checks on the main queue whether the map is due, copies the routes there and leaves the JSON,
// the file and the command to the reporting queue, so routing waits only for the copy.
void RouteMapReport::produceRouteMapIfNeeded()
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    const auto& m = _kx.getConfiguration().routeMap;
    if (!ReportFiles::isDue(_routeMapNeedsUpdating, m.enabled, _lastRouteMapUpdateOperation, m.minRefreshSecs))
    {
        return;
    }
    std::shared_ptr<RouteMapSnapshot> snap = takeRouteMapSnapshot();
    if (!_kx.reportingQueue().submit("produceRouteMapIfNeeded", [this, snap]() {
            _kx.reportFiles().writeReportAndRunCommand(snap->settings.fileName, buildRouteMapText(*snap),
                                                       snap->settings.runCmd, "failed to write route map to '%s'");
        }))
    {
        LOG_W(TAG, "TaskExecutor enqueue failure for produceRouteMapIfNeeded()");
    }
}
