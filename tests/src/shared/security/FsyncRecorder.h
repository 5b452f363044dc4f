#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// This test program replaces fsync with one that records what it syncs before syncing it, so a test
// can tell which files and directories reached the disk, and in which order.
namespace FsyncRecorder
{
    struct Record
    {
        ino_t ino;                  // of the descriptor synced
        bool isDirectory;
        ino_t watchedIno;           // of the watched path at that moment; 0 when it did not exist
    };

    // Starts recording; watchedPath is looked up at every fsync.
    void start(const std::string& watchedPath);
    std::vector<Record> stop();
}
