/*
 * Writes a timeline event to its file and database row, and reads one back from a WAVE file.
 * save() builds the JSON text, writes the file through saveDocumentFile() or saveAudioFile(), then
 * hands the row to queueDatabaseRow(). Signed audio and the row run as tasks on the timeline's i/o
 * executor and share an atomic outcome, so a failed file stops its row; this needs the file task
 * submitted first. Failures on the queue reach the event through noteSaveFailed().
 * restoreFromFile() goes the other way and leaves the samples on disk.
 */
#include "TimelineEvent.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <sqlite3.h>
#include <unistd.h>

#include "AudioRecordingBuffer.h"
#include "DatabaseCleaningNotice.h"
#include "EventSigner.h"
#include "EventVerifier.h"
#include "Log.h"
#include "RefPtr.h"
#include "RiffUtils.h"
#include "SqliteHolders.h"
#include "TaskExecutor.h"
#include "Timeline.h"
#include "UtilsClock.h"

namespace
{
    constexpr const char* TAG = "TimelineEvent";

    using json = nlohmann::json;

    // The numbers ?1 to ?15 are the bind indexes used in queueDatabaseRow(), so a column added
    // here needs its bind call there. With event_id as a unique key, saving an event again
    // replaces its earlier row.
    constexpr const char* ROW_SQL =
        "INSERT OR REPLACE INTO timeline_events         (event_id, group_id, type, direction, this_node_id, "
        "ts_started, ts_ended, in_progress, file_uri, node_id, alias, rxtx_flags, metadata, archived, tx_id)  VALUES "
        "(?1,       ?2,       ?3,   ?4,        ?5,           ?6,         ?7,       ?8,          ?9,       ?10,     ?11,  "
        " ?12,        ?13,      ?14,      ?15)";

    using Stmt = Sqlite::Stmt;

    // Whether the file written ahead of a row made it to disk: the row is written only for a file
    // that is there.
    enum FileOutcome_t
    {
        // RowTask::run() turns away only foFailed, so a row that met this value would go ahead;
        // the file task therefore has to be queued before the row.
        foPending = 0,
        foWritten = 1,
        foFailed = 2
    };
    // Shared because the file task and the row task end at different times, and atomic because the
    // saving thread and the i/o thread may both touch it.
    typedef std::shared_ptr<std::atomic<int>> SharedOutcome;

    // Ties the buffer's lock to a scope, so that early returns and exceptions release it too. It
    // holds a plain pointer, so the buffer must outlive the scope.
    class SaveBufferLock
    {
    public:
        explicit SaveBufferLock(AudioRecordingBuffer* b) : _b(b) { _b->lock(); }
        ~SaveBufferLock() { _b->unlock(); }

    private:
        AudioRecordingBuffer* _b;
    };

    // Returns true only if the open, the write, the flush and the close all succeed. Opening with
    // "w" empties an existing file first, so a failure also loses the earlier content.
    bool writeTextFile(const std::string& path, const std::string& text)
    {
        FILE* fp = fopen(path.c_str(), "w");
        if (fp == nullptr)
        {
            LOG_E(TAG, "cannot open '%s' for writing, errno=%d", path.c_str(), errno);
            return false;
        }
        bool ok = fwrite(text.data(), 1, text.size(), fp) == text.size();
        // The flush and the close stand on the left of && so that they run even after a failed
        // write; otherwise the handle would leak. Buffered data may hit a full disk only here, so
        // their results count as well.
        ok = (fflush(fp) == 0) && ok;
        ok = (fclose(fp) == 0) && ok;
        if (!ok)
        {
            LOG_E(TAG, "cannot write '%s'", path.c_str());
            // A partial file must not stay behind, as it would look like a stored event.
            remove(path.c_str());
        }
        return ok;
    }

    // The row task: owns its statement, which is finalized whether or not the task ever runs, and
    // tells the event when the row was not written.
    struct RowTask
    {
        // A copy, so the log lines do not depend on the event reference.
        std::string             id;
        std::string             path;           // the ended event's file; empty while in progress
        Stmt                    stmt;
        SharedOutcome           fileOutcome;    // null: no file was written ahead of this row
        RefPtr<TimelineEvent>   event;
        // Set by run(), and by queueDatabaseRow() when the queue refuses the task; while it is
        // false the destructor reports the row as lost.
        bool                    ran = false;

        ~RowTask()
        {
            if (!ran && event)
            {
                event->noteSaveFailed();
            }
        }

        // Runs on the i/o queue and inserts the row unless its file failed or has vanished. The
        // outcome is tested before the path, because a failed write may still have left an older
        // file at that path.
        void run()
        {
            ran = true;
            const uint64_t start = Utils::getTickNanos();
            if (fileOutcome && fileOutcome->load() == foFailed)
            {
                LOG_E(TAG, "no database row for event %s as its file could not be written", id.c_str());
            }
            else if (!path.empty() && access(path.c_str(), F_OK) != 0)
            {
                // Grooming ran between the file and this row and took the event with it: a row now
                // would list an event that no longer exists, and no later pass would remove it.
                LOG_D(TAG, "no database row for event %s as its file is gone", id.c_str());
            }
            else
            {
                int rc = sqlite3_step(stmt.get());
                if (rc != SQLITE_DONE)
                {
                    LOG_E(TAG, "database error %d on INSERT OR REPLACE in offloaded event i/o", rc);
                    // The insert's result is known only here, after save() may have returned, so
                    // the event has to be told.
                    event->noteSaveFailed();
                }
                stmt.reset();
                TimelineDatabase::notifyNeedsCleaning();
            }
            // Covers the two branches that skipped the insert and still hold the statement.
            stmt.reset();
            LOG_D(TAG, "database i/o operation for %s completed in %f milliseconds", id.c_str(),
                  static_cast<double>(Utils::getTickNanos() - start) / 1000000.0);
            // Drops the event as soon as the work is done instead of when the last copy of the
            // queued lambda goes away.
            event.reset();
        }
    };
}

// The signed write of a finished audio event, run on the i/o queue. It owns the event reference and
// the signer; a task that is dropped without running gives both back and lets the samples go.
class TimelineEventFileTask
{
public:
    TimelineEventFileTask(TimelineEvent* ev, AudioRecordingBuffer* arb, std::unique_ptr<EventSigner> signer,
                          std::string stored, std::string path, SharedOutcome outcome)
        : _event(ev), _buffer(arb), _signer(std::move(signer)), _stored(std::move(stored)), _path(std::move(path)),
          _outcome(std::move(outcome))
    {
    }

    // Handles only a task that was never run. After write() the event reference may already be
    // gone, so _ran has to be tested before _event is used.
    ~TimelineEventFileTask()
    {
        if (!_ran)
        {
            // The samples stay for the next save to write.
            _outcome->store(foFailed);
            // The failed outcome is stored as well as reported, so that a row queued behind this
            // task is skipped too.
            _event->noteSaveFailed();
            _buffer->setDeferUnload(false);
        }
    }

    // Writes the file; true when it is on disk.
    bool write()
    {
        // Set before the work starts, so a failed write is reported below and not a second time by
        // the destructor.
        _ran = true;
        size_t n = 0;
        bool ok;
        {
            // One lock spans reading the count and writing the samples, so n still fits the buffer
            // while the file is written.
            SaveBufferLock g(_buffer.get());
            n = _buffer->getCount();
            ok = RiffUtils::writePcm16BitWaveFile(_path.c_str(), _buffer->getChannels(), _buffer->getSamplingRate(),
                                                  _buffer->getBuffer(), n, _stored.c_str(), _signer.get());
        }
        // The signer takes part in the file write above, so it can be shut down only once that
        // call has returned.
        _signer->deinit();
        _signer.reset();
        // Published after the write has returned, so a row that reads foWritten follows a finished
        // file.
        _outcome->store(ok ? foWritten : foFailed);
        if (!ok)
        {
            _event->noteSaveFailed();
        }
        // Lifts the hold set in saveAudioFile() on success and on failure alike; otherwise the
        // samples would stay pinned.
        _buffer->setDeferUnload(false);
        return ok;
    }

    // The queue's entry point. Unlike the inline call to write() in saveAudioFile(), it also
    // unloads the samples, and only after a successful write, since after a failure they are the
    // only copy left to save.
    void runOffloaded()
    {
        bool ok = write();
        if (ok)
        {
            releaseSamples();
            LOG_D(TAG, "audio event %s saved to disk offload (%zu samples, %zu bytes)", _event->getId().c_str(),
                  _buffer->getCount(), _buffer->getCount() * 2);
        }
        // _ran is true by now, so the destructor does not touch the released reference.
        _event.reset();
    }

private:
    // The commit's unload waited for this write; a finalized recording written out needs its
    // samples no more.
    void releaseSamples()
    {
        if (_buffer->getFinalized())
        {
            _buffer->unload();
        }
    }

    RefPtr<TimelineEvent>           _event;
    RefPtr<AudioRecordingBuffer>    _buffer;
    std::unique_ptr<EventSigner>    _signer;
    std::string                     _stored;
    std::string                     _path;
    SharedOutcome                   _outcome;
    // False until write() begins; it tells the destructor whether the task was dropped.
    bool                            _ran = false;
};

// The event's own JSON document, signed when the timeline can sign, as the event's file. stored
// becomes the text written.
bool TimelineEvent::saveDocumentFile(const std::string& path, std::string& stored)
{
    Timeline* tl = _timeline;
    const bool canSign = (tl != nullptr) && tl->canPerformSigningOperations();
    json file = json::object();
    json doc = toJson();
    // The signature covers only the document under this key, not the object around it.
    file["sonvekEvent"] = doc;
    if (canSign)
    {
        EventSigner signer;
        if (signer.init(tl->getSigningCertificate().c_str(), tl->getSigningKey().c_str()))
        {
            // Compact output with the same settings as the whole file below, so the signed bytes
            // are the ones that appear inside it. The replace handler substitutes invalid UTF-8,
            // where the default would throw.
            std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
            signer.addData(reinterpret_cast<const uint8_t*>(text.data()), text.size());
            // The digest must be closed before the error flag and the signature are read.
            signer.finalize();
            if (!signer.getErrorEncountered())
            {
                json sig = json::object();
                sig["cert"] = signer.getCertificatePem();
                sig["sig"] = signer.getSignatureHexString();
                file["signature"] = sig;
            }
            signer.deinit();
        }
        else
        {
            LOG_E(TAG, "cannot initialize signer for event '%s'", _id.c_str());
        }
    }
    std::string text = file.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!writeTextFile(path, text))
    {
        LOG_E(TAG, "event %s not saved", _id.c_str());
        return false;
    }
    // Set only after the file is written. save() passes this text on as the row's metadata, so the
    // row and the file hold the same document.
    stored = text;
    return true;
}

// The recording as a WAVE file carrying stored: a signed write goes to the i/o queue (or runs here
// when the queue takes nothing) with fileOutcome telling the row how it went; an unsigned one runs
// here.
bool TimelineEvent::saveAudioFile(AudioRecordingBuffer* arb, const std::string& path, const std::string& stored,
                                  std::shared_ptr<std::atomic<int>>& fileOutcome)
{
    Timeline* tl = _timeline;
    const bool canSign = (tl != nullptr) && tl->canPerformSigningOperations();
    TaskExecutor* ioTe = (tl != nullptr) ? tl->getIoTe() : nullptr;
    // Held to the end of the function. A queued task on another thread waits here until this call
    // returns, while the inline task->write() below takes the lock again on this same thread, so
    // the buffer's lock has to be re-entrant.
    SaveBufferLock g(arb);
    const size_t n = arb->getCount();
    LOG_D(TAG, "audio event (%s) %s contains %zu samples, occupies %zu bytes in memory",
          arb->getFinalized() ? "finalized" : "in progress", _id.c_str(), n, n * 2);

    // Writing now would replace the stored recording with an empty one. A recording still in
    // progress matches neither branch, so it gets no file and the function returns true.
    if (arb->getFinalized() && !arb->getInMemory())
    {
        LOG_W(TAG, "audio event %s has no samples in memory - file left as it is", _id.c_str());
    }
    else if (arb->getFinalized())
    {
        // Means that the signed branch has dealt with the file, by writing it or by queueing it;
        // only a signer that could not start leaves the unsigned write below to do.
        bool written = false;
        if (canSign)
        {
            std::unique_ptr<EventSigner> signer(new EventSigner());
            if (signer->init(tl->getSigningCertificate().c_str(), tl->getSigningKey().c_str()))
            {
                fileOutcome = std::make_shared<std::atomic<int>>(foPending);
                // Set before the submit, because the task may start at once and clears the hold
                // when it is done.
                arb->setDeferUnload(true);
                // A shared pointer lets the lambda be copied although the task owns a unique
                // signer. This local copy also keeps the task alive when submit() refuses it, so
                // that write() can still run here.
                auto task = std::make_shared<TimelineEventFileTask>(this, arb, std::move(signer), stored, path,
                                                                    fileOutcome);
                if (ioTe == nullptr || !ioTe->submit("save", [task] { task->runOffloaded(); }))
                {
                    const uint64_t start = Utils::getTickNanos();
                    bool ok = task->write();
                    double nanos = static_cast<double>(Utils::getTickNanos() - start);
                    // Gives back the task's references before the result is acted on; its
                    // destructor reports nothing, since write() has run.
                    task.reset();
                    if (!ok)
                    {
                        LOG_E(TAG, "event %s not saved", _id.c_str());
                        return false;
                    }
                    LOG_D(TAG,
                          "inline i/o, signed, event %s to '%s' completed in %f nanoseconds (%f milliseconds)",
                          _id.c_str(), _uri.c_str(), nanos, nanos / 1000000.0);
                    // The file is already on disk, so the row has no outcome to look at and is
                    // left with its own check that the file exists.
                    fileOutcome.reset();
                }
                written = true;
            }
            else
            {
                LOG_E(TAG, "cannot initialize signer for event '%s'", _id.c_str());
            }
        }

        if (!written)
        {
            LOG_D(TAG, "audio event %s saved to disk inline (%zu samples, %zu bytes)", _id.c_str(), n, n * 2);
            // The null signer makes this a plain write, done on the calling thread before the row
            // is queued.
            if (!RiffUtils::writePcm16BitWaveFile(path.c_str(), arb->getChannels(), arb->getSamplingRate(),
                                                  arb->getBuffer(), n, stored.c_str(), nullptr))
            {
                LOG_E(TAG, "event %s not saved", _id.c_str());
                return false;
            }
        }
    }
    return true;
}

// The event's database row, written on the i/o queue after the file.
bool TimelineEvent::queueDatabaseRow(const std::string& stored, const std::shared_ptr<std::atomic<int>>& fileOutcome)
{
    TaskExecutor* ioTe = _timeline->getIoTe();
    sqlite3* db = _timeline->getDatabase();
    int rc = SQLITE_OK;
    auto row = std::make_shared<RowTask>();
    row->id = _id;
    row->stmt = Sqlite::prepare(db, ROW_SQL, &rc);
    row->fileOutcome = fileOutcome;
    // Keeps the event alive until the row has run or been dropped, as both may call
    // noteSaveFailed().
    row->event = RefPtr<TimelineEvent>(this);
    if (!_inProgress && _uri.compare(0, 7, "file://") == 0)
    {
        row->path = _uri.substr(7);
    }
    sqlite3_stmt* s = row->stmt.get();
    if (rc != SQLITE_OK || s == nullptr)
    {
        LOG_E(TAG, "database error %d preparing the row of event %s", rc, _id.c_str());
        return false;
    }

    // SQLITE_TRANSIENT makes SQLite copy each text during the bind; the strings may change or be
    // gone when the statement is stepped on the queue.
    sqlite3_bind_text(s, 1, _id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, _groupId.get().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 3, static_cast<int>(_type));
    sqlite3_bind_int(s, 4, static_cast<int>(_direction.get()));
    sqlite3_bind_text(s, 5, _thisNodeId.get().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 6, static_cast<sqlite3_int64>(_tsStarted));
    sqlite3_bind_int64(s, 7, static_cast<sqlite3_int64>(_tsEnded));
    sqlite3_bind_int(s, 8, _inProgress ? 1 : 0);
    sqlite3_bind_text(s, 9, _uri.c_str(), -1, SQLITE_TRANSIENT);
    // An unset node id or alias is stored as an empty string, not as NULL.
    sqlite3_bind_text(s, 10, _nodeId.isSet() ? _nodeId.get().c_str() : "", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 11, _alias.isSet() ? _alias.get().c_str() : "", -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 12, static_cast<int>(_rxTxFlags.get()));
    sqlite3_bind_text(s, 13, stored.c_str(), static_cast<int>(stored.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 14, _archived ? 1 : 0);
    sqlite3_bind_int64(s, 15, static_cast<sqlite3_int64>(_txId.get()));

    if (ioTe == nullptr || !ioTe->submit("save", [row] { row->run(); }))
    {
        // The false return already reports this failure, so the destructor is kept from reporting
        // it again. There is no inline fallback here as there is for the audio file.
        row->ran = true;
        LOG_E(TAG, "database i/o for event %s could not be queued", _id.c_str());
        return false;
    }
    return true;
}

// True means that the work was done or queued, not that the queued part has succeeded. Events
// already persisted, and timelines without storage, also give true with nothing written.
bool TimelineEvent::save()
{
    if (_persisted)
    {
        return true;
    }
    // A timeline without a storage directory stores nothing; its uris would point at the root.
    if (_timeline != nullptr && _timeline->getStoragePath().empty())
    {
        return true;
    }

    try
    {
        // Cleared before anything is queued, so a task dropped during this call shows up in the
        // check near the end.
        _offloadFailed = false;
        std::string stored = toJsonString(true);

        if (_uri.compare(0, 7, "file://") != 0)
        {
            LOG_F(TAG, "unsupported event uri '%s'", _uri.c_str());
            return false;
        }
        const std::string path = _uri.substr(7);

        SharedOutcome fileOutcome;

        // Null for an audio event without a buffer; no file is written then and only the row is
        // queued. The same goes for an attachment of another kind.
        AudioRecordingBuffer* arb =
            (_attachmentType == atAudio) ? dynamic_cast<AudioRecordingBuffer*>(_attachment.get()) : nullptr;

        if (!_attachment && _attachmentType != atAudio)
        {
            if (!saveDocumentFile(path, stored))
            {
                return false;
            }
        }
        else if (arb != nullptr && !saveAudioFile(arb, path, stored, fileOutcome))
        {
            return false;
        }
        if (_timeline != nullptr && _timeline->getDatabase() != nullptr && !queueDatabaseRow(stored, fileOutcome))
        {
            return false;
        }
        if (_offloadFailed)
        {
            // The queue took a task and dropped it at once.
            LOG_E(TAG, "event %s not saved: its i/o was dropped", _id.c_str());
            return false;
        }
        return true;
    }
    catch (...)
    {
        return false;
    }
}

// Rebuilds the event from the JSON text in a WAVE file. With verify set, the file must pass the
// reader's check and also carry this timeline's own certificate before any of its JSON is applied.
bool TimelineEvent::restoreFromFile(const char* fileName, bool verify)
{
    int channels = 0;
    int sampleRate = 0;
    size_t sampleCount = 0;
    char* jsonText = nullptr;
    char* certPem = nullptr;
    std::unique_ptr<EventVerifier> verifier(verify ? new EventVerifier() : nullptr);

    // The null in the sample position asks for no audio data: only the format, the sample count
    // and the texts are wanted.
    bool ok = RiffUtils::readPcm16BitWaveFile(fileName, &channels, &sampleRate, nullptr, &sampleCount, &jsonText,
                                              verifier.get(), true, verify ? &certPem : nullptr, nullptr);
    // Both texts get an owner before the first check, so every early return below frees them.
    std::unique_ptr<char[]> jsonHolder(jsonText);
    std::unique_ptr<char[]> certHolder(certPem);
    const char* fn = (fileName != nullptr) ? fileName : "";
    if (verifier)
    {
        verifier->deinit();
    }

    if (!ok)
    {
        LOG_E(TAG, "failed to load event from '%s'", fn);
        return false;
    }
    if (jsonText == nullptr)
    {
        LOG_E(TAG, "no json payload found for event file '%s'", fn);
        return false;
    }
    // A valid signature only proves the file matches the certificate it carries; only our own
    // certificate makes the file ours.
    if (verify && (_timeline == nullptr || !_timeline->isOwnSigningCertificate(certPem)))
    {
        LOG_E(TAG, "'%s' is not signed with this timeline's certificate", fn);
        LOG_E(TAG, "failed to load event from '%s'", fn);
        return false;
    }
    if (!deserialize(jsonText))
    {
        return false;
    }

    // An event still in progress in its own file was never ended by the process that recorded it,
    // so it is restored as ended and crashed.
    if (_inProgress)
    {
        _inProgress = false;
        _crashed = true;
    }

    if (_attachmentType == atAudio)
    {
        AudioRecordingBuffer* arb = new AudioRecordingBuffer();
        // The buffer knows its format and length but holds no samples, which is the state in which
        // saveAudioFile() leaves a finalized file alone.
        arb->setInMemory(false);
        arb->setChannels(channels);
        arb->setSamplingRate(sampleRate);
        arb->setOfflineSampleCount(sampleCount);
        _attachment = RefPtr<ReferenceCountedObject>(arb);
    }
    // The event came from its file, so save() returns early instead of writing it again.
    _persisted = true;
    return true;
}
