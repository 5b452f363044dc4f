// What the reports cost with 10,000 streams: the part "kxMainQ" runs (the snapshot each report or
// export takes of the routing map) and the whole build (snapshot, document, text), beside the bare
// library doing the same work: a copy of the map's fields into a vector, and nlohmann::json
// building and dumping the same members.
#include "Kestrix.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace
{
    // Tokens are 16 bits wide, so this count has to stay under 65536 for each stream to hold a
    // token of its own.
    constexpr int STREAMS = 10000;

    // Holds the configuration next to the relay built on its address. The destructor's body
    // deletes the relay before the members go, so cfg outlives every use the relay makes of it; a
    // cfg local to the constructor would leave the relay with a dangling pointer.
    struct Server
    {
        ConfigurationObjects::KestrixServer cfg;
        Kestrix* kx = nullptr;
        // Only constructs the relay and never calls start(), so the calls below and the measured
        // ones all run directly on the calling thread.
        Server()
        {
            cfg.id = "bench-relay";
            cfg.statusReport.enabled = true;
            cfg.statusReport.includeLinks = true;
            kx = new Kestrix(&cfg);
            // Set up and read from the benchmark's thread: the relay runs no queue here.
            RoutingMap& routes = kx->routingMap();
            // Fills the map with names from group-stream-0 to group-stream-9999, all different, so
            // no registration repeats the name of an earlier one.
            for (int i = 0; i < STREAMS; i++)
            {
                RoutingMap::SendSubscriptionToPeersType_t type = RoutingMap::subNone;
                const std::string name = "group-stream-" + std::to_string(i);
                uint16_t token = routes.wireUpRegistration(name.c_str(), true, nullptr, &type, "", 0, "", 0, 0, nullptr,
                                                           nullptr, ConfigurationObjects::KestrixReflector::drNone);
                // Bound by reference so that the counters land in the map's own entry and not in a
                // copy. Each stream gets its own figures: stream 5 has 1005 and 160005 received,
                // 3005 and 480005 sent.
                RoutingMap::StreamRoutingEntry_t& e = *routes.find(token);
                e._rxBlobs = 1000 + i;
                e._rxBytes = 160000 + i;
                e._txBlobs = 3000 + i;
                e._txBytes = 480000 + i;
            }
        }
        ~Server() { delete kx; }
    };

    // Built on the first call and then shared by the benchmarks here, which each call it before
    // their loop, so filling the map stays out of the timings. What one benchmark changes in the
    // relay is still there for the next.
    Server& server()
    {
        static Server s;
        return s;
    }

    // The order of c is a contract between bareCopy, which fills it by position, and bareDump,
    // which reads it by index: received blobs, received bytes, sent blobs, sent bytes.
    struct Row
    {
        uint16_t token;
        std::string name;
        uint64_t c[4];
    };

    std::vector<Row> bareCopy(const RoutingMap::Map_t& m)
    {
        std::vector<Row> rows;
        // One allocation for the whole vector; without it, growth would move the rows several
        // times and make the bare figure look dearer than it need be.
        rows.reserve(m.size());
        for (const auto& kv : m)
        {
            rows.push_back({kv.first, kv.second._name,
                            {kv.second._rxBlobs, kv.second._rxBytes, kv.second._txBlobs, kv.second._txBytes}});
        }
        return rows;
    }

    // Builds the complete document tree first and turns it into text at the end, so the cost
    // includes one small object per row with two nested ones.
    std::string bareDump(const std::vector<Row>& rows)
    {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& r : rows)
        {
            // A braced list whose elements are all pairs starting with a string becomes a JSON
            // object, otherwise an array. The zeros for clients and peers only give the row its
            // members.
            list.push_back({{"clients", 0},
                            {"id", r.name},
                            {"peers", 0},
                            {"rxTraffic", {{"blobs", r.c[0]}, {"bytes", r.c[1]}}},
                            {"token", r.token},
                            {"txTraffic", {{"blobs", r.c[2]}, {"bytes", r.c[3]}}}});
        }
        // Moving the list hands over the 10,000 finished rows; passing it by name would copy the
        // whole tree once more inside the timing.
        nlohmann::json doc = {{"id", "bench-relay"}, {"routeMap", std::move(list)}, {"ts", 0}, {"version", "0"}};
        return doc.dump();
    }
}

static void BM_Bare_CopyOfTheRoutingMap(benchmark::State& state)
{
    Server& s = server();
    // The copy is a temporary, so freeing its rows and names is timed together with making them.
    for (auto _ : state) benchmark::DoNotOptimize(bareCopy(s.kx->routingMap().entries()));
}
BENCHMARK(BM_Bare_CopyOfTheRoutingMap)->Unit(benchmark::kMillisecond);

static void BM_Bare_RouteMapCopyAndDump(benchmark::State& state)
{
    Server& s = server();
    for (auto _ : state) benchmark::DoNotOptimize(bareDump(bareCopy(s.kx->routingMap().entries())));
}
BENCHMARK(BM_Bare_RouteMapCopyAndDump)->Unit(benchmark::kMillisecond);

static void BM_MainQueue_StatusSnapshot(benchmark::State& state)
{
    Server& s = server();
    uint64_t now = 1000;
    // The time passed in moves on by 1000 per iteration, starting with 2000, so within a run no
    // two snapshots are taken at the same moment.
    for (auto _ : state) benchmark::DoNotOptimize(s.kx->statusReport().takeStatusSnapshot(now += 1000));
}
BENCHMARK(BM_MainQueue_StatusSnapshot)->Unit(benchmark::kMillisecond);

static void BM_MainQueue_RouteMapSnapshot(benchmark::State& state)
{
    Server& s = server();
    for (auto _ : state) benchmark::DoNotOptimize(s.kx->routeMap().takeRouteMapSnapshot());
}
BENCHMARK(BM_MainQueue_RouteMapSnapshot)->Unit(benchmark::kMillisecond);

static void BM_MainQueue_LinkGraphSnapshot(benchmark::State& state)
{
    Server& s = server();
    for (auto _ : state) benchmark::DoNotOptimize(s.kx->linkGraph().takeLinkGraphSnapshot());
}
BENCHMARK(BM_MainQueue_LinkGraphSnapshot)->Unit(benchmark::kMillisecond);

static void BM_MainQueue_ExportCollection(benchmark::State& state)
{
    Server& s = server();
    for (auto _ : state) benchmark::DoNotOptimize(s.kx->streamStatsExport().collectStreamStats());
}
BENCHMARK(BM_MainQueue_ExportCollection)->Unit(benchmark::kMillisecond);

static void BM_Whole_StatusReport(benchmark::State& state)
{
    Server& s = server();
    uint64_t now = 1000;
    // The builder is called on the class and gets only the snapshot, which mirrors the split into
    // a queue part and a text part; subtracting the snapshot benchmark's time gives roughly the
    // cost of document and text.
    for (auto _ : state)
        benchmark::DoNotOptimize(StatusReport::buildStatusReportText(*s.kx->statusReport().takeStatusSnapshot(now += 1000)));
}
BENCHMARK(BM_Whole_StatusReport)->Unit(benchmark::kMillisecond);

static void BM_Whole_RouteMap(benchmark::State& state)
{
    Server& s = server();
    for (auto _ : state)
        benchmark::DoNotOptimize(RouteMapReport::buildRouteMapText(*s.kx->routeMap().takeRouteMapSnapshot()));
}
BENCHMARK(BM_Whole_RouteMap)->Unit(benchmark::kMillisecond);

static void BM_Whole_LinkGraph(benchmark::State& state)
{
    Server& s = server();
    for (auto _ : state)
        benchmark::DoNotOptimize(LinkGraphReport::buildLinkGraphText(*s.kx->linkGraph().takeLinkGraphSnapshot()));
}
BENCHMARK(BM_Whole_LinkGraph)->Unit(benchmark::kMillisecond);

static void BM_Whole_ExportCsv(benchmark::State& state)
{
    Server& s = server();
    // Opened once, outside the loop. Writing to the null device keeps the formatting and stream
    // calls in the figure but leaves the disk out.
    FILE* devNull = fopen("/dev/null", "w");
    for (auto _ : state)
    {
        // Collected anew in each iteration, so the figure covers both collection and writing;
        // BM_MainQueue_ExportCollection gives the first part alone.
        auto entries = s.kx->streamStatsExport().collectStreamStats();
        benchmark::DoNotOptimize(s.kx->streamStatsExport().writeStreamStatsCsv(devNull, entries, 1));
    }
    fclose(devNull);
}
BENCHMARK(BM_Whole_ExportCsv)->Unit(benchmark::kMillisecond);
