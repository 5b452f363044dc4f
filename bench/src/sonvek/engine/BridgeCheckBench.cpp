// The engine's judgement of a bridging document before anything is made (its dry run: each group's
// addresses and every bridge's loop test over the classes of groups that meet), for files of 500,
// 1,000, 2,000 and 4,096 groups with half as many bridges, every group on a multicast address of
// its own and all of them on one port or each on a port of its own; beside the bare reading of the
// same group and bridge texts. The loop test must stay near-linear where thousands of groups share a
// port: the 4,096-group file on one port is the largest the bridge service takes.

#include "ConfigurationObjects.h"
#include "Engine.h"
#include "UtilsFiles.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace
{
    struct Document
    {
        std::vector<std::string> groups;
        std::vector<std::string> bridges;
    };

    Document document(int groups, bool onePort)
    {
        Document d;
        for (int i = 0; i < groups; i++)
        {
            const std::string address =
                "239." + std::to_string(10 + i / 65536) + "." + std::to_string((i / 256) % 256) + "." + std::to_string(i % 256);
            const int port = onePort ? 30000 : 30000 + 2 * (i % 16384);
            const std::string place = R"({"address":")" + address + R"(","port":)" + std::to_string(port) + "}";
            d.groups.push_back(R"({"id":"G)" + std::to_string(i) + R"(","type":1,"rx":)" + place + R"(,"tx":)" + place +
                               R"(,"txAudio":{"encoder":1,"framingMs":20}})");
        }
        for (int b = 0; b + 1 < groups; b += 2)
        {
            d.bridges.push_back(R"({"id":"B)" + std::to_string(b / 2) + R"(","groups":["G)" + std::to_string(b) +
                                R"(","G)" + std::to_string(b + 1) + R"("]})");
        }
        return d;
    }

    // One started engine for the whole program; no group is made, the check is only asked.
    Engine* theEngine()
    {
        struct Holder
        {
            Engine* engine = nullptr;
            Holder()
            {
                const std::string dir = Utils::getTempDirectory() + "/sv-bridge-check-bench";
                engine = new Engine();
                engine->performInitialization();
                const std::string policy = R"({"security":{"certificate":{"certificate":"c","key":"k"}},"dataDirectory":")" +
                                           dir + R"(","networking":{"defaultNic":"lo"}})";
                engine->setPolicy(policy.c_str());
                engine->start();
            }
            ~Holder()
            {
                engine->stop();
                engine->performCleanup();
                delete engine;
            }
        };
        static Holder holder;
        return holder.engine;
    }

    void BM_DocumentCheck(benchmark::State& state)
    {
        const Document d = document(static_cast<int>(state.range(0)), state.range(1) != 0);
        Engine* engine = theEngine();
        for (auto _ : state)
        {
            std::vector<std::string> groupRefusals;
            std::vector<std::string> bridgeRefusals;
            if (!engine->creationRefusals(d.groups, d.bridges, &groupRefusals, &bridgeRefusals))
            {
                state.SkipWithError("the engine could not be asked");
                break;
            }
            for (const std::string& r : bridgeRefusals)
            {
                if (!r.empty())
                {
                    state.SkipWithError(r.c_str());
                    break;
                }
            }
        }
        state.counters["groups"] = static_cast<double>(d.groups.size());
        state.counters["bridges"] = static_cast<double>(d.bridges.size());
    }

    // The same texts read as the check reads them, without the check.
    void BM_BareReading(benchmark::State& state)
    {
        const Document d = document(static_cast<int>(state.range(0)), state.range(1) != 0);
        for (auto _ : state)
        {
            for (const std::string& t : d.groups)
            {
                ConfigurationObjects::Group g;
                benchmark::DoNotOptimize(g.deserialize(t.c_str()));
            }
            for (const std::string& t : d.bridges)
            {
                ConfigurationObjects::Bridge b;
                benchmark::DoNotOptimize(b.deserialize(t.c_str()));
            }
        }
    }

    void sizes(benchmark::internal::Benchmark* b)
    {
        for (int onePort : {1, 0})
        {
            for (int n : {500, 1000, 2000, 4096})
            {
                b->Args({n, onePort});
            }
        }
        b->ArgNames({"groups", "onePort"})->Unit(benchmark::kMillisecond)->UseRealTime();
    }

    BENCHMARK(BM_DocumentCheck)->Apply(sizes);
    BENCHMARK(BM_BareReading)->Apply(sizes);
}
