#pragma once

#include "CpuLoadWarning.h"
#include "PeriodicTimer.h"

class Kestrix;

// The main timer ("mainTimer", once a second) and the housekeeping pass each tick queues: the CPU
// warning, peer probes and dials, loop checks, the reports that are due, the mDNS advertiser and the
// pools; and the clean-up of streams and links that the server's stop runs.
// Runs on: kxMainQ; the timer's thread only posts.
class Housekeeping
{
public:
    explicit Housekeeping(Kestrix& kx) : _kx(kx) {}

    Housekeeping(const Housekeeping&) = delete;
    Housekeeping& operator=(const Housekeeping&) = delete;

    void start();
    void stop();

    static bool timerCallbackHelper(void* ctx);
    bool timerCallback();
    void performHousekeeping();
    // Called by the stop (its caller's thread); each waits for its task on "kxMainQ".
    void cleanupStreams();
    void cleanupConnections();

private:
    void runHousekeeping();

    Kestrix& _kx;                   // borrowed: the owner
    PeriodicTimer _pt;              // owned: "mainTimer"
    CpuLoadWarning _cpuLoadWarning; // kxMainQ only
};
