/*
 * Tests the asynchronous address resolver: which addresses a lookup yields and in what order, who
 * deletes the resolver object, and how many lookups may run at once. Each lookup is an object
 * shared by reference count between the caller, who polls getResult and then releases it, and a
 * thread doing the work. Tests that need their own host names or name server run in private
 * namespaces and are skipped where those cannot be made. The limit on running lookups is
 * process-wide, so the test that lowers it puts it back.
 */
#include "AsyncAddressResolver.h"

#include "NetTestSupport.h"
#include "SonvekSemaphore.h"
#include "TempDir.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace
{
const std::string HOSTS = std::string(SV_TEST_SOURCE_DIR) + "/data/hosts";

std::string text(const sockaddr_storage& ss)
{
    // The buffer starts out zeroed, so an address of another family gives an empty string.
    char t[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, t, sizeof(t));
    else if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, t, sizeof(t));
    return t;
}

// Polls like the resolver's users do, with a limit far above what a local lookup takes.
AsyncAddressResolver::State_t waitForResult(AsyncAddressResolver* r, std::vector<sockaddr_storage>* out)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    AsyncAddressResolver::State_t st;
    // Returns the last state seen, so a lookup that overruns the limit shows up as rsInProgress.
    // The steady clock keeps changes to the system time from cutting the wait short.
    while ((st = r->getResult(out)) == AsyncAddressResolver::rsInProgress && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return st;
}

std::vector<std::string> resolveAll(const char* name, std::vector<int> order, AsyncAddressResolver::State_t* st)
{
    AsyncAddressResolver* r = AsyncAddressResolver::resolve(name, &order);
    std::vector<sockaddr_storage> found;
    *st = waitForResult(r, &found);
    // Gives up the caller's reference once the addresses have been copied out; r must not be
    // touched after this, as it may already be deleted.
    r->release();
    std::vector<std::string> out;
    for (const auto& ss : found)
    {
        out.push_back(text(ss));
        // The port sits at the same offset in the IPv4 and IPv6 structures, so one cast serves
        // both families. The resolver deals in addresses alone and must leave the port zero.
        EXPECT_EQ(0, reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    }
    return out;
}

// Signals when the last reference is dropped, so a test sees who deleted it and when.
class SignallingResolver : public AsyncAddressResolver
{
public:
    SignallingResolver(const char* nm, std::vector<int>* order, SonvekSemaphore* gone)
        : AsyncAddressResolver(nm, order), _gone(gone) {}
    ~SignallingResolver() override { _gone->notify(); }

private:
    SonvekSemaphore* _gone;
};
}

TEST(AsyncAddressResolver, LiteralsAndFamilyFilter)
{
    struct Case
    {
        const char* name;
        std::vector<int> order;
        AsyncAddressResolver::State_t state;
        std::vector<std::string> addresses;
    };
    // A literal of a family that was not asked for fails, and so does an empty family list. Names
    // under .invalid are reserved and do not resolve, which keeps that case independent of the
    // network.
    const Case cases[] = {
        {"127.0.0.1", {AF_INET}, AsyncAddressResolver::rsSuccess, {"127.0.0.1"}},
        {"127.0.0.1", {AF_INET6}, AsyncAddressResolver::rsFail, {}},
        {"::1", {AF_INET, AF_INET6}, AsyncAddressResolver::rsSuccess, {"::1"}},
        {"127.0.0.1", {}, AsyncAddressResolver::rsFail, {}},
        {"no-such-host.invalid", {AF_INET, AF_INET6}, AsyncAddressResolver::rsFail, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        AsyncAddressResolver::State_t st;
        EXPECT_EQ(c.addresses, resolveAll(c.name, c.order, &st));
        EXPECT_EQ(c.state, st);
    }
}

TEST(AsyncAddressResolver, AddressesFollowTheFamilyOrder)
{
    // The private mount namespace lets the test supply its own hosts file without touching the
    // machine's. If no such namespace can be made, the lambda's checks have not run and the test
    // is skipped.
    bool ran = runInPrivateNamespaces(CLONE_NEWNS, HOSTS, [] {
        AsyncAddressResolver::State_t st;
        EXPECT_EQ((std::vector<std::string>{"fd00::5", "10.1.2.3"}), resolveAll("dualname", {AF_INET6, AF_INET}, &st));
        EXPECT_EQ(AsyncAddressResolver::rsSuccess, st);
        EXPECT_EQ((std::vector<std::string>{"10.1.2.3", "fd00::5"}), resolveAll("dualname", {AF_INET, AF_INET6}, &st));
        EXPECT_EQ((std::vector<std::string>{"10.1.2.3"}), resolveAll("dualname", {AF_INET}, &st));
        // The name exists but has no address of the requested family; that must be reported as
        // failure, not as success with an empty list.
        EXPECT_EQ((std::vector<std::string>{}), resolveAll("sixonly", {AF_INET}, &st));
        EXPECT_EQ(AsyncAddressResolver::rsFail, st);
    });
    if (!ran)
        GTEST_SKIP() << "no private mount namespace here";
}

TEST(AsyncAddressResolver, WhicheverReleasesLastDeletes)
{
    for (bool callerFirst : {true, false})
    {
        SCOPED_TRACE(callerFirst ? "caller gives up first" : "thread ends first");
        // Declared before the resolver and made afresh for each round, because the resolver's
        // destructor signals it and a leftover signal would spoil the next round.
        SonvekSemaphore gone;
        std::vector<int> order{AF_INET};
        auto* r = new SignallingResolver("127.0.0.1", &order, &gone);
        // The new object starts with one reference, for the caller; this second one belongs to the
        // thread, which drops it when it is done.
        r->addRef();
        if (callerFirst)
        {
            // Holding the lock keeps the thread from finishing until the caller has let go.
            r->_lock.lock();
            std::thread(AsyncAddressResolver::resolverThread, r).detach();
            r->release();
            // The caller's reference is gone, but the thread, stuck on the lock, still holds its
            // own, so 20 ms must pass without a deletion.
            EXPECT_FALSE(gone.waitFor(20));
            r->_lock.unlock();
            // From here on the thread finishes in its own time and drops the last reference, hence
            // the generous wait.
            EXPECT_TRUE(gone.waitFor(5000));
        }
        else
        {
            std::thread(AsyncAddressResolver::resolverThread, r).detach();
            std::vector<sockaddr_storage> found;
            ASSERT_EQ(AsyncAddressResolver::rsSuccess, waitForResult(r, &found));
            // The thread may still be between setting the state and dropping its reference.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (r->_refCount.load() != 1 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // One reference is left, the caller's, so the object must still exist although the
            // thread is done with it.
            EXPECT_FALSE(gone.waitFor(0));
            r->release();
            // No waiting is needed: the last release deletes the object on this thread, so the
            // signal has been given before release returns.
            EXPECT_TRUE(gone.waitFor(0));
        }
    }
}

TEST(AsyncAddressResolver, LookupsStillRunningAreBounded)
{
    // Callers walk away from a lookup the system resolver is still making; names that arrive from
    // the network must not grow those threads without bound.
    TempDir dir;
    const bool ran = runInPrivateNamespaces(CLONE_NEWNET | CLONE_NEWNS, "", [&] {
        // The server's resolver configuration goes into the temporary directory. Queries sent to
        // it stay unanswered until answerHeld is called, which keeps the lookups running for as
        // long as the test wants.
        HeldNameServer dns(dir.path() + "/resolv.conf");
        ASSERT_EQ("", dns.failure());
        CapturingLogger log;
        const unsigned before = AsyncAddressResolver::maxRunning();
        const uint64_t refusedBefore = AsyncAddressResolver::refusedCount();
        // Lookups left over from earlier tests may still be counted, so the limit is set relative
        // to them. With one still running it becomes 3, which again leaves exactly two free slots.
        AsyncAddressResolver::setMaxRunning(AsyncAddressResolver::running() + 2);

        std::vector<int> order{AF_INET};
        std::vector<AsyncAddressResolver*> held;
        for (const char* name : {"one.test", "two.test"})
            held.push_back(AsyncAddressResolver::resolve(name, &order));
        for (const char* name : {"three.test", "four.test", "five.test"})
        {
            AsyncAddressResolver* r = AsyncAddressResolver::resolve(name, &order);
            // A refused lookup has failed by the time resolve returns, so there is no polling. The
            // caller still gets an object and has to release it. Passing null asks for the state
            // alone.
            EXPECT_EQ(AsyncAddressResolver::rsFail, r->getResult(nullptr)) << name;
            r->release();
        }
        EXPECT_EQ(refusedBefore + 3, AsyncAddressResolver::refusedCount());
        // Of three refusals in a row the first is logged and the next is not, so a flood of names
        // does not flood the log as well.
        EXPECT_EQ(1u, log.count("lookup of 'three.test' refused: "));
        EXPECT_EQ(0u, log.count("lookup of 'four.test'"));
        for (AsyncAddressResolver* r : held)
            EXPECT_EQ(AsyncAddressResolver::rsInProgress, r->getResult(nullptr));

        // Once the name server answers, the slots come back.
        std::vector<sockaddr_storage> none;
        // Answering is repeated on each try, because a lookup may send further queries after the
        // first reply. The names get no address, so both lookups end as failed.
        EXPECT_TRUE(eventually([&] {
            dns.answerHeld();
            return held[0]->getResult(&none) == AsyncAddressResolver::rsFail &&
                   held[1]->getResult(&none) == AsyncAddressResolver::rsFail;
        }));
        for (AsyncAddressResolver* r : held)
            r->release();
        AsyncAddressResolver::State_t st;
        // A result can be visible shortly before its thread has given back the slot. Until then a
        // new lookup may be refused and yield no address, so it is tried again until it succeeds.
        EXPECT_TRUE(eventually([&] {
            dns.answerHeld();
            return resolveAll("127.0.0.1", {AF_INET}, &st) == std::vector<std::string>{"127.0.0.1"};
        }));
        // Restores the process-wide limit so that later tests are not held to the lowered one.
        AsyncAddressResolver::setMaxRunning(before);
    });
    if (!ran)
        GTEST_SKIP() << "no private namespaces here";
}
