#include "EngineTestSupport.h"

#include "ReferenceCountedObject.h"
#include "RefPtr.h"

#include <atomic>

using namespace EngineTest;

namespace
{
    constexpr uint64_t MS20 = 20000000;
    constexpr uint64_t MS50 = 50000000;
    constexpr uint64_t MS100 = 100000000;

    struct Call
    {
        std::string who;
        char phase;                 // 'p' pre-tick, 't' tick, 'o' post-tick
        uint64_t period;
        uint64_t count;
    };

    // Every call of every subscriber, in the order they came.
    class Journal
    {
    public:
        void add(const std::string& who, char phase, uint64_t period, uint64_t count)
        {
            std::lock_guard<std::mutex> g(_m);
            _calls.push_back({who, phase, period, count});
        }
        std::vector<Call> calls()
        {
            std::lock_guard<std::mutex> g(_m);
            return _calls;
        }
        size_t ticksOf(const std::string& who)
        {
            std::lock_guard<std::mutex> g(_m);
            size_t n = 0;
            for (const auto& c : _calls)
                n += (c.who == who && c.phase == 't');
            return n;
        }

    private:
        std::mutex _m;
        std::vector<Call> _calls;
    };

    // A subscriber as the application's timer is one: counted, deleted by its last release.
    class Subscriber : public IHighResTimerNotification, public ReferenceCountedObject
    {
    public:
        Subscriber(const char* name, Journal* j) : _name(name), _journal(j) {}
        ~Subscriber() override { deleted++; }

        void onHighResTimerPreTick(uint64_t d, uint64_t c) override
        {
            _journal->add(_name, 'p', d, c);
            if (onPreTick)
                onPreTick(this, d, c);
        }
        void onHighResTimerTick(uint64_t d, uint64_t c) override
        {
            _journal->add(_name, 't', d, c);
            if (onTick)
                onTick(this, d, c);
        }
        void onHighResTimerPostTick(uint64_t d, uint64_t c) override { _journal->add(_name, 'o', d, c); }
        void onAddHighResTimerReference() override
        {
            adds++;
            __add_a_reference();
        }
        void onReleaseHighResTimerReference() override
        {
            releases++;
            __release_a_reference();
        }

        std::function<void(Subscriber*, uint64_t, uint64_t)> onPreTick;
        std::function<void(Subscriber*, uint64_t, uint64_t)> onTick;
        // The engine's references: one while registered, one more while a cycle calls it.
        static std::atomic<int> adds;
        static std::atomic<int> releases;
        static std::atomic<int> deleted;

    private:
        std::string _name;
        Journal* _journal;
    };
    std::atomic<int> Subscriber::adds{0};
    std::atomic<int> Subscriber::releases{0};
    std::atomic<int> Subscriber::deleted{0};

    // A test's own reference on a subscriber: the engine holds its own while registered.
    RefPtr<Subscriber> make(const char* name, Journal* j)
    {
        return RefPtr<Subscriber>(new Subscriber(name, j));
    }

    class EngineCoreTimerTest : public EngineFixture
    {
    protected:
        void SetUp() override
        {
            EngineFixture::SetUp();
            Subscriber::adds = 0;
            Subscriber::releases = 0;
            Subscriber::deleted = 0;
            ASSERT_TRUE(engine->start());
        }

        // Read between two cycles: cycles run on the engine's queue too.
        int refsOf(Subscriber* s)
        {
            int n = -1;
            onEngineQueue([&] { n = s->getRefCount(); });
            return n;
        }

        // The calls of one period, cut into cycles: a cycle starts at each run of pre-ticks.
        static std::vector<std::vector<Call>> cyclesOf(const std::vector<Call>& all, uint64_t period)
        {
            std::vector<std::vector<Call>> cycles;
            char last = 'o';
            for (const Call& c : all)
            {
                if (c.period != period)
                    continue;
                if (c.phase == 'p' && last != 'p')
                    cycles.emplace_back();
                cycles.back().push_back(c);
                last = c.phase;
            }
            return cycles;
        }
    };
}

TEST_F(EngineCoreTimerTest, SubscribersOfAPeriodShareOneThreadAndSeePhasesInOrder)
{
    Journal j;
    RefPtr<Subscriber> a = make("a", &j);
    RefPtr<Subscriber> b = make("b", &j);
    RefPtr<Subscriber> c = make("c", &j);

    // Registered in one task on the engine's queue, so no cycle runs between them.
    onEngineQueue([&] {
        engine->registerForCoreTimer(a.get(), MS20);
        engine->registerForCoreTimer(b.get(), MS20);
        engine->registerForCoreTimer(c.get(), MS100);
    });
    EXPECT_TRUE(eventually([] { return countThreadsNamed("HRT") == 2u; }));
    EXPECT_EQ(2u, EngineTestAccess::coreTimerCount(*engine));
    for (Subscriber* s : {a.get(), b.get(), c.get()})
        EXPECT_EQ(2, refsOf(s));

    ASSERT_TRUE(eventually([&] { return j.ticksOf("c") >= 3 && j.ticksOf("a") >= 4; }));
    onEngineQueue([&] {
        engine->unregisterFromHigResTimer(a.get(), MS20);
        engine->unregisterFromHigResTimer(b.get(), MS20);
        engine->unregisterFromHigResTimer(c.get(), MS100);
    });
    // A joined thread may stay listed by the kernel for a moment after its join returns.
    EXPECT_TRUE(eventually([] { return countThreadsNamed("HRT") == 0u; }));
    EXPECT_EQ(Subscriber::adds.load(), Subscriber::releases.load());
    for (Subscriber* s : {a.get(), b.get(), c.get()})
        EXPECT_EQ(1, refsOf(s));

    const std::vector<Call> all = j.calls();
    const auto fast = cyclesOf(all, MS20);
    ASSERT_GE(fast.size(), 4u);
    for (size_t n = 0; n < fast.size(); n++)
    {
        SCOPED_TRACE(n);
        const uint64_t k = n + 1;
        const std::vector<Call>& cy = fast[n];
        ASSERT_EQ(6u, cy.size());
        const char* who[] = {"a", "b", "a", "b", "a", "b"};
        const char phase[] = {'p', 'p', 't', 't', 'o', 'o'};
        const uint64_t count[] = {k, k, k - 1, k - 1, k, k};
        for (size_t i = 0; i < 6; i++)
        {
            EXPECT_EQ(who[i], cy[i].who);
            EXPECT_EQ(phase[i], cy[i].phase);
            EXPECT_EQ(count[i], cy[i].count);
        }
    }
    const auto slow = cyclesOf(all, MS100);
    ASSERT_GE(slow.size(), 3u);
    for (size_t n = 0; n < slow.size(); n++)
    {
        ASSERT_EQ(3u, slow[n].size());
        EXPECT_EQ(n + 1, slow[n][0].count);
        EXPECT_EQ(n, slow[n][1].count);
        EXPECT_EQ(n + 1, slow[n][2].count);
    }

    for (RefPtr<Subscriber>* s : {&a, &b, &c})
        s->reset();
}

TEST_F(EngineCoreTimerTest, RegistrationCountsOncePerPeriodAndNeedsAStartedEngine)
{
    Journal j;
    RefPtr<Subscriber> x = make("x", &j);
    RefPtr<Subscriber> y = make("y", &j);

    engine->registerForCoreTimer(x.get(), MS20);
    engine->registerForCoreTimer(x.get(), MS20);
    EXPECT_EQ(2, refsOf(x.get()));
    engine->registerForCoreTimer(x.get(), MS50);
    EXPECT_EQ(3, refsOf(x.get()));
    EXPECT_TRUE(eventually([] { return countThreadsNamed("HRT") == 2u; }));

    // Not registered there: nothing happens, nothing is called.
    engine->unregisterFromHigResTimer(y.get(), MS20);
    engine->unregisterFromHigResTimer(x.get(), MS100);
    EXPECT_EQ(1, refsOf(y.get()));
    EXPECT_EQ(3, refsOf(x.get()));

    engine->unregisterFromHigResTimer(x.get(), MS20);
    EXPECT_EQ(2, refsOf(x.get()));
    EXPECT_TRUE(eventually([] { return countThreadsNamed("HRT") == 1u; }));
    engine->unregisterFromHigResTimer(x.get(), MS50);
    EXPECT_EQ(1, refsOf(x.get()));
    EXPECT_TRUE(eventually([] { return countThreadsNamed("HRT") == 0u; }));
    EXPECT_EQ(0u, EngineTestAccess::coreTimerCount(*engine));

    // A stopped engine takes no registration at all.
    engine->stop();
    const int addsBefore = Subscriber::adds.load();
    engine->registerForCoreTimer(y.get(), MS20);
    EXPECT_EQ(addsBefore, Subscriber::adds.load());
    EXPECT_EQ(0u, EngineTestAccess::coreTimerCount(*engine));
    EXPECT_TRUE(eventually([] { return countThreadsNamed("HRT") == 0u; }));
    EXPECT_EQ(Subscriber::adds.load(), Subscriber::releases.load());

    x.reset();
    y.reset();
}

TEST_F(EngineCoreTimerTest, SubscribersMayLeaveFromInsideATick)
{
    Journal j;
    RefPtr<Subscriber> remover = make("remover", &j);
    RefPtr<Subscriber> victim = make("victim", &j);
    RefPtr<Subscriber> quitter = make("quitter", &j);

    // The remover takes the victim out in the second cycle's pre-tick, before the victim's turn;
    // the quitter leaves by itself in its third tick, as the last subscriber of the period.
    remover->onPreTick = [this, v = victim.get()](Subscriber*, uint64_t d, uint64_t count) {
        if (count == 2)
            engine->unregisterFromHigResTimer(v, d);
    };
    remover->onTick = [this](Subscriber* self, uint64_t d, uint64_t count) {
        if (count == 1)
            engine->unregisterFromHigResTimer(self, d);
    };
    quitter->onTick = [this](Subscriber* self, uint64_t d, uint64_t count) {
        if (count == 3)
            engine->unregisterFromHigResTimer(self, d);
    };

    onEngineQueue([&] {
        engine->registerForCoreTimer(remover.get(), MS20);
        engine->registerForCoreTimer(victim.get(), MS20);
        engine->registerForCoreTimer(quitter.get(), MS20);
    });

    // The tests' own references go now: the engine's keep them alive, and their last release
    // deletes them while the engine is done with them.
    remover.reset();
    victim.reset();
    quitter.reset();

    ASSERT_TRUE(eventually([&] { return Subscriber::deleted.load() == 3; }));
    EXPECT_EQ(0u, EngineTestAccess::coreTimerCount(*engine));
    EXPECT_TRUE(eventually([] { return countThreadsNamed("HRT") == 0u; }));
    EXPECT_EQ(Subscriber::adds.load(), Subscriber::releases.load());

    // The victim saw only the first cycle; the remover's own post-tick of the cycle it left in is
    // not delivered; the quitter saw three whole cycles and the tick of a fourth.
    size_t victimCalls = 0, removerPosts = 0, quitterTicks = 0;
    for (const Call& c : j.calls())
    {
        victimCalls += (c.who == "victim");
        removerPosts += (c.who == "remover" && c.phase == 'o');
        quitterTicks += (c.who == "quitter" && c.phase == 't');
    }
    EXPECT_EQ(3u, victimCalls);
    EXPECT_EQ(1u, removerPosts);
    EXPECT_EQ(4u, quitterTicks);
}

TEST_F(EngineCoreTimerTest, StoppingTheEngineReleasesEverySubscriber)
{
    Journal j;
    RefPtr<Subscriber> s1 = make("s1", &j);
    RefPtr<Subscriber> s2 = make("s2", &j);
    engine->registerForCoreTimer(s1.get(), MS20);
    engine->registerForCoreTimer(s2.get(), MS100);
    ASSERT_TRUE(eventually([&] { return j.ticksOf("s1") >= 1; }));

    engine->stop();
    EXPECT_EQ(Subscriber::adds.load(), Subscriber::releases.load());
    EXPECT_EQ(0u, EngineTestAccess::coreTimerCount(*engine));
    EXPECT_TRUE(eventually([] { return countThreadsNamed("HRT") == 0u; }));
    EXPECT_EQ(1, s1->getRefCount());
    EXPECT_EQ(1, s2->getRefCount());

    // A later start counts ticks from the beginning again.
    ASSERT_TRUE(engine->start());
    const size_t before = j.calls().size();
    engine->registerForCoreTimer(s1.get(), MS20);
    ASSERT_TRUE(eventually([&] { return j.calls().size() >= before + 3; }));
    const Call first = j.calls()[before];
    EXPECT_EQ('p', first.phase);
    EXPECT_EQ(1u, first.count);
    engine->unregisterFromHigResTimer(s1.get(), MS20);

    s1.reset();
    s2.reset();
}
