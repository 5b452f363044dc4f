#pragma once

#include <mutex>
#include <thread>
#include <vector>

struct event;
struct event_base;
struct evdns_base;

// The relay server's I/O event loops: a pool of libevent bases, each run by a thread of its own
// ("iod-%p"), a handshake loop beside them ("kxHandshake") at a lower scheduling priority, and the
// name resolver of outbound peer links on one of the pool's loops. Every socket, timer and link of
// the server is given to the least-loaded loop of the pool.
// Runs on: the owner's start and stop (its caller's thread); assignBase() and the readers from any
// thread, under _lock.
class EventBases
{
public:
    EventBases() = default;
    ~EventBases();

    EventBases(const EventBases&) = delete;
    EventBases& operator=(const EventBases&) = delete;

    // count loops (at least one) and their threads, then the handshake loop; false, with nothing
    // left running, when a loop cannot be made. Nothing when the pool runs already.
    bool start_bases(int count);
    // Ends every loop and joins its thread; the loops themselves stay until free_bases().
    void end_loops();
    // Frees the loops and their stop events; after end_loops().
    void free_bases();
    // The least-loaded loop (the lowest index among equals), counted as given one more socket;
    // null when there is no pool.
    event_base* assignBase();
    event_base* getHandshakeBase();
    int getBaseCount();

    // The resolver on a loop of the pool; null before start or when it cannot be made.
    bool startResolver();
    void stopResolver();
    evdns_base* resolver() const { return _dnsBase; }

private:
    struct BaseTracker
    {
        int index = 0;
        event_base* base = nullptr;     // owned
        event* evstop = nullptr;        // owned: made active to end the loop
        int num_fds = 0;                // sockets, timers and links given; never lowered
        std::thread threadHandle;
    };

    static void theThread(event_base* eb);
    // Accepted links make their handshakes here, at a lower scheduling priority than the I/O threads,
    // so a burst of new links never holds up forwarding on the established ones.
    static void handshakeThread(event_base* eb);
    static void stop_cb(int fd, short what, void* arg);

    std::mutex _lock;                       // guards _bases, every num_fds and _handshakeBase's fields
    std::vector<BaseTracker> _bases;        // empty when not started
    std::vector<BaseTracker> _ending;       // between end_loops() and free_bases()
    BaseTracker _handshakeBase;
    evdns_base* _dnsBase = nullptr;         // owned: made at start, freed at stop
};
