#include "TransactionManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
    struct Expiries
    {
        std::vector<uint32_t> ids;
    };

    void onTimeout(uint32_t txn, void* ctx)
    {
        static_cast<Expiries*>(ctx)->ids.push_back(txn);
    }
}

TEST(TransactionManager, EdgeCases)
{
    constexpr uint64_t T0 = 1000000;

    struct Case
    {
        const char* name;
        std::function<void(TransactionManager&, Expiries&)> run;
        std::vector<uint32_t> expired;
    };

    const Case cases[] = {
        {"ids 1 and 2 on a new manager",
         [](TransactionManager& tm, Expiries& e) {
             EXPECT_EQ(1u, tm.beginTracking(onTimeout, &e, 10, T0));
             EXPECT_EQ(2u, tm.beginTracking(onTimeout, &e, 10, T0));
             tm.performHousekeeping(T0 + 9);
         },
         {}},
        {"timeout 0 expires on the next pass",
         [](TransactionManager& tm, Expiries& e) {
             tm.beginTracking(onTimeout, &e, 0, T0);
             tm.performHousekeeping(T0);
         },
         {1}},
        {"deadline equal to the clock reading expires, once",
         [](TransactionManager& tm, Expiries& e) {
             tm.beginTracking(onTimeout, &e, 50, T0);
             tm.beginTracking(onTimeout, &e, 51, T0);
             tm.performHousekeeping(T0 + 49);
             tm.performHousekeeping(T0 + 50);
             tm.performHousekeeping(T0 + 50);
         },
         {1}},
        {"expired ids are reported in ascending order",
         [](TransactionManager& tm, Expiries& e) {
             tm.beginTracking(onTimeout, &e, 30, T0);
             tm.beginTracking(onTimeout, &e, 10, T0);
             tm.beginTracking(onTimeout, &e, 20, T0);
             tm.performHousekeeping(T0 + 100);
         },
         {1, 2, 3}},
        {"cancelled id never fires; cancelling again or an unknown id is harmless",
         [](TransactionManager& tm, Expiries& e) {
             uint32_t a = tm.beginTracking(onTimeout, &e, 0, T0);
             tm.beginTracking(onTimeout, &e, 0, T0);
             tm.cancelTracking(a);
             tm.cancelTracking(a);
             tm.cancelTracking(999);
             tm.performHousekeeping(T0 + 1);
         },
         {2}},
        {"cancel-all calls no callback; ids keep increasing",
         [](TransactionManager& tm, Expiries& e) {
             tm.beginTracking(onTimeout, &e, 0, T0);
             tm.beginTracking(onTimeout, &e, 0, T0);
             tm.cancelAllTracking();
             tm.performHousekeeping(T0 + 1);
             EXPECT_EQ(3u, tm.beginTracking(onTimeout, &e, 0, T0));
             tm.performHousekeeping(T0 + 1);
         },
         {3}},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TransactionManager tm;
        Expiries e;
        c.run(tm, e);
        EXPECT_EQ(c.expired, e.ids);
    }
}

TEST(TransactionManager, RealClockTimeoutZeroExpires)
{
    TransactionManager tm;
    Expiries e;
    uint32_t id = tm.beginTracking(onTimeout, &e, 0);
    tm.performHousekeeping();
    EXPECT_EQ(std::vector<uint32_t>{id}, e.ids);
}
