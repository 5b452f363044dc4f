// The stream statistics export: its own timer on an I/O event base, the counters collected on
// "kxMainQ", the numbered file written on "cmdAndReporting".
#include "StreamStatsExport.h"

#include "Kestrix.h"
#include "Log.h"
#include "QueueAssert.h"
#include "ReportFiles.h"
#include "UtilsClock.h"
#include "UtilsFilesReplace.h"
#include "UtilsText.h"

#include <event2/event.h>
#include <nlohmann/json.hpp>

#include <cinttypes>
#include <memory>

namespace
{
    // Exports per-stream traffic counts to numbered files through a chain of tasks: a timer
    // callback posts to the main queue, which copies the counters and posts the copy to the
    // reporting queue, which writes the file. If counters are to be reset, a last task back on the
    // main queue subtracts what was written. _streamStatsExportInFlight is taken at the start of
    // the chain and has to be released wherever the chain ends, or no later export would run.
    const char* const TAG = "Kestrix";
}

// The timer event holds a bare pointer to this object, so it has to be gone before the object is.
StreamStatsExport::~StreamStatsExport()
{
    stopStreamStatsExportTimer();
}

// Also serves as a restart. The first export comes one full interval after this call, not at once.
void StreamStatsExport::startStreamStatsExportTimer()
{
    const auto& x = _kx.getConfiguration().streamStatsExport;
    if (!x.enabled || x.intervalSecs <= 0)
    {
        return;
    }
    // An earlier timer is removed first; overwriting the pointer would leak the event and leave
    // two timers running.
    stopStreamStatsExportTimer();
    event_base* base = _kx.bases().assignBase();
    if (base == nullptr)
    {
        LOG_E(TAG, "failed to get event base for stream stats export timer");
        return;
    }
    // No descriptor and no flags make this a plain one-shot timer: it fires once per event_add, so
    // the callback has to arm it again.
    _streamStatsExportTimer = event_new(base, -1, 0, cb_streamStatsExportTimer, this);
    if (_streamStatsExportTimer == nullptr)
    {
        LOG_E(TAG, "failed to create stream stats export timer");
        return;
    }
    struct timeval tv = {x.intervalSecs, 0};
    if (event_add(_streamStatsExportTimer, &tv) != 0)
    {
        LOG_E(TAG, "failed to add stream stats export timer");
        event_free(_streamStatsExportTimer);
        // Cleared along with the free, so that a later stop does not delete a freed event.
        _streamStatsExportTimer = nullptr;
        return;
    }
    LOG_D(TAG, "started stream stats export timer with %d second interval", x.intervalSecs);
}

void StreamStatsExport::stopStreamStatsExportTimer()
{
    // Makes a repeated stop, or a stop without a start, do nothing; the start method and the
    // destructor both rely on this.
    if (_streamStatsExportTimer == nullptr)
    {
        return;
    }
    // Waits for a callback running on the base's thread, so the event is not re-armed after this.
    event_del(_streamStatsExportTimer);
    event_free(_streamStatsExportTimer);
    _streamStatsExportTimer = nullptr;
    LOG_D(TAG, "stopped stream stats export timer");
}

void StreamStatsExport::cb_streamStatsExportTimer(int /*fd*/, short /*which*/, void* arg)
{
    static_cast<StreamStatsExport*>(arg)->onStreamStatsExportTimer();
}

// The configuration is read again on each firing, so a changed interval applies from the next
// arming. If the export has been disabled the timer is not armed again, and it takes a new call of
// startStreamStatsExportTimer to bring it back.
void StreamStatsExport::onStreamStatsExportTimer()
{
    exportStreamStats();
    const auto& x = _kx.getConfiguration().streamStatsExport;
    if (x.enabled && x.intervalSecs > 0 && _streamStatsExportTimer != nullptr)
    {
        struct timeval tv = {x.intervalSecs, 0};
        if (event_add(_streamStatsExportTimer, &tv) != 0)
        {
            LOG_E(TAG, "failed to reschedule stream stats export timer");
        }
    }
}

// Returns before anything is collected or written; the work happens in the queued tasks. It can be
// called apart from the timer, since the in-flight flag keeps overlapping calls out.
void StreamStatsExport::exportStreamStats()
{
    if (!_kx.getConfiguration().streamStatsExport.enabled)
    {
        return;
    }
    // A previous export that is still being written keeps its counts: collecting them again
    // would export them twice.
    bool expected = false;
    // Test and set are one atomic step, so of two threads arriving together only one gets past. A
    // separate load and store would let both in.
    if (!_streamStatsExportInFlight.compare_exchange_strong(expected, true))
    {
        LOG_W(TAG, "stream stats export skipped: the previous one is still being written");
        return;
    }
    // The I/O thread only hands the collection over; it never waits for "kxMainQ".
    const bool queued = _kx.getMainQueue().submit(
        "exportStreamStats",
        [this]() {
            _kx.consoleViews().countReportingOperation();
            // Shared ownership lets the same entries pass from this task to the writer and on to
            // the subtraction, which must take off exactly what was written.
            auto entries = std::make_shared<std::vector<StreamStatsExportEntry_t>>(collectStreamStats());
            // With nothing to write or nowhere to write it the chain ends here, before a file
            // number is used up.
            if (entries->empty() || _kx.getConfiguration().streamStatsExport.fileName.empty())
            {
                _streamStatsExportInFlight = false;
                return;
            }
            if (!_kx.reportingQueue().submit("exportStreamStats", [this, entries]() { writeCollected(entries); }))
            {
                // No file was written and nothing was subtracted, so these counts are still in the
                // routing map for the next export to collect.
                _streamStatsExportInFlight = false;
            }
        },
        TaskExecutor::QF_NORMAL_PRIORITY, 0, Kestrix::OPS_BUCKET_HOUSEKEEPING);
    // A refused task never runs, so the flag it would have released is released here.
    if (!queued)
    {
        _streamStatsExportInFlight = false;
        LOG_E(TAG, "TaskExecutor enqueue failure for exportStreamStats()");
    }
}

// On "cmdAndReporting": the file, then the taking off of what it holds back on "kxMainQ".
void StreamStatsExport::writeCollected(const std::shared_ptr<std::vector<StreamStatsExportEntry_t>>& entries)
{
    const bool written = writeStreamStatsExport(*entries);
    // A failed write leaves the counters alone, and their traffic appears in the next export
    // instead of being lost. Without the reset option the counters are never reduced here, so
    // successive files show growing totals.
    if (!written || !_kx.getConfiguration().streamStatsExport.resetCountersAfterExport)
    {
        _streamStatsExportInFlight = false;
        return;
    }
    if (!_kx.getMainQueue().submit(
            "subtractExportedStreamStats",
            [this, entries]() {
                subtractExportedStreamStats(*entries);
                // Released only after the subtraction; releasing it earlier would let a new
                // collection pick up counts that are already in a file.
                _streamStatsExportInFlight = false;
            },
            TaskExecutor::QF_NORMAL_PRIORITY, 0, Kestrix::OPS_BUCKET_HOUSEKEEPING))
    {
        _streamStatsExportInFlight = false;
    }
}

// Copies the counters without changing them; they are reduced only once the file is known to be
// written.
std::vector<StreamStatsExport::StreamStatsExportEntry_t> StreamStatsExport::collectStreamStats()
{
    const bool reset = _kx.getConfiguration().streamStatsExport.resetCountersAfterExport;
    const RoutingMap::Map_t& routes = _kx.routingMap().entries();
    std::vector<StreamStatsExportEntry_t> out;
    out.reserve(routes.size());
    for (const auto& kv : routes)
    {
        const RoutingMap::StreamRoutingEntry_t& e = kv.second;
        // In reset mode four zeros mean no traffic since the last subtraction, so the stream is
        // left out. Without reset, idle streams are listed too.
        if (reset && e._rxBlobs == 0 && e._rxBytes == 0 && e._txBlobs == 0 && e._txBytes == 0)
        {
            continue;
        }
        StreamStatsExportEntry_t x;
        x.id = e._name;
        x.rxBlobs = e._rxBlobs;
        x.rxBytes = e._rxBytes;
        x.txBlobs = e._txBlobs;
        x.txBytes = e._txBytes;
        // The token is the map key for finding the entry later, and the name copied above confirms
        // that it is still the same stream.
        x.token = kv.first;
        out.push_back(std::move(x));
    }
    return out;
}

void StreamStatsExport::subtractExportedStreamStats(const std::vector<StreamStatsExportEntry_t>& exported)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    // Subtracts instead of zeroing, so traffic counted during the write is kept: 1,500 now less
    // 1,200 exported leaves 300. If the counter has meanwhile dropped to 100, the result is 0
    // rather than an unsigned wrap.
    auto takeOff = [](uint64_t& counter, uint64_t exportedValue) {
        counter = counter >= exportedValue ? counter - exportedValue : 0;
    };
    for (const auto& x : exported)
    {
        RoutingMap::StreamRoutingEntry_t* e = _kx.routingMap().find(x.token);
        // A token given to another stream since the collection keeps that stream's counts.
        if (e == nullptr || e->_name != x.id)
        {
            continue;
        }
        takeOff(e->_rxBlobs, x.rxBlobs);
        takeOff(e->_rxBytes, x.rxBytes);
        takeOff(e->_txBlobs, x.txBlobs);
        takeOff(e->_txBytes, x.txBytes);
    }
}

bool StreamStatsExport::writeStreamStatsExport(std::vector<StreamStatsExportEntry_t>& exportData)
{
    // Incremented before use, so the first file is number 1, written as 000001. A failed write
    // still uses up its number. Six digits is a minimum width, and the buffer holds the ten digits
    // of the largest 32-bit value.
    const uint32_t num = ++_streamStatsExportFileNum;
    char numText[16];
    snprintf(numText, sizeof(numText), "%06u", num);
    // A configured name without the placeholder gives the same path each time, so a new export
    // then replaces the one before.
    const std::string fileName =
        Utils::replaceString(_kx.getConfiguration().streamStatsExport.fileName, "${file_num}", numText);
    return writeStreamStatsToFile(fileName, exportData);
}

bool StreamStatsExport::writeStreamStatsToFile(const std::string& fileName, std::vector<StreamStatsExportEntry_t>& exportData)
{
    // Taken once, so all rows of a file carry the same timestamp.
    const uint64_t ts = Utils::getWallclockMs();
    const int format = static_cast<int>(_kx.getConfiguration().streamStatsExport.format);
    std::string why;
    const bool ok = Utils::replaceFileAtomically(
        fileName,
        [&](FILE* fp) {
            switch (format)
            {
                case ConfigurationObjects::KestrixServerStreamStatsExport::fmtCsv:
                    return writeStreamStatsCsv(fp, exportData, ts);
                case ConfigurationObjects::KestrixServerStreamStatsExport::fmtJson:
                    return writeStreamStatsJson(fp, exportData, ts);
                default:
                    // An unknown format counts as a failed write, which also keeps the counters
                    // from being reduced.
                    LOG_E(TAG, "unsupported export format: %d", format);
                    return false;
            }
        },
        &why);
    if (ok)
    {
        LOG_D(TAG, "successfully exported %zu stream stats entries to file: %s (format: %d)",
              exportData.size(), fileName.c_str(), format);
    }
    else
    {
        LOG_E(TAG, "failed to export stream stats to file: %s", fileName.c_str());
        LOG_E(TAG, "%s", why.c_str());
    }
    return ok;
}

// Builds the whole document in memory and writes it in one call, so memory use grows with the
// number of streams.
bool StreamStatsExport::writeStreamStatsJson(FILE* file, std::vector<StreamStatsExportEntry_t>& exportData,
                                   uint64_t exportTimestampMs)
{
    using nlohmann::json;
    json list = json::array();
    for (const auto& x : exportData)
    {
        list.push_back({{"id", x.id}, {"rxBlobs", x.rxBlobs}, {"rxBytes", x.rxBytes}, {"txBlobs", x.txBlobs},
                        {"txBytes", x.txBytes}});
    }
    json doc = {{"entryCount", exportData.size()},
                {"exportTimestampMs", exportTimestampMs},
                {"id", _kx.getConfiguration().id},
                {"streamStats", std::move(list)},
                {"version", "1.0"}};
    // Stream ids may hold invalid UTF-8, on which dump would throw by default; the replace handler
    // substitutes those bytes instead.
    const std::string text = doc.dump(4, ' ', false, json::error_handler_t::replace);
    if (fwrite(text.data(), 1, text.size(), file) != text.size())
    {
        LOG_E(TAG, "failed to write JSON stream stats to file");
        return false;
    }
    return true;
}

// Writes row by row and stops at the first error; the false result reaches writeCollected, which
// then leaves the counters as they are.
bool StreamStatsExport::writeStreamStatsCsv(FILE* file, std::vector<StreamStatsExportEntry_t>& exportData,
                                  uint64_t exportTimestampMs)
{
    // The column order here has to match the argument order of the row format below.
    if (fputs("exportTimestampMs,id,rxBlobs,rxBytes,txBlobs,txBytes\n", file) < 0)
    {
        LOG_E(TAG, "failed to write CSV header to file");
        return false;
    }
    for (const auto& x : exportData)
    {
        // Stream ids come from clients: quoted as RFC 4180 has it, a comma or a quote in one
        // cannot shift the columns.
        if (fprintf(file, "%" PRIu64 ",%s,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 "\n", exportTimestampMs,
                    ReportFiles::csvQuoted(x.id).c_str(), x.rxBlobs, x.rxBytes, x.txBlobs, x.txBytes) < 0)
        {
            LOG_E(TAG, "failed to write CSV stream stats entry to file");
            return false;
        }
    }
    return true;
}
