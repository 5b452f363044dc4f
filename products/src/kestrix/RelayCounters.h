#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// The relay server's traffic and connection counts. Raised on "kxMainQ" and on the links' I/O
// threads, read by the reports and the console; each count stands alone, so plain atomics suffice.
struct RelayCounters
{
    std::atomic<uint64_t> rxPackets{0};
    std::atomic<uint64_t> rxBytes{0};
    std::atomic<uint64_t> txPackets{0};
    std::atomic<uint64_t> txBytes{0};
    std::atomic<uint64_t> rxBlobs{0};
    std::atomic<uint64_t> rxBlobBytes{0};
    std::atomic<uint64_t> txBlobs{0};
    std::atomic<uint64_t> txBlobBytes{0};
    std::atomic<uint64_t> totalConnections{0};
    std::atomic<uint64_t> deniedConnections{0};
    std::atomic<uint64_t> healthChecks{0};
    std::atomic<uint64_t> droppedStreamMessages{0};

    void received(size_t bytes)
    {
        rxPackets++;
        rxBytes += bytes;
    }

    // One message handed to a link, whatever it took (0 bytes when it took nothing).
    void sent(size_t bytes)
    {
        txPackets++;
        txBytes += bytes;
    }

    // The counts the console's reset zeroes; the dropped-message count runs on.
    void reset()
    {
        healthChecks = 0;
        totalConnections = 0;
        deniedConnections = 0;
        rxPackets = 0;
        rxBytes = 0;
        txPackets = 0;
        txBytes = 0;
        rxBlobs = 0;
        txBlobs = 0;
        rxBlobBytes = 0;
        txBlobBytes = 0;
    }
};
