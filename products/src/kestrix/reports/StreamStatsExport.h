#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class Kestrix;
struct event;

// The stream statistics export: every intervalSecs a numbered JSON or CSV file of each stream's
// traffic counts, the exported counts taken off afterwards when asked to.
// Runs on: its timer's I/O thread (which only posts), kxMainQ (the collection and the taking off),
// cmdAndReporting (the file); one export at a time.
class StreamStatsExport
{
public:
    typedef struct _StreamStatsExportEntry_t
    {
        std::string id;
        uint64_t rxBlobs = 0;
        uint64_t rxBytes = 0;
        uint64_t txBlobs = 0;
        uint64_t txBytes = 0;
        uint16_t token = 0;         // finds the entry again when exported counts are taken off
    } StreamStatsExportEntry_t;

    explicit StreamStatsExport(Kestrix& kx) : _kx(kx) {}
    ~StreamStatsExport();

    StreamStatsExport(const StreamStatsExport&) = delete;
    StreamStatsExport& operator=(const StreamStatsExport&) = delete;

    void startStreamStatsExportTimer();
    void stopStreamStatsExportTimer();
    void exportStreamStats();
    // On "kxMainQ": the entries of one export.
    std::vector<StreamStatsExportEntry_t> collectStreamStats();
    // On "kxMainQ", after a written export: the exported counts come off, counts made since stay.
    void subtractExportedStreamStats(const std::vector<StreamStatsExportEntry_t>& exported);
    // On "cmdAndReporting": numbers and writes one export file; true when it was written.
    bool writeStreamStatsExport(std::vector<StreamStatsExportEntry_t>& exportData);
    bool writeStreamStatsToFile(const std::string& fileName, std::vector<StreamStatsExportEntry_t>& exportData);
    bool writeStreamStatsJson(FILE* file, std::vector<StreamStatsExportEntry_t>& exportData, uint64_t exportTimestampMs);
    bool writeStreamStatsCsv(FILE* file, std::vector<StreamStatsExportEntry_t>& exportData, uint64_t exportTimestampMs);
    uint32_t getStreamStatsExportFileNum() const { return _streamStatsExportFileNum; }

private:
    static void cb_streamStatsExportTimer(int fd, short which, void* arg);
    void onStreamStatsExportTimer();
    void writeCollected(const std::shared_ptr<std::vector<StreamStatsExportEntry_t>>& entries);

    Kestrix& _kx;                                   // borrowed: the owner
    event* _streamStatsExportTimer = nullptr;       // owned: on a loop of the pool
    std::atomic<uint32_t> _streamStatsExportFileNum{0};
    // An export is between its collection and the removal of its counts: the next one waits.
    std::atomic<bool> _streamStatsExportInFlight{false};
};
