#include "ApiEngineLife.h"

#include "ApiApplicationTimer.h"
#include "ApiDocuments.h"
#include "ApiLibrary.h"
#include "ApiLogging.h"
#include "ApiRunState.h"
#include "ConfigurationObjects.h"
#include "Crypto.h"
#include "Engine.h"
#include "GlobalVars.h"
#include "IEngineNotifications.h"
#include "Log.h"
#include "NeverDestroyed.h"
#include "Platform.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"
#include "TaskExecutor.h"
#include "UtilsFiles.h"
#include "UtilsNet.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using SonvekApi::TAG;
#ifdef NDEBUG
    const char* BUILD_TYPE = "[RELEASE]";
#else
    const char* BUILD_TYPE = "[DEBUG]";
#endif
    const char* PLATFORM = "linux-x86_64";
    const char* BUILD_HOST = "cmake";

    constexpr std::chrono::milliseconds STOP_POLL{10};
    constexpr std::chrono::seconds STOP_WAIT_LINE_EVERY{1};

    // A callback of the host may take this long past its own time-out before a shutdown waiting for
    // it is taken to wait for a life call the callback handed on: long enough for a callback that has
    // woken a thread of the host and is returning, short enough to be answered at once. A callback
    // that is still running rather than waiting (a loaded machine may keep it from the processor for
    // a while) is taken to wait so only after a good deal longer.
    constexpr std::chrono::milliseconds HAND_OFF_GRACE{200};
    constexpr std::chrono::seconds HAND_OFF_GRACE_RUNNING{2};
    // How often a life call waiting for a shutdown looks for such a callback.
    constexpr std::chrono::milliseconds TURN_POLL{10};

    // A thread that has run this long since it left a life call has left the library's code too.
    constexpr int64_t LEFT_AFTER_CPU_NS = 1000000;
    // Where the scheduler's state of a thread cannot be read (no /proc in a sandbox), a call that left
    // this long ago has left the library's code: its last steps take microseconds once its thread
    // runs, and a thread that can run is not kept from the processor for this long but on a machine
    // loaded far past its cores.
    constexpr std::chrono::milliseconds LEFT_AFTER_UNKNOWN_STATE{20};
    // How long an unload waits for the threads that left life calls to be out of the library's code.
    constexpr std::chrono::seconds LEAVING_WAIT{1};

    // At the process's exit, once the ending waits for a callback of the host that has run past its
    // time, how long the engine's own threads are still given to finish their stop: they do not wait
    // for the host, and the process's end is calmer without them running through it.
    constexpr std::chrono::seconds EXIT_ENGINE_STOP_WAIT{2};

    // The last life calls to leave: the thread (its kernel id), its CPU time and the time as it left.
    // A few instructions of the library still run on it after that.
    struct Departure_t
    {
        pid_t tid = 0;
        int64_t cpuNs = 0;
        std::chrono::steady_clock::time_point at;
    };

    // What the process's exit did with the engine.
    enum class ExitEnding
    {
        none,           // no exit yet, or no engine to end
        ended,          // stopped and shut down: the library's own teardown may follow
        left            // left running for the process's end
    };
    constexpr size_t DEPARTURES = 16;

    // The life calls take turns, one whole call at a time: two initializes at once would both find
    // no queues, and a shutdown must not delete what a start is using. A call that finds the turn
    // taken waits for it, and then answers as it would after that call. While a shutdown (or an
    // unload) holds the turn and a callback of the host runs past its time, the calls waiting are
    // sent away at once: the shutdown waits for that callback, which may itself be waiting for one of
    // them. An unload sends every other life call away and waits until all have left the library.
    //
    // Host threads hold the API while they use its queues or the engine outside "apiCallQ"; a
    // shutdown revokes the holds and waits for those still held.
    struct LifeState_t
    {
        std::mutex turnLock;                    // guards the members up to exitWatched
        std::condition_variable turnChanged;    // the turn or the unload
        bool turnTaken = false;
        bool shutdownInProgress = false;
        bool unloading = false;
        Departure_t departures[DEPARTURES];     // the latest, in a ring
        size_t departuresMade = 0;
        bool exitWatched = false;               // the process's exit ends the engine (once per load)
        bool exitMarked = false;                // the process's exit is noted (once per load)
        // Read and written without the lock: an exit from a signal handler may have interrupted its
        // own thread while that held it.
        std::atomic<ExitEnding> exitEnding{ExitEnding::none};
        // Set as the process's exit runs the host's own exit handlers, never cleared: the library's
        // unload that follows is the exit's, not a dlclose().
        std::atomic<bool> processExiting{false};

        // The process whose initialize made the API's queues (0: none yet). A process forked from it
        // has none of the threads they and the engine run on: there the life calls answer at once, and
        // the exit and the library's teardown leave everything alone.
        std::atomic<pid_t> engineProcess{0};

        // Life calls between their entry and their return. Their last act is to count themselves
        // out, without a lock: nothing after it may wait, or a thread waiting in it (a contended
        // lock's release can wait under a sanitizer's runtime) would look gone while still in the
        // library's code.
        std::atomic<int> callsInside{0};

        std::mutex holdLock;                    // guards holds and holdsGranted
        std::condition_variable holdsReleased;
        int holds = 0;
        bool holdsGranted = false;

        std::mutex callbackLock;                // guards callbacks
        SonvekApi::HostCallbackMark* callbacks = nullptr;   // the host's callbacks running now
    };

    // Never destroyed: a host that ends its process inside an event leaves its own threads and the
    // engine's running past the library's static destructors, and they may still take a turn or a hold.
    // Kept in the library's own storage, so a library unloaded with dlclose leaves no block behind.
    LifeState_t& lifeState()
    {
        static NeverDestroyed<LifeState_t> state;
        return state.object;
    }

    // Whether this process is a fork of the one whose initialize made the API's queues.
    bool forkedFromTheEngine()
    {
        const pid_t p = lifeState().engineProcess.load();
        return p != 0 && p != getpid();
    }

    // The process's exit ends the engine on the exiting thread itself (a thread made for it may fail to
    // start: a host at its limit of processes exits because it could make none), and every wait of that
    // ending asks this as it polls. It gives up where it would wait for what may wait on the exiting
    // thread: a callback of the host that has run past its time, once the engine is gone or its own
    // threads have had EXIT_ENGINE_STOP_WAIT to finish their stop. What it gave up on is left to the
    // process's end.
    class ExitPatience
    {
    public:
        bool givesUp()
        {
            if (_gaveUp)
            {
                return true;
            }
            if (!SonvekApi::HostCallbackMark::anyOverdue())
            {
                _overdueSince = std::chrono::steady_clock::time_point{};
                return false;
            }
            const auto now = std::chrono::steady_clock::now();
            if (_overdueSince == std::chrono::steady_clock::time_point{})
            {
                _overdueSince = now;
            }
            _gaveUp = g_pEngine.load() == nullptr || now - _overdueSince >= EXIT_ENGINE_STOP_WAIT;
            return _gaveUp;
        }
        bool gaveUp() const { return _gaveUp; }

    private:
        bool _gaveUp = false;
        std::chrono::steady_clock::time_point _overdueSince{};
    };

    // Set on the exiting thread while the exit ends the engine.
    thread_local ExitPatience* t_exitPatience = nullptr;

    // Asked by every wait the exit's ending may make: true once it gives up (never outside an exit).
    bool exitGivesUp()
    {
        return t_exitPatience != nullptr && t_exitPatience->givesUp();
    }

    // Whether a wait of the exit's ending has given up.
    bool exitGaveUp()
    {
        return t_exitPatience != nullptr && t_exitPatience->gaveUp();
    }

    // Runs the task on the queue and waits for it; at the process's exit, until the exit gives up
    // (false then: the task may still run). The API's queues never refuse submissions while running.
    bool runAndWait(TaskExecutor& q, const char* name, TaskExecutor::Task task)
    {
        if (t_exitPatience == nullptr)
        {
            return q.submitAndWait(name, std::move(task));
        }
        struct Done_t
        {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
        };
        std::shared_ptr<Done_t> done = std::make_shared<Done_t>();
        const bool queued = q.submit(name, [done, task = std::move(task)]() {
            task();
            std::lock_guard<std::mutex> g(done->m);
            done->done = true;
            done->cv.notify_all();
        });
        if (!queued)
        {
            return false;
        }
        std::unique_lock<std::mutex> g(done->m);
        while (!done->cv.wait_for(g, TURN_POLL, [&done]() { return done->done; }))
        {
            if (exitGivesUp())
            {
                return false;
            }
        }
        return true;
    }

    enum class TurnKind
    {
        call,           // initialize, start, stop
        shutdown,
        unload          // a shutdown that is never sent away
    };

    class LifeTurn
    {
    public:
        LifeTurn(const char* callName, TurnKind kind)
        {
            LifeState_t& st = lifeState();
            bool unloading = false;
            {
                std::unique_lock<std::mutex> g(st.turnLock);
                while (true)
                {
                    if (kind != TurnKind::unload && st.unloading)
                    {
                        unloading = true;
                        break;
                    }
                    if (!st.turnTaken)
                    {
                        st.turnTaken = true;
                        st.shutdownInProgress = (kind != TurnKind::call);
                        _granted = true;
                        break;
                    }
                    if (kind != TurnKind::unload && st.shutdownInProgress && SonvekApi::HostCallbackMark::anyOverdue())
                    {
                        break;
                    }
                    if (kind == TurnKind::unload && exitGivesUp())
                    {
                        return;
                    }
                    st.turnChanged.wait_for(g, TURN_POLL);
                }
            }
            if (_granted)
            {
                return;
            }
            if (unloading)
            {
                LOG_W(TAG, "%s: the library is being unloaded, the engine is going away", callName);
            }
            else
            {
                LOG_W(TAG,
                      "%s: a shutdown is in progress and waits for a callback of the host that has not returned; "
                      "answered at once, the engine is going away",
                      callName);
            }
        }

        ~LifeTurn()
        {
            if (!_granted)
            {
                return;
            }
            LifeState_t& st = lifeState();
            {
                std::lock_guard<std::mutex> g(st.turnLock);
                st.turnTaken = false;
                st.shutdownInProgress = false;
            }
            st.turnChanged.notify_all();
        }

        LifeTurn(const LifeTurn&) = delete;
        LifeTurn& operator=(const LifeTurn&) = delete;

        explicit operator bool() const { return _granted; }

    private:
        bool _granted = false;
    };

    // The scheduler's state of a thread of this process ('R' running or ready to run, 'S' or 'D'
    // waiting, ...); 0 when it cannot be read.
    char threadState(pid_t tid)
    {
        char path[64];
        snprintf(path, sizeof(path), "/proc/self/task/%d/stat", static_cast<int>(tid));
        FILE* f = fopen(path, "r");
        if (f == nullptr)
        {
            return 0;
        }
        char line[512] = {};
        const bool read = fgets(line, sizeof(line), f) != nullptr;
        fclose(f);
        // "tid (name) state ...": the name may hold anything, so the state follows the last ')'.
        const char* close = read ? strrchr(line, ')') : nullptr;
        return (close != nullptr && close[1] == ' ') ? close[2] : 0;
    }

    pid_t currentTid()
    {
        thread_local const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
        return tid;
    }

    int64_t nanosOf(const timespec& ts)
    {
        return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }

    // The life calls of this thread now running (a binding's exported function holds one).
    thread_local int t_lifeCallDepth = 0;

    // Whether the thread of a life call that has left is out of the library's code: it has ended, it
    // has run on well past the call's last steps, or it waits somewhere (those steps never wait).
    // Where the thread's state cannot be read, the time since it left decides.
    bool leftTheLibrary(const Departure_t& d)
    {
        // The thread's own CPU clock, as the kernel numbers a thread's clock for clock_gettime.
        const clockid_t cpuClock = static_cast<clockid_t>((~static_cast<unsigned int>(d.tid) << 3) | 6u);
        timespec ts{};
        if (clock_gettime(cpuClock, &ts) != 0)
        {
            return true;
        }
        if (nanosOf(ts) - d.cpuNs >= LEFT_AFTER_CPU_NS)
        {
            return true;
        }
        const char state = threadState(d.tid);
        if (state == 0)
        {
            return std::chrono::steady_clock::now() - d.at >= LEFT_AFTER_UNKNOWN_STATE;
        }
        return state != 'R';
    }

    // The unload's last wait before the library's code goes: the threads of the life calls that have
    // left may still be on their way out of it. Bounded: a thread that can run at all is out within
    // microseconds of running.
    void waitUntilLeftTheLibrary(const std::vector<Departure_t>& departures)
    {
        const pid_t self = currentTid();
        const auto giveUp = std::chrono::steady_clock::now() + LEAVING_WAIT;
        for (const Departure_t& d : departures)
        {
            if (d.tid == 0 || d.tid == self)
            {
                continue;
            }
            while (!leftTheLibrary(d) && std::chrono::steady_clock::now() < giveUp)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    // Set on the threads of the API's queues and the engine's main queue by a task of each.
    thread_local bool t_libraryQueueThread = false;

    std::atomic<int> g_hostAudioInside{0};

    void markLibraryQueueThread(TaskExecutor& q)
    {
        q.submitAndWait("markLibraryQueueThread", []() { t_libraryQueueThread = true; });
    }

    void grantHolds()
    {
        LifeState_t& st = lifeState();
        std::lock_guard<std::mutex> g(st.holdLock);
        st.holdsGranted = true;
    }

    // No hold is granted from here on, and the holders that came before are waited for (false: the
    // process's exit gave up on them).
    bool revokeHoldsAndWait()
    {
        LifeState_t& st = lifeState();
        std::unique_lock<std::mutex> g(st.holdLock);
        st.holdsGranted = false;
        while (!st.holdsReleased.wait_for(g, TURN_POLL, [&st]() { return st.holds == 0; }))
        {
            if (exitGivesUp())
            {
                return false;
            }
        }
        return true;
    }

    // A life call waits for the API's queues, whose stop joins their threads, and the engine's stop
    // waits for every thread the engine started (the reader of a host's network device among them):
    // made on one of them it would never return, or stop the engine under the thread it runs on.
    bool refusedOnLibraryThread(const char* callName)
    {
        if (!SonvekApi::onLibraryQueueThread() && !PlatformOnLibraryThread())
        {
            return false;
        }
        char name[32];
        PlatformGetThreadName(name, sizeof(name));
        LOG_E(TAG,
              "%s called on the library's thread '%s' (an event, log, device, timer or up-call method): refused, "
              "it would wait for that thread; make it from a thread of the host",
              callName, name);
        return true;
    }

    std::string joined(const std::vector<std::string>& v)
    {
        std::string s;
        for (const std::string& a : v)
        {
            if (!s.empty()) s += ", ";
            s += a;
        }
        return s;
    }

    // The interface line of the initialize call, at the level given.
    void logNic(ILogger::Level level, const char* prefix, const Utils::NetworkInterfaceInfo& n)
    {
        const char* format = "%sname='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, "
                             "supportsMulticast=%d";
        const std::string addresses = joined(n._allAddresses);
        if (level == ILogger::fatal)
        {
            LOG_F(TAG, format, prefix, n._name, n._friendlyName, n._description, n._family, addresses.c_str(),
                  n._isAvailable ? 1 : 0, n._isLoopback ? 1 : 0, n._supportsMulticast ? 1 : 0);
        }
        else
        {
            LOG_I(TAG, format, prefix, n._name, n._friendlyName, n._description, n._family, addresses.c_str(),
                  n._isAvailable ? 1 : 0, n._isLoopback ? 1 : 0, n._supportsMulticast ? 1 : 0);
        }
    }

    // Takes down what a failed initialisation built, and what a shutdown ends, so that the library
    // is plainly not initialised again. False when the process's exit gave up on it part way: what is
    // left stays for the process's end.
    bool tearDownQueuesAndEngine(const char* taskName)
    {
        if (!revokeHoldsAndWait())
        {
            return false;
        }
        TaskExecutor* callQ = g_apiCallTaskExecutor.load();
        if (callQ != nullptr)
        {
            const bool ended = runAndWait(*callQ, taskName, []() {
                Engine* e = g_pEngine.exchange(nullptr);
                if (e != nullptr)
                {
                    e->stop();
                    e->performCleanup();
                    delete e;
                }
            });
            if (!ended)
            {
                return false;
            }
            callQ->stop();
            g_apiCallTaskExecutor.store(nullptr);
            delete callQ;
        }

        TaskExecutor* notifyQ = g_notificationTaskExecutor.load();
        if (notifyQ != nullptr)
        {
            // What is queued (the stopped event, the last log lines) still reaches the host, and so do
            // the lines logged while it did (a life call the host's callback handed on, answered at
            // once, says so); lines logged later wait for the next initialize.
            if (!runAndWait(*notifyQ, "sonvekShutdown.drain", []() {}))
            {
                return false;
            }
            SonvekApi::closeLogDelivery();
            if (!runAndWait(*notifyQ, "sonvekShutdown.drain", []() {}))
            {
                return false;
            }
            notifyQ->stop();
            g_notificationTaskExecutor.store(nullptr);
            delete notifyQ;
        }
        return true;
    }

    // Builds the engine and hands it what the initialize call read; on "apiCallQ".
    int runInitializeTask(const std::string& policy, const std::string& identity, const std::string& tempPath)
    {
        Engine* e = nullptr;
        try
        {
            e = new Engine();
        }
        catch (const std::exception& ex)
        {
            LOG_E(TAG, "engine construction failed: %s", ex.what());
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        g_pEngine.store(e);
        const SonvekApi::Binding_t& b = SonvekApi::binding();
        try
        {
            markLibraryQueueThread(*e->getTaskExecutor());
            e->performInitialization();
            e->setCertStore(g_globalVars->certStore);
            e->setEngineNotificationSubscriber(b.engineEvents);
            e->setGroupNotificationSubscriber(b.groupEvents);
            e->setBridgeNotificationSubscriber(b.bridgeEvents);
            e->setKestrixNotificationSubscriber(b.kestrixEvents);
            if (b.recordingEvents != nullptr)
            {
                e->setAudioRecordingNotificationSubscriber(b.recordingEvents);
            }
            e->setTempStoragePath(tempPath.c_str());
            e->setUserIdentity(identity.c_str());
            return e->setPolicy(policy.c_str()) ? SONVEK_RESULT_OK : SONVEK_RESULT_GENERAL_FAILURE;
        }
        catch (const std::exception& ex)
        {
            LOG_E(TAG, "engine initialization failed: %s", ex.what());
        }
        catch (...)
        {
            LOG_E(TAG, "engine initialization failed");
        }
        return SONVEK_RESULT_GENERAL_FAILURE;
    }
}

namespace SonvekApi
{
    // The stop (sync: waiting for the stopped state) and the shutdown, in the life turn their callers
    // hold.
    static int stopLocked(bool sync);
    static int shutdownLocked(const char* callName, const std::function<void()>& releaseHostReferences);
    static ExitEnding endEngineAtExit();

    bool onLibraryQueueThread()
    {
        return t_libraryQueueThread;
    }

    LifeCallScope::LifeCallScope()
    {
        t_lifeCallDepth++;
        lifeState().callsInside.fetch_add(1);
    }

    // Once an unload sees the count fall, this call only returns to the host.
    LifeCallScope::~LifeCallScope()
    {
        Departure_t d;
        d.tid = currentTid();
        timespec ts{};
        if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0)
        {
            d.cpuNs = nanosOf(ts);
        }
        d.at = std::chrono::steady_clock::now();
        t_lifeCallDepth--;
        LifeState_t& st = lifeState();
        // In a forked process the lock may have been held by a thread of the parent as it forked; no
        // unload there waits for the departures.
        if (!forkedFromTheEngine())
        {
            std::lock_guard<std::mutex> g(st.turnLock);
            st.departures[st.departuresMade++ % DEPARTURES] = d;
        }
        st.callsInside.fetch_sub(1, std::memory_order_release);
    }

    ApiHold::ApiHold()
    {
        LifeState_t& st = lifeState();
        std::lock_guard<std::mutex> g(st.holdLock);
        if (st.holdsGranted)
        {
            st.holds++;
            _held = true;
        }
    }

    ApiHold::~ApiHold()
    {
        if (!_held)
        {
            return;
        }
        LifeState_t& st = lifeState();
        std::lock_guard<std::mutex> g(st.holdLock);
        if (--st.holds == 0)
        {
            st.holdsReleased.notify_all();
        }
    }

    Engine* ApiHold::engine() const
    {
        return _held ? g_pEngine.load() : nullptr;
    }

    TaskExecutor* ApiHold::callQueue() const
    {
        return _held ? g_apiCallTaskExecutor.load() : nullptr;
    }

    HostCallbackMark::HostCallbackMark(std::chrono::milliseconds mayTake)
    {
        if (!onLibraryQueueThread() && !PlatformOnLibraryThread())
        {
            return;
        }
        _marked = true;
        _tid = currentTid();
        _overdueAt = std::chrono::steady_clock::now() + mayTake + HAND_OFF_GRACE;
        LifeState_t& st = lifeState();
        std::lock_guard<std::mutex> g(st.callbackLock);
        _next = st.callbacks;
        if (_next != nullptr)
        {
            _next->_prev = this;
        }
        st.callbacks = this;
    }

    HostCallbackMark::~HostCallbackMark()
    {
        if (!_marked)
        {
            return;
        }
        _returned.store(true);
        LifeState_t& st = lifeState();
        std::lock_guard<std::mutex> g(st.callbackLock);
        if (_prev != nullptr)
        {
            _prev->_next = _next;
        }
        else
        {
            st.callbacks = _next;
        }
        if (_next != nullptr)
        {
            _next->_prev = _prev;
        }
    }

    bool HostCallbackMark::anyOverdue()
    {
        LifeState_t& st = lifeState();
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> g(st.callbackLock);
        for (const HostCallbackMark* m = st.callbacks; m != nullptr; m = m->_next)
        {
            if (now < m->_overdueAt)
            {
                continue;
            }
            // Unknown state: the time alone decides.
            const char state = threadState(static_cast<pid_t>(m->_tid));
            // Read after the state: a callback that has returned may be seen blocked on this lock.
            if (m->_returned.load())
            {
                continue;
            }
            if (state != 'R' || now >= m->_overdueAt + HAND_OFF_GRACE_RUNNING)
            {
                return true;
            }
        }
        return false;
    }

    HostAudioMark::HostAudioMark()
    {
        g_hostAudioInside.fetch_add(1);
    }

    HostAudioMark::~HostAudioMark()
    {
        g_hostAudioInside.fetch_sub(1);
    }

    bool hostAudioInside()
    {
        return g_hostAudioInside.load() > 0;
    }

    void waitForHostAudioToLeave()
    {
        if (g_globalVars == nullptr)
        {
            return;
        }
        g_globalVars->allowInternalReadAndWriteAudio.exchange(false);
        while (hostAudioInside())
        {
            std::this_thread::sleep_for(STOP_POLL);
        }
    }

    int initializeEngine(InitializeCall_t& call)
    {
        assert(t_lifeCallDepth > 0);
        if (forkedFromTheEngine())
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        if (refusedOnLibraryThread(call.callName))
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        LifeTurn turn(call.callName, TurnKind::call);
        if (!turn)
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        if (g_logger != nullptr)
        {
            g_logger->enable();
        }
        LOG_D(TAG, "sonvekInitialize");

        int osMajor = 0, osMinor = 0, osPatch = 0;
        Utils::getOsVersion(&osMajor, &osMinor, &osPatch);

        if (!Crypto::isOk())
        {
            LOG_E(TAG, "crypto module initialization failed");
            return SONVEK_RESULT_CRYPTO_MODULE_INITIALIZATION_FAILED;
        }

        char cwd[4096];
        memset(cwd, 0, sizeof(cwd));
        if (getcwd(cwd, sizeof(cwd)) == nullptr)
        {
            strcpy(cwd, "./");
        }

        if (g_apiCallTaskExecutor.load() != nullptr || g_notificationTaskExecutor.load() != nullptr)
        {
            LOG_E(TAG, "already initialized");
            return SONVEK_RESULT_ALREADY_INITIALIZED;
        }

        struct rlimit rl;
        const int maxFds = (getrlimit(RLIMIT_NOFILE, &rl) == 0) ? static_cast<int>(rl.rlim_cur) : -1;
        LOG_I(TAG,
              "Sonvek Engine version %s %s for %s v%d.%d.%d, build time %s @ %s, bh='%s', cpu=%d, mdf=%d, pid=%d, "
              "cwd='%s'",
              VERSION, BUILD_TYPE, PLATFORM, osMajor, osMinor, osPatch, __DATE__, __TIME__, BUILD_HOST,
              static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), maxFds, static_cast<int>(getpid()), cwd);

        if (call.takeHostReferences)
        {
            const int rc = call.takeHostReferences();
            if (rc != SONVEK_RESULT_OK)
            {
                return rc;
            }
        }
        auto fail = [&call](int rc) {
            if (call.releaseHostReferences)
            {
                call.releaseHostReferences();
            }
            return rc;
        };

        ConfigurationObjects::EnginePolicy policy;
        if (!policy.deserialize(call.policyText.c_str()))
        {
            LOG_E(TAG, "cannot deserialize engine policy (%zu bytes, parser position %zu)", call.policyText.size(),
                  parseErrorPosition(call.policyText.c_str()));
            return fail(SONVEK_RESULT_INVALID_PARAMETERS);
        }
        ConfigurationObjects::Identity identity;
        if (!identity.deserialize(call.identityText.c_str()))
        {
            LOG_E(TAG, "cannot deserialize user identity (%zu bytes, parser position %zu)", call.identityText.size(),
                  parseErrorPosition(call.identityText.c_str()));
            return fail(SONVEK_RESULT_INVALID_PARAMETERS);
        }

        if (policy.networking.defaultNic.empty())
        {
            Utils::NetworkInterfaceInfo ni;
            if (!Utils::getFirstViableNic(ni, AF_INET))
            {
                LOG_F(TAG, "no viable nics found - following nics are present:");
                for (const Utils::NetworkInterfaceInfo& n : Utils::getNicsOnePerFamily())
                {
                    logNic(ILogger::fatal, "", n);
                }
                return fail(SONVEK_RESULT_GENERAL_FAILURE);
            }
            logNic(ILogger::info, "nic: ", ni);
            // The choice ignores routes: on a host with several interfaces the one a user expects
            // (the default route's) may not be the one taken, so the log says how it was made.
            LOG_I(TAG,
                  "networking.defaultNic is empty: groups and discovery that name no interface of their own use "
                  "'%s' (%s), the first IPv4 interface in the system's list that is up, not loopback and "
                  "multicast-capable; the routing table is not consulted - name an interface in "
                  "networking.defaultNic to use another",
                  ni._name, ni._address);
            policy.networking.defaultNic = ni._name;
        }

        if (call.adjustPolicy)
        {
            call.adjustPolicy(policy);
        }

        lifeState().engineProcess.store(getpid());
        TaskExecutor* callQ = new TaskExecutor();
        callQ->setName("apiCallQ");
        callQ->start(TaskExecutor::DT_NORMAL);
        TaskExecutor* notifyQ = new TaskExecutor();
        notifyQ->setName("apiNotificationQ");
        notifyQ->start(TaskExecutor::DT_NORMAL);
        markLibraryQueueThread(*callQ);
        markLibraryQueueThread(*notifyQ);
        g_apiCallTaskExecutor.store(callQ);
        g_notificationTaskExecutor.store(notifyQ);

        const uint64_t dropped = openLogDelivery(notifyQ);
        if (dropped != 0)
        {
            LOG_W(TAG, "%llu log lines were dropped while no host queue could take them",
                  static_cast<unsigned long long>(dropped));
        }

        int rc = SONVEK_RESULT_GENERAL_FAILURE;
        const std::string policyOut = policy.serialize(-1);
        const std::string identityOut = identity.serialize(-1);
        callQ->submitAndWait(call.callName, [&rc, policyOut, identityOut, tempPath = call.tempStoragePath]() {
            rc = runInitializeTask(policyOut, identityOut, tempPath);
        });

        if (rc != SONVEK_RESULT_OK)
        {
            tearDownQueuesAndEngine(call.callName);
            return fail(rc);
        }
        grantHolds();
        return SONVEK_RESULT_OK;
    }

    int startEngine(const char* callName)
    {
        assert(t_lifeCallDepth > 0);
        if (forkedFromTheEngine())
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        if (refusedOnLibraryThread(callName))
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        LifeTurn turn(callName, TurnKind::call);
        if (!turn || !initializationCheck(callName))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        const RunState_t rs = g_globalVars->runState.load();
        if (rs == rsStarting || rs == rsStarted)
        {
            LOG_W(TAG, "already started or starting in %s", callName);
            return SONVEK_RESULT_ALREADY_STARTED;
        }
        changeRunState(rsStarting);
        LOG_D(TAG, "sonvekStart");

        // The started state and event are set on "apiCallQ" right after the engine's start, so a stop
        // queued meanwhile runs after them and cannot be undone by them.
        TaskExecutor* callQ = g_apiCallTaskExecutor.load();
        const bool ran = callQ->submitAndWait(callName, []() {
            Engine* e = g_pEngine.load();
            if (e != nullptr)
            {
                e->start();
                reattachApplicationTimer(e);
            }
            changeRunState(rsStarted);
            g_globalVars->allowInternalReadAndWriteAudio.store(true);
            IEngineNotifications* en = binding().engineEvents;
            if (en != nullptr)
            {
                en->onEngineStarted(nullptr);
            }
        });
        if (!ran)
        {
            changeRunState(rsStopped);
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        return SONVEK_RESULT_OK;
    }

    int stopEngine(const char* callName)
    {
        assert(t_lifeCallDepth > 0);
        if (forkedFromTheEngine())
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        if (refusedOnLibraryThread(callName))
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        LifeTurn turn(callName, TurnKind::call);
        if (!turn || !initializationCheck(callName))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        LOG_D(TAG, "sonvekStop");
        const RunState_t rs = g_globalVars->runState.load();
        if (rs == rsStopped || rs == rsStopping)
        {
            LOG_W(TAG, "already stopped or stopping in %s", callName);
            return SONVEK_RESULT_NOT_STARTED;
        }
        return stopLocked(false);
    }

    int shutdownEngine(const char* callName, const std::function<void()>& releaseHostReferences)
    {
        assert(t_lifeCallDepth > 0);
        if (forkedFromTheEngine())
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        if (refusedOnLibraryThread(callName))
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        LifeTurn turn(callName, TurnKind::shutdown);
        if (!turn)
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        return shutdownLocked(callName, releaseHostReferences);
    }

    // The ending an unload and the process's exit share, on a thread of the host: the calls waiting
    // for their turn, and those still to come, are sent away; the life call in progress (a shutdown of
    // another host thread among them) is waited for; the engine is stopped and shut down. False when
    // the exit gave up on a wait (only there may one be given up).
    static bool endEngineInTurn(const char* callName, const std::function<void()>& releaseHostReferences)
    {
        // Waiting is sound here: the thread is not one the library waits for, so whatever holds the
        // turn can end.
        LifeState_t& st = lifeState();
        {
            std::lock_guard<std::mutex> g(st.turnLock);
            st.unloading = true;
        }
        st.turnChanged.notify_all();
        LifeTurn turn(callName, TurnKind::unload);
        if (!turn)
        {
            return false;
        }
        stopLocked(true);
        shutdownLocked(callName, releaseHostReferences);
        return !exitGaveUp();
    }

    // The unload's ending: once the engine is gone, the calls sent away have left. Answers the
    // departures of the calls that have left, whose threads may still be on their way out.
    static std::vector<Departure_t> endEngineForUnload(const char* callName,
                                                       const std::function<void()>& releaseHostReferences)
    {
        endEngineInTurn(callName, releaseHostReferences);
        // The calls sent away leave at once: polled, since a call counts itself out without a word.
        LifeState_t& st = lifeState();
        while (st.callsInside.load(std::memory_order_acquire) != 0)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard<std::mutex> g(st.turnLock);
        return std::vector<Departure_t>(st.departures, st.departures + DEPARTURES);
    }

    bool unloadEngine(const char* callName, const std::function<void()>& releaseHostReferences)
    {
        // A forked process has none of the threads the engine and the library run on: its teardown
        // would wait for them for ever.
        if (forkedFromTheEngine())
        {
            return false;
        }
        LifeState_t& st = lifeState();
        const ExitEnding atExit = st.exitEnding.load();
        if (atExit != ExitEnding::none)
        {
            return atExit == ExitEnding::ended;
        }
        // The process's exit reaches a library the host linked here, in its destructor (see
        // endEngineAtProcessExit): it ends the engine as the exit does, without unmapping anything.
        if (st.processExiting.load())
        {
            return endEngineAtExit() == ExitEnding::ended;
        }
        // Any thread the library started, not only its queues: the engine's stop waits for its readers,
        // timers and links too, and the host's device callbacks run on some of them.
        if (PlatformOnLibraryThread())
        {
            char name[32];
            PlatformGetThreadName(name, sizeof(name));
            LOG_W(TAG,
                  "library unload on the library's own thread '%s' (the process ends inside an event, log, device or "
                  "timer callback): the engine cannot be stopped from there, so it and what its threads use stay in "
                  "place",
                  name);
            return false;
        }
        // The code of the library goes once this returns: no life call may still be running it.
        waitUntilLeftTheLibrary(endEngineForUnload(callName, releaseHostReferences));
        return true;
    }

    // The process's exit ends the engine, once: on the exiting thread, in the process that initialized.
    static ExitEnding endEngineAtExit()
    {
        LifeState_t& st = lifeState();
        const ExitEnding before = st.exitEnding.load();
        if (before != ExitEnding::none)
        {
            return before;
        }

        // The host runs no callback from here on: one that it runs on this very thread would never
        // return. A callback already running is the only one the ending may still meet.
        g_moduleAllowsNotifications.store(false);
        endHostLogDelivery();

        // exit() inside a callback: nothing here can stop the engine. exit() from a signal handler that
        // interrupted a life call of this thread: that call, which may hold the turn, never goes on, so
        // the ending would wait for it for ever. Both leave the engine in place.
        if (t_lifeCallDepth > 0 || onLibraryQueueThread() || PlatformOnLibraryThread())
        {
            st.exitEnding.store(ExitEnding::left);
            return ExitEnding::left;
        }

        ExitPatience patience;
        t_exitPatience = &patience;
        const bool ended = endEngineInTurn("sonvekShutdown", nullptr);
        t_exitPatience = nullptr;
        if (!ended)
        {
            LOG_W(TAG,
                  "the process ends while the engine's shutdown waits for a callback of the host that has not "
                  "returned: the engine is left to the process's end");
        }
        const ExitEnding ending = ended ? ExitEnding::ended : ExitEnding::left;
        st.exitEnding.store(ending);
        return ending;
    }

    namespace
    {
        // The process's exit, from the handler registered as the library loads. Also run when the
        // library is unloaded (the handler belongs to it), after its unload: nothing is left to do then.
        void onProcessExit()
        {
            // Nothing to end: no engine was ever made, or only in the process this one was forked from.
            if (!g_libraryInitCalled.load() || lifeState().engineProcess.load() != getpid())
            {
                return;
            }
            endEngineAtExit();
        }

        void noteProcessExit()
        {
            lifeState().processExiting.store(true);
        }

        // Registers the handler with atexit() once per load of the library (registered: whether it
        // has been); false when it cannot be.
        bool registerAtExitOnce(bool LifeState_t::*registered, void (*handler)())
        {
            LifeState_t& st = lifeState();
            {
                std::lock_guard<std::mutex> g(st.turnLock);
                if (st.*registered)
                {
                    return true;
                }
                st.*registered = true;
            }
            return atexit(handler) == 0;
        }
    }

    void endEngineAtProcessExit()
    {
        // Registered as the library loads, after the cryptography's start-up. Loaded by the host itself
        // (dlopen), the library has the handler run at exit after every handler the host registered
        // later (its own clean-up, which may still end the engine itself) and the destructors of its
        // static objects, and before the cryptography's clean-up and the libraries' destructors, while
        // everything the engine's stop uses is still in place. Linked by the host, the library loads
        // before the host's program starts, and so before the exit's run of the libraries' destructors
        // is registered: there the library's own destructor comes first, after the host's handlers and
        // before the cryptography's, and its unload takes the exit's path (noteProcessExitFromHere).
        // Registered from this library, the handler also goes with it.
        if (!registerAtExitOnce(&LifeState_t::exitWatched, onProcessExit))
        {
            LOG_W(TAG, "the process's exit cannot be watched: an exit() while the engine runs waits for its stop");
        }
    }

    void noteProcessExitFromHere()
    {
        // Made from the host's program, after its start: the exit runs this among the host's own
        // handlers, before the libraries' destructors.
        registerAtExitOnce(&LifeState_t::exitMarked, noteProcessExit);
    }

    void reopenLifeCalls()
    {
        LifeState_t& st = lifeState();
        std::lock_guard<std::mutex> g(st.turnLock);
        st.unloading = false;
    }

    static int shutdownLocked(const char* callName, const std::function<void()>& releaseHostReferences)
    {
        waitForHostAudioToLeave();
        if (!isInitialized())
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        LOG_D(TAG, "sonvekShutdown");
        // Given up only by the process's exit, which leaves the rest to the process's end.
        if (!revokeHoldsAndWait())
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        stopLocked(true);
        if (exitGaveUp() || !tearDownQueuesAndEngine(callName))
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        if (releaseHostReferences)
        {
            releaseHostReferences();
        }
        if (g_logger != nullptr)
        {
            g_logger->disable();
        }
        return SONVEK_RESULT_OK;
    }

    static int stopLocked(bool sync)
    {
        LOG_D(TAG, "_internal_sonvekStop");
        waitForHostAudioToLeave();
        if (!isInitialized())
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        const RunState_t rs = g_globalVars->runState.load();
        if (rs == rsStopped || rs == rsStopping)
        {
            return SONVEK_RESULT_NOT_STARTED;
        }
        changeRunState(rsStopping);

        // The engine's stop first queues the deletion of every group, then stops and, when it had
        // started, raises the stopped event and returns the run state to stopped.
        TaskExecutor* q = g_apiCallTaskExecutor.load();
        const bool queued = q->submit(
            "_internal_sonvekStop",
            []() {
                Engine* e = g_pEngine.load();
                if (e != nullptr)
                {
                    e->deleteAllGroups();
                    e->stop();
                }
                changeRunState(rsStopped);
            },
            TaskExecutor::QF_NORMAL_PRIORITY, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX);
        if (!queued)
        {
            changeRunState(rsStopped);
        }

        if (sync)
        {
            // A long stop is worth a line now and then, not one every poll.
            auto lastLine = std::chrono::steady_clock::now() - STOP_WAIT_LINE_EVERY;
            while (g_globalVars->runState.load() != rsStopped && !exitGivesUp())
            {
                const auto now = std::chrono::steady_clock::now();
                if (now - lastLine >= STOP_WAIT_LINE_EVERY)
                {
                    LOG_D(TAG, "_internal_sonvekStop waiting for stopped state");
                    lastLine = now;
                }
                std::this_thread::sleep_for(STOP_POLL);
            }
        }
        return SONVEK_RESULT_OK;
    }
}
