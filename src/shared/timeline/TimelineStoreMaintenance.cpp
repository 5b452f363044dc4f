/*
 * Maintains the stored events, which are .wav or .json files one directory below the storage root,
 * and their rows in timeline_events. A scan of the files either refills the table in a rebuild or
 * feeds a grooming pass, which plans by age, count and disk space, deletes files and rows, and
 * then notifies per group. The plan points into the scanned vector, so that vector must stay
 * unchanged until deletion is done. A rebuild that ends in an exception sets the database pointer
 * to null, and the database steps are skipped from then on.
 */
#include "TimelineManager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "DatabaseCleaningNotice.h"
#include "GroupDirectoryName.h"
#include "IGroupTimelineEventNotifier.h"
#include "Log.h"
#include "QueueAssert.h"
#include "RiffUtils.h"
#include "SqlUtils.h"
#include "SqliteHolders.h"
#include "Timeline.h"
#include "TimelineEvent.h"
#include "UtilsClock.h"
#include "UtilsFiles.h"

namespace
{
    constexpr const char* TAG = "TimelineManager";

    // Ends in nullptr to mark the end of the list. hasEventFileExtension and rebuildDatabase spell
    // out the same extensions, so a new one has to be added there too.
    const char* EVENT_FILE_EXTENSIONS[] = {"wav", "json", nullptr};

    // Parameters ?1 to ?15 follow the column list, and the bind calls in rebuildDatabase use the
    // same numbers, so all three change together.
    constexpr const char* REBUILD_INSERT_SQL =
        "INSERT INTO timeline_events         (event_id, group_id, type, direction, this_node_id, ts_started, "
        "ts_ended, in_progress, file_uri, node_id, alias, rxtx_flags, metadata, archived, tx_id)  VALUES (?1,       "
        "?2,       ?3,   ?4,        ?5,           ?6,         ?7,       ?8,          ?9,       ?10,     ?11,   ?12,  "
        "      ?13,      ?14,      ?15)";

    using Stmt = Sqlite::Stmt;

    bool endsWith(const std::string& s, const char* suffix)
    {
        size_t n = strlen(suffix);
        // The size test comes first because s.size() - n would wrap for a name shorter than the
        // suffix. For a.wav and .wav, 5 - 4 compares from index 1.
        return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
    }

    bool hasEventFileExtension(const char* name)
    {
        std::string s(name);
        return endsWith(s, ".wav") || endsWith(s, ".json");
    }

    // The greater age sorts first, so 300 seconds comes before 20.
    bool oldestFirst(const EventFileInfo& a, const EventFileInfo& b)
    {
        return a._ageInSecs > b._ageInSecs;
    }
}

// Adds to files without clearing it and returns the bytes of the files found in this call. Only
// direct subdirectories of the root are scanned, and names starting with a dot are skipped.
uint64_t gatherEventFiles(const std::string& root, std::vector<EventFileInfo>& files)
{
    uint64_t total = 0;
    if (root.empty())
    {
        return 0;
    }
    // Read once so that the ages of all files are measured from the same moment.
    const int64_t nowSecs = static_cast<int64_t>(Utils::getWallclockMs() / 1000);

    for (const std::string& dir : Utils::getDirectorySubdirectories(root))
    {
        if (dir.empty() || dir[0] == '.')
        {
            continue;
        }
        const std::string dirPath = root + "/" + dir;
        for (const std::string& name : Utils::getDirectoryFiles(dirPath, EVENT_FILE_EXTENSIONS))
        {
            if (name.empty() || name[0] == '.')
            {
                continue;
            }
            const std::string path = dirPath + "/" + name;
            struct stat st;
            if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            {
                LOG_E(TAG, "failed to stat '%s'", path.c_str());
                continue;
            }
            EventFileInfo efi;
            efi._dirName = dir;
            efi._fileName = path;
            // Age comes from the last modification, not from the event's own times: at 1000 a file
            // written at 400 is 600 seconds old.
            efi._ageInSecs = nowSecs - static_cast<int64_t>(st.st_mtime);
            efi._sizeInBytes = static_cast<uint64_t>(st.st_size);
            files.push_back(efi);
            total += efi._sizeInBytes;
        }
    }
    return total;
}

// Empties the table but leaves the files, from which rebuildDatabase can fill it again.
void TimelineManager::clearDatabaseTables()
{
    if (_database == nullptr)
    {
        return;
    }
    SqlUtils::executeSql(_database, nullptr, nullptr, "DELETE FROM timeline_events;", nullptr);
    TimelineDatabase::notifyNeedsCleaning();
}

void TimelineManager::purgeEvents()
{
    if (_database != nullptr)
    {
        SqlUtils::executeSql(_database, nullptr, nullptr, "DELETE FROM timeline_events;", nullptr);
    }

    // Only what the store made goes: event files and the group directories they leave empty. The
    // root may be shared with other data, and links are removed, never followed.
    int removed = 0;
    const std::string& root = _configuration.storageRoot;
    if (!root.empty())
    {
        for (const std::string& dir : Utils::getDirectorySubdirectories(root))
        {
            if (dir == "." || dir == "..")
            {
                continue;
            }
            const std::string dirPath = root + "/" + dir;
            struct stat st;
            // lstat sees the link itself, so a linked directory is passed over and the files
            // behind it stay.
            if (lstat(dirPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            {
                continue;
            }
            std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dirPath.c_str()), closedir);
            if (!d)
            {
                continue;
            }
            // Names are collected first and deleted after the directory is closed, because what
            // readdir returns for entries removed during the walk is unspecified.
            std::vector<std::string> victims;
            while (struct dirent* e = readdir(d.get()))
            {
                if (hasEventFileExtension(e->d_name))
                {
                    victims.push_back(dirPath + "/" + e->d_name);
                }
            }
            d.reset();
            for (const std::string& v : victims)
            {
                if (lstat(v.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && unlink(v.c_str()) == 0)
                {
                    removed++;
                }
            }
            // rmdir works only on an empty directory, so one that still holds other data survives.
            // Three deleted files and their directory add 4 to removed.
            if (rmdir(dirPath.c_str()) == 0)
            {
                removed++;
            }
        }
    }
    LOG_I(TAG, "purged %d events and containers", removed);
    TimelineDatabase::notifyNeedsCleaning();
}

void TimelineManager::rebuildDatabase()
{
    if (_database == nullptr)
    {
        return;
    }

    const uint64_t start = Utils::getTickNanos();
    size_t attempts = 0;
    std::string err;
    // Exclusive from the start, so no other connection can write between the DELETE and the
    // COMMIT, and a busy database is noticed before rows are touched.
    bool began = SqlUtils::executeSql(_database, nullptr, nullptr, "BEGIN EXCLUSIVE TRANSACTION;", &err);
    if (!began)
    {
        // Without the transaction the old rows would be gone before the new ones are in.
        LOG_E(TAG, "database: cannot rebuild - %s", err.c_str());
        return;
    }

    try
    {
        SqlUtils::executeSql(_database, nullptr, nullptr, "DELETE FROM timeline_events;", nullptr);
        TimelineDatabase::notifyNeedsCleaning();

        std::vector<EventFileInfo> files;
        gatherEventFiles(_configuration.storageRoot, files);

        TimelineEvent ev;
        for (const EventFileInfo& efi : files)
        {
            // One object serves all files, so the previous event's fields are cleared first.
            ev.clearContent();
            const char* fn = efi._fileName.c_str();
            std::string text;

            if (endsWith(efi._fileName, ".wav"))
            {
                char* jsonText = nullptr;
                bool ok = RiffUtils::readPcm16BitWaveFile(fn, nullptr, nullptr, nullptr, nullptr, &jsonText, nullptr,
                                                          true, nullptr, nullptr);
                // Frees the buffer on each way out of this block, the continue paths included;
                // text takes its own copy before that.
                std::unique_ptr<char[]> holder(jsonText);
                if (!ok)
                {
                    LOG_E(TAG, "database: cannot load event file '%s'", fn);
                    continue;
                }
                if (jsonText == nullptr || !ev.deserialize(jsonText))
                {
                    LOG_E(TAG, "database: invalid event metadata in/from file '%s'", fn);
                    continue;
                }
                text = jsonText;
            }
            else if (endsWith(efi._fileName, ".json"))
            {
                text = Utils::readTextFile(fn);
                if (text.empty())
                {
                    LOG_E(TAG, "database: cannot load event file '%s'", fn);
                    continue;
                }
                if (!ev.deserialize(text.c_str()))
                {
                    LOG_E(TAG, "database: invalid metadata in file '%s'", fn);
                    continue;
                }
            }
            else
            {
                continue;
            }

            // A document made from a file's name carries the directory's name as its group id.
            std::string groupId = ev.getGroupId();
            // Such a document gets the converted id, so that its row matches a query on group_id.
            if (groupId == efi._dirName)
            {
                groupId = GroupDirectoryName::toGroupId(efi._dirName);
            }

            Stmt stmt = Sqlite::prepare(_database, REBUILD_INSERT_SQL);
            sqlite3_stmt* s = stmt.get();
            // SQLITE_TRANSIENT makes SQLite copy the text at once, so the strings needn't live
            // until the step.
            sqlite3_bind_text(s, 1, ev.getId().c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(s, 2, groupId.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(s, 3, static_cast<int>(ev.getType()));
            sqlite3_bind_int(s, 4, static_cast<int>(ev.getDirection()));
            sqlite3_bind_text(s, 5, ev.getThisNodeId().c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(s, 6, static_cast<sqlite3_int64>(ev.getTsStarted()));
            sqlite3_bind_int64(s, 7, static_cast<sqlite3_int64>(ev.getTsEnded()));
            sqlite3_bind_int(s, 8, ev.getInProgress() ? 1 : 0);
            sqlite3_bind_text(s, 9, ev.getUri().c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(s, 10, ev.getNodeId().c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(s, 11, ev.getAlias().c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(s, 12, static_cast<int>(ev.getRxTxFlags()));
            // The metadata column receives the document as read from the file, not the parsed
            // object written out again.
            sqlite3_bind_text(s, 13, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(s, 14, ev.getArchived() ? 1 : 0);
            sqlite3_bind_int64(s, 15, static_cast<sqlite3_int64>(ev.getTxId()));
            int rc = sqlite3_step(s);
            // A failed INSERT loses only its own row. When an id turns up twice, as with a .wav
            // and a .json of the same event, the second breaks the primary key and is logged, and
            // the first stays.
            if (rc != SQLITE_DONE)
            {
                LOG_E(TAG, "database: error %d on INSERT - id='%s' groupId='%s'", rc, ev.getId().c_str(),
                      groupId.c_str());
            }
            attempts++;
        }

        SqlUtils::executeSql(_database, nullptr, nullptr, "COMMIT TRANSACTION;", nullptr);
    }
    catch (...)
    {
        // Undoes the DELETE as well, so the old rows come back. The pointer is then dropped,
        // though the connection isn't closed here.
        SqlUtils::executeSql(_database, nullptr, nullptr, "ROLLBACK TRANSACTION;", nullptr);
        LOG_W(TAG, "database: disabling database usage due to error");
        _database = nullptr;
    }

    double nanos = static_cast<double>(Utils::getTickNanos() - start);
    TimelineDatabase::notifyNeedsCleaning();
    LOG_D(TAG, "rebuilt timeline database of %zu events in %f nanoseconds (%f milliseconds)", attempts, nanos,
          nanos / 1000000.0);
}

void TimelineManager::runGroomingPass()
{
    SV_ASSERT_ON_QUEUE(_ioTe);
    std::lock_guard<std::recursive_mutex> g(_lock);

    std::vector<EventFileInfo> files;
    const uint64_t totalBytes = gatherEventFiles(_configuration.storageRoot, files);
    size_t marked = 0;
    const std::vector<EventFileInfo*> toDelete = planGrooming(files, totalBytes, marked);
    if (!toDelete.empty())
    {
        deleteGroomedEvents(toDelete);
    }

    const int64_t maxEvents = _configuration.maxEvents;
    // Events in progress can keep the count too high: of 12 files with 3 marked, 9 remain, and a
    // maximum of 8 logs the warning. A negative maximum turns the rule off.
    if (maxEvents >= 0 && files.size() - marked > static_cast<uint64_t>(maxEvents))
    {
        LOG_W(TAG, "could not groom all events (max=%d) - likely due to some being in progress",
              _configuration.maxEvents);
    }
}

// Looks the event up among the live timelines by group and file base name and remembers it in f.
// planGrooming calls this before each mark, and deleteGroomedEvents relies on the remembered event
// to have it abandoned. A file with no event in memory counts as finished.
bool TimelineManager::isEventInProgress(EventFileInfo& f)
{
    if (!f._eventInMemory)
    {
        auto it = _timelines.find(GroupDirectoryName::toGroupId(f._dirName));
        if (it != _timelines.end())
        {
            f._eventInMemory = it->second->getActiveEvent(Utils::getFileBaseName(f._fileName).c_str());
        }
    }
    return f._eventInMemory && f._eventInMemory->getInProgress();
}

// Chooses files by three rules in order: age, count, then disk space. Later rules take account of
// what earlier ones marked, so no more goes than needed. Nothing is deleted here, and events in
// progress are never chosen.
std::vector<EventFileInfo*> TimelineManager::planGrooming(std::vector<EventFileInfo>& files, uint64_t totalBytes,
                                                          size_t& marked)
{
    std::vector<EventFileInfo*> toDelete;
    uint64_t bytesToFree = 0;
    // Keeps the flag, byte sum, count and list in agreement. Marking a file twice would subtract
    // its size twice, hence the flag checks below.
    auto mark = [&](EventFileInfo& f, const char* why) {
        f._markedForDeletion = true;
        bytesToFree += f._sizeInBytes;
        marked++;
        LOG_D(TAG, "timeline event '%s' marked for deletion due to %s - age=%lld secs", f._fileName.c_str(), why,
              static_cast<long long>(f._ageInSecs));
        toDelete.push_back(&f);
    };

    const int64_t maxAge = _configuration.maxEventAgeSecs;
    for (EventFileInfo& f : files)
    {
        // The limit itself counts as too old: with a maximum of 3600, a file aged 3600 goes and
        // one aged 3599 stays.
        if (f._ageInSecs < maxAge)
        {
            continue;
        }
        if (isEventInProgress(f))
        {
            LOG_W(TAG, "event '%s' targeted for removal by age is still in progress", f._fileName.c_str());
            continue;
        }
        mark(f, "age");
    }

    // The count and space rules walk the files oldest first; the files themselves stay in place so
    // the deletion list can point at them.
    std::vector<EventFileInfo*> oldest;
    for (EventFileInfo& f : files)
    {
        oldest.push_back(&f);
    }
    std::stable_sort(oldest.begin(), oldest.end(),
                     [](const EventFileInfo* a, const EventFileInfo* b) { return oldestFirst(*a, *b); });

    const int64_t maxEvents = _configuration.maxEvents;
    // marked can't exceed the number of files, so the subtraction doesn't wrap. With 10 files, 2
    // marked by age and a maximum of 5, 8 remain, and the 3 oldest unmarked ones that aren't in
    // progress go.
    auto tooMany = [&]() { return maxEvents >= 0 && files.size() - marked > static_cast<uint64_t>(maxEvents); };
    if (tooMany())
    {
        for (EventFileInfo* f : oldest)
        {
            if (!tooMany())
            {
                break;
            }
            if (f->_markedForDeletion)
            {
                continue;
            }
            if (isEventInProgress(*f))
            {
                LOG_W(TAG, "event '%s' targeted for removal by count is still in progress", f->_fileName.c_str());
                continue;
            }
            mark(*f, "scavenging for maxEvents");
        }
    }

    // The marked sizes are part of totalBytes, so this can't go below zero. With 1000 bytes in
    // all, 300 marked and a limit of 500, 700 remain, and files are marked until at least 200 more
    // are freed.
    if (totalBytes - bytesToFree > _maxDiskBytes)
    {
        for (EventFileInfo* f : oldest)
        {
            if (totalBytes - bytesToFree <= _maxDiskBytes)
            {
                break;
            }
            if (f->_markedForDeletion)
            {
                continue;
            }
            if (isEventInProgress(*f))
            {
                LOG_W(TAG, "event '%s' targeted for removal by disk storage is still in progress",
                      f->_fileName.c_str());
                continue;
            }
            mark(*f, "scavenging for storage space");
        }
    }
    return toDelete;
}

// For each event the file is removed first, then the event in memory is abandoned, then the row
// goes, and only then is the event noted for the notifier. A file that can't be removed leaves the
// rest as it was.
void TimelineManager::deleteGroomedEvents(const std::vector<EventFileInfo*>& toDelete)
{
    std::map<std::string, std::vector<std::string>> groomed;
    if (_database != nullptr)
    {
        // One transaction covers the row deletions, so they are committed once instead of one by
        // one.
        SqlUtils::executeSql(_database, nullptr, nullptr, "BEGIN EXCLUSIVE TRANSACTION;", nullptr);
    }
    Stmt del;
    if (_database != nullptr)
    {
        del = Sqlite::prepare(_database, "DELETE FROM timeline_events WHERE event_id = ?1;");
    }

    for (EventFileInfo* f : toDelete)
    {
        const std::string groupId = GroupDirectoryName::toGroupId(Utils::getFileParentDirName(f->_fileName));
        const std::string eventId = Utils::getFileBaseName(f->_fileName);
        LOG_D(TAG, "grooming event %s::%s age=%lld secs", groupId.c_str(), eventId.c_str(),
              static_cast<long long>(f->_ageInSecs));

        // A file that is still there is still an event: it keeps its row and is not reported.
        if (unlink(f->_fileName.c_str()) != 0 && errno != ENOENT)
        {
            // ENOENT doesn't get here: a file that is already gone still loses its row and is
            // reported.
            LOG_E(TAG, "cannot delete '%s' (errno=%d)", f->_fileName.c_str(), errno);
            continue;
        }
        if (f->_eventInMemory)
        {
            Timeline* tl = f->_eventInMemory->getTimeline();
            if (tl != nullptr)
            {
                tl->abandonEvent(f->_eventInMemory.get());
            }
        }
        if (del)
        {
            // A stepped statement has to be reset before it can take a new id; on the first pass
            // this changes nothing.
            sqlite3_reset(del.get());
            sqlite3_bind_text(del.get(), 1, eventId.c_str(), -1, SQLITE_TRANSIENT);
            int rc = sqlite3_step(del.get());
            // An id without a row also ends in SQLITE_DONE. The event is reported even after an
            // error here, as its file is gone.
            if (rc != SQLITE_DONE)
            {
                LOG_E(TAG, "database error %d deleting the row of event %s", rc, eventId.c_str());
            }
            TimelineDatabase::notifyNeedsCleaning();
        }
        groomed[groupId].push_back(eventId);
    }
    del.reset();
    if (_database != nullptr)
    {
        SqlUtils::executeSql(_database, nullptr, nullptr, "COMMIT TRANSACTION;", nullptr);
    }

    // Comes after the COMMIT step, so that a listener querying the table no longer finds the
    // deleted rows. Each group gets one call, with a text such as {"events":["a","b"]}.
    if (_groupTimelineEventNotifier != nullptr)
    {
        for (auto& kv : groomed)
        {
            nlohmann::json doc = nlohmann::json::object();
            doc["events"] = kv.second;
            // File names needn't be valid UTF-8, and the default handler would throw on them.
            std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            _groupTimelineEventNotifier->onGroupTimelineGroomed(kv.first.c_str(), text.c_str(), nullptr);
        }
    }
}
