#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class Kestrix;

// The route map: a JSON document of every registered stream, its receivers, its multicast
// addressing and its traffic, redrawn when routing or traffic changed, at most once per
// minRefreshSecs.
// Runs on: kxMainQ (the snapshot); cmdAndReporting (the text and the file). markChanged() from any
// thread.
class RouteMapReport
{
public:
    struct RouteMapSnapshot;

    explicit RouteMapReport(Kestrix& kx) : _kx(kx) {}

    RouteMapReport(const RouteMapReport&) = delete;
    RouteMapReport& operator=(const RouteMapReport&) = delete;

    // At the server's start: drawn once something changes.
    void start()
    {
        _lastRouteMapUpdateOperation = 0;
        _routeMapNeedsUpdating = false;
    }
    void markChanged() { _routeMapNeedsUpdating.store(true, std::memory_order_relaxed); }
    void produceRouteMapIfNeeded();
    std::shared_ptr<RouteMapSnapshot> takeRouteMapSnapshot();
    static std::string buildRouteMapText(const RouteMapSnapshot& s);

private:
    Kestrix& _kx;                                   // borrowed: the owner
    std::atomic<bool> _routeMapNeedsUpdating{false};
    uint64_t _lastRouteMapUpdateOperation = 0;      // kxMainQ
};
