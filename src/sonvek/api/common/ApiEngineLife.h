#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

class Engine;
class TaskExecutor;

namespace ConfigurationObjects
{
    class EnginePolicy;
}

// The engine's life as both bindings drive it: initialize, start, stop, shutdown and the stop they
// share, under the run state. Each binding calls these from its own entry points with the name it
// logs and queues under, and adds its own steps through the call's members. The life calls run one
// at a time, whichever host threads make them: one that meets another waits its turn, and then
// answers as it would after that call (after a shutdown, a second shutdown finds the engine gone and
// an initialize makes a new one). Only while a shutdown waits for a callback of the host that has not
// returned in time (a callback that handed the life call to a thread of the host and waits for its
// answer would never return) do the life calls waiting for it answer SONVEK_RESULT_NOT_INITIALIZED at
// once, with a warning. In a process forked from the one that initialized (which has none of the
// engine's threads) they answer SONVEK_RESULT_NOT_INITIALIZED at once.
namespace SonvekApi
{
    struct InitializeCall_t
    {
        const char* callName = "";      // in the log, and the name of the task on "apiCallQ"
        std::string policyText;
        std::string identityText;
        std::string tempStoragePath;

        // The binding's steps once the library checks have passed and before the documents are read
        // (the Java binding takes its host references there): SONVEK_RESULT_OK, or the result to
        // answer with nothing taken.
        std::function<int()> takeHostReferences;
        // Undoes them when the initialize fails afterwards, so a failed initialize leaves nothing.
        std::function<void()> releaseHostReferences;
        // The binding's own changes to the policy before the engine gets it.
        std::function<void(ConfigurationObjects::EnginePolicy&)> adjustPolicy;
    };

    // A life call of a binding's exported function, from its entry to its return. The function makes
    // one first, before any local it frees (and any line it logs) on its way out: an unload waits for
    // every life call to leave before the library's code goes, so whatever may wait (a free, a lock, a
    // log line) must happen before the call counts as gone. The life calls below run only inside one.
    class LifeCallScope
    {
    public:
        LifeCallScope();
        ~LifeCallScope();
        LifeCallScope(const LifeCallScope&) = delete;
        LifeCallScope& operator=(const LifeCallScope&) = delete;
    };

    int initializeEngine(InitializeCall_t& call);
    int startEngine(const char* callName);
    int stopEngine(const char* callName);
    // releaseHostReferences runs once the engine and both queues are gone.
    int shutdownEngine(const char* callName, const std::function<void()>& releaseHostReferences);

    // The library's unload: stops the engine, waiting for it, and shuts it down, as one life call.
    // A life call in progress on another thread (a shutdown among them) is waited for; the life calls
    // waiting for their turn, and those made from here on, answer SONVEK_RESULT_NOT_INITIALIZED at
    // once; and it returns only once every life call has left, so the library's code can go. False
    // when it cannot: made on any thread the library started (a host that ends its process inside an
    // event, its log hook, a device callback or its timer tick), where waiting for the engine's
    // threads would never end. The engine then runs on, and what its threads use must stay in place
    // until the process ends. At the process's exit, after endEngineAtProcessExit has run, it only
    // answers what that found: true when the engine was ended, false when it was left running. False
    // too in a process forked from the one that initialized: the threads are not there to stop.
    bool unloadEngine(const char* callName, const std::function<void()>& releaseHostReferences);

    // A library load after an unload: the life calls are taken again.
    void reopenLifeCalls();

    // For a binding whose host may end its process with exit() while the engine runs (the C binding;
    // a Java VM ends on its own terms): the process's exit stops the engine and shuts it down, in the
    // process that initialized it and on the exiting thread, after every exit handler the host
    // registered later and before the cryptography's clean-up and the library's destructors. It never
    // waits for what may wait on the exiting thread: callbacks of the host end there (a host that runs
    // them on that thread would never return them), a shutdown that still waits for one that has run
    // past its time is left, with the engine, for the process's end, and so is a life call of the
    // exiting thread itself (an exit from a signal handler). Made as the library loads, after the
    // cryptography's start-up; registers once per load of the library.
    void endEngineAtProcessExit();
    // Made from the host's program (at its initialize): notes, as the exit runs the host's own
    // handlers, that the process is ending, so that the library's unload which follows ends the engine
    // as the exit does rather than as a dlclose() would. Registers once per load of the library.
    void noteProcessExitFromHere();

    // True on the threads of "apiCallQ", "apiNotificationQ" and "engineMainQ": where the host's event
    // and log methods and the up-calls of those queues run. The host's speaker read refuses there at
    // once. The four life calls refuse at once (SONVEK_RESULT_GENERAL_FAILURE) there and on every
    // other thread the library started (its readers, timers and links: where a host's network device
    // is read), since a stop waits for them all.
    bool onLibraryQueueThread();

    // A call made on a host thread that uses the API's queues or the engine outside "apiCallQ":
    // while one is held, neither is deleted. Holds are granted from the end of a successful
    // initialize until a shutdown begins; the shutdown then waits for those still held.
    class ApiHold
    {
    public:
        ApiHold();
        ~ApiHold();
        ApiHold(const ApiHold&) = delete;
        ApiHold& operator=(const ApiHold&) = delete;

        explicit operator bool() const { return _held; }
        // Valid while held.
        Engine* engine() const;
        TaskExecutor* callQueue() const;

    private:
        bool _held = false;
    };

    // The host's code running on a thread the library started (an event or log method, the timer's
    // tick, a network or audio device's callback), from the library's call to its return; on a thread
    // of the host's own nothing is marked. A shutdown waits for those threads. A callback that waits
    // for something longer than it may (mayTake, what its own time-out allows, plus a short grace) may
    // be waiting for a life call it handed to a thread of the host, which waits for that shutdown in
    // turn: the life calls waiting for the shutdown then answer at once. One that keeps running is
    // taken to wait so only after a good deal longer.
    class HostCallbackMark
    {
    public:
        explicit HostCallbackMark(std::chrono::milliseconds mayTake = std::chrono::milliseconds::zero());
        ~HostCallbackMark();
        HostCallbackMark(const HostCallbackMark&) = delete;
        HostCallbackMark& operator=(const HostCallbackMark&) = delete;

        // True while a marked callback has run past its time.
        static bool anyOverdue();

    private:
        bool _marked = false;
        int _tid = 0;                           // the kernel's id of the thread it runs on
        std::chrono::steady_clock::time_point _overdueAt;
        // Set as the host's code has returned, before the registry's lock is taken to unlink: a thread
        // blocked on that lock (held while another reads the thread's state) reads as waiting.
        std::atomic<bool> _returned{false};
        HostCallbackMark* _prev = nullptr;      // the marks now running, linked under the registry's lock
        HostCallbackMark* _next = nullptr;
    };

    // The host's internal audio natives while they may use the engine or "apiCallQ": every mark is
    // counted, and stop and shutdown close the gate and then wait until none is left.
    class HostAudioMark
    {
    public:
        HostAudioMark();
        ~HostAudioMark();
        HostAudioMark(const HostAudioMark&) = delete;
        HostAudioMark& operator=(const HostAudioMark&) = delete;
    };
    bool hostAudioInside();

    // Closes the internal audio gate and waits until no internal audio call is in progress.
    void waitForHostAudioToLeave();
}
