#pragma once

#include "EngineTestSupport.h"
#include "NetTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace EngineTest
{
    // The test's thread sits in a network namespace of its own (A) for the whole test, joined by a
    // veth pair to a second one (B); an engine started from it opens its sockets in A. Rec hears the
    // engine's group events.
    template <typename Rec>
    class VethEngineFixture : public ::testing::Test
    {
    protected:
        VethEngineFixture(const char* addressA, const char* addressB) : _addressA(addressA), _addressB(addressB) {}

        void SetUp() override
        {
            if (!nsA.ok() || !nsB.ok())
                GTEST_SKIP() << "network namespaces cannot be made here";
            veth = std::make_unique<VethPair>(&nsA, _addressA, &nsB, _addressB);
            ASSERT_TRUE(veth->ok());
            scope = std::make_unique<NetNamespace::Scope>(nsA);
            ASSERT_TRUE(scope->entered());
        }

        void TearDown() override
        {
            haltEngine(engine);
            scope.reset();
        }

        // The usual policy with the A end of the veth pair as the NIC.
        nlohmann::json vethPolicy() const { return enginePolicy(dir.path(), veth->nameA()); }

        void startWith(const nlohmann::json& policy, const std::function<void(Engine&)>& subscribe = {})
        {
            engine = launchEngine(policy, &rec, subscribe);
            ASSERT_NE(engine, nullptr);
        }

        void onEngineQueue(const std::function<void()>& fn) { engine->getTaskExecutor()->submitAndWait("test", fn); }

        bool create(const nlohmann::json& doc)
        {
            const std::string id = doc.value("id", "");
            engine->createGroup(doc.dump().c_str());
            return rec.waitFor("GroupCreated", id);
        }

        bool joinConnected(const std::string& id)
        {
            const size_t before = rec.count("GroupConnected", id);
            engine->joinGroup(id.c_str());
            return rec.waitFor("GroupConnected", id, before + 1);
        }

        CapturingLogger log;
        TempDir dir;
        NetNamespace nsA;
        NetNamespace nsB;
        std::unique_ptr<VethPair> veth;
        std::unique_ptr<NetNamespace::Scope> scope;
        Rec rec;
        Engine* engine = nullptr;

    private:
        const char* _addressA;
        const char* _addressB;
    };
}
