/*
 * Opens one SQLite connection, prepares its tables and uses a stored marker to tell whether the
 * previous run closed it properly. Opening reads the old marker and then writes "0"; a clean close
 * writes "1". Compaction is separate: a flag says it is wanted, the open and the periodic check
 * queue it on another queue, and success clears the flag. Since two queues use the same
 * connection, SQLite is put into serialized mode first, and the connection may be closed only once
 * the slow queue is idle.
 */
#include "PrimaryDatabase.h"

#include "EngineQueues.h"
#include "Log.h"
#include "QueueAssert.h"
#include "SqlUtils.h"
#include "TimelineSchema.h"
#include "UtilsClock.h"

#include <sqlite3.h>

namespace
{
    constexpr const char* TAG = "Engine";
    constexpr const char* KV_TABLE = "engine_kv_pairs";
    constexpr const char* SHUTDOWN_KEY = "shutdown_ok";
    constexpr const char* PAGED_MEMORY_NAME = ":pagedmemory:";
    constexpr uint64_t DATABASE_CLEANING_CHECK_MS = 60000;

    // Set once per process, before the first open; SQLite refuses it after its own start-up.
    bool g_sqlLiteConfigured = false;
}

PrimaryDatabase::PrimaryDatabase(EngineQueues& queues) : _queues(queues)
{
}

void PrimaryDatabase::resetForInitialization()
{
    _databaseMaintenanceRequired = false;
    _lastDatabaseCleanup = 0;
    _databaseNeedsCleaning.store(true);
}

bool PrimaryDatabase::configureSqlite()
{
    if (g_sqlLiteConfigured)
    {
        return true;
    }
    // Reports how the library was built: 1 means full serialized mode. It is required because the
    // main queue and the VACUUM task share one connection.
    const int ts = sqlite3_threadsafe();
    if (ts != 1)
    {
        LOG_F(TAG, "qmx_sqlite3_threadsafe returned an invalid value of %d", ts);
        return false;
    }
    const int rc = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
    if (rc != 0)
    {
        LOG_F(TAG, "qmx_sqlite3_config(SQLITE_CONFIG_SERIALIZED) failed - error %d", rc);
        return false;
    }
    // Set only after success, so a failed attempt is tried again at the next open.
    g_sqlLiteConfigured = true;
    return true;
}

void PrimaryDatabase::openDatabase(const std::string& filename, bool forceMaintenance)
{
    SV_ASSERT_ON_QUEUE(&_queues.main());
    // A second open while connected does nothing, even with a different file name; the caller has
    // to close first.
    if (_primaryDatabase)
    {
        return;
    }

    const uint64_t started = Utils::getTickNanos();
    LOG_D(TAG, "opening database '%s'", filename.c_str());

    // SQLite treats an empty name as a private temporary database, deleted when its connection
    // closes, so nothing, including the shutdown marker, survives to the next open.
    const std::string name = (filename == PAGED_MEMORY_NAME) ? std::string() : filename;
    bool ok = configureSqlite();
    if (ok)
    {
        sqlite3* db = nullptr;
        ok = (sqlite3_open(name.c_str(), &db) == SQLITE_OK);
        // A failed open still hands back a handle to close.
        _primaryDatabase.reset(db);
        if (!ok)
        {
            LOG_F(TAG, "qmx_sqlite3_open() failed");
        }
    }
    if (ok)
    {
        // This only queues the VACUUM, so the setup below does not wait for it and may overlap
        // with it.
        cleanDatabase();
        ok = setupDatabase();
    }
    if (ok)
    {
        // The old marker must be read before the next statement overwrites it; in the other order,
        // every open without forced maintenance would find "0" and report an unexpected shutdown.
        verifyDatabase(forceMaintenance);
        // The marker of a database in use: a process that ends without the stop leaves it behind.
        SqlUtils::setKvpValue(_primaryDatabase.get(), KV_TABLE, SHUTDOWN_KEY, "0", nullptr);
    }
    else
    {
        // A VACUUM queued above may still be running on the connection.
        if (_primaryDatabase)
        {
            _queues.waitForSlowIoIdle();
        }
        // The marker keeps whatever an earlier run left in it: writing "1" here would hide an
        // unexpected shutdown that the next open must still see.
        closeDatabaseConnection(false);
    }

    const double elapsedNanos = static_cast<double>(Utils::getTickNanos() - started);
    LOG_D(TAG, "initialized database in %f nanoseconds (%f milliseconds)", elapsedNanos, elapsedNanos / 1000000.0);
}

bool PrimaryDatabase::setupDatabase()
{
    std::string err;
    // IF NOT EXISTS keeps the table of an earlier run, and with it the marker that verifyDatabase
    // reads.
    if (!SqlUtils::executeSql(_primaryDatabase.get(), nullptr, nullptr,
                              "CREATE TABLE IF NOT EXISTS engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, "
                              "key_value TEXT);",
                              &err))
    {
        LOG_E(TAG, "database: failed to create table 'engine_kv_pairs'");
        return false;
    }

    std::string failureLine;
    if (!TimelineSchema::setupTimelineEventsTable(_primaryDatabase.get(), failureLine))
    {
        LOG_E(TAG, "%s", failureLine.c_str());
        return false;
    }
    return true;
}

void PrimaryDatabase::verifyDatabase(bool forceMaintenance)
{
    if (forceMaintenance)
    {
        // Forced maintenance returns without reading the marker, so an unexpected shutdown is not
        // logged in this case.
        _databaseMaintenanceRequired = true;
        LOG_I(TAG, "forcing database maintenance as per policy");
        return;
    }

    std::string value;
    SqlUtils::getKvpValue(_primaryDatabase.get(), KV_TABLE, SHUTDOWN_KEY, &value, nullptr);
    if (value == "1")
    {
        _databaseMaintenanceRequired = false;
    }
    else if (value == "0")
    {
        LOG_I(TAG, "database: detected previously unexpected shutdown");
        _databaseMaintenanceRequired = true;
    }
    else
    {
        // No usable marker, as in a newly created table: maintenance is requested, but without the
        // log line, since nothing shows that an earlier run broke off.
        _databaseMaintenanceRequired = true;
    }
}

void PrimaryDatabase::cleanDatabase()
{
    if (!_primaryDatabase || !_databaseNeedsCleaning.load())
    {
        return;
    }
    _queues.slowIo().submit("cleanDatabase", [this]() { runCleanDatabaseTask(); });
}

void PrimaryDatabase::performHousekeeping(uint64_t nowMs)
{
    SV_ASSERT_ON_QUEUE(&_queues.main());
    // With the last check at 0 and now at 100000, the difference exceeds 60000 and the check runs;
    // at 130000 only 30000 have passed and it is skipped; at 160000 it runs again.
    if ((nowMs - _lastDatabaseCleanup) >= DATABASE_CLEANING_CHECK_MS)
    {
        // Recorded even if no cleaning is wanted or the VACUUM later fails, so the next attempt is
        // a full interval away.
        _lastDatabaseCleanup = nowMs;
        cleanDatabase();
    }
}

void PrimaryDatabase::restartCleaningSchedule()
{
    // Zero makes the next housekeeping call due at once, provided its clock value is at least
    // 60000.
    _lastDatabaseCleanup = 0;
    _databaseNeedsCleaning.store(true);
}

void PrimaryDatabase::runCleanDatabaseTask()
{
    const uint64_t started = Utils::getTickNanos();
    // The stop lets "slowIo" run dry before it closes the connection, so the handle read here
    // stays open for the whole statement.
    sqlite3* db = _primaryDatabase.get();
    if (db != nullptr && SqlUtils::executeSql(db, nullptr, nullptr, "VACUUM;", nullptr))
    {
        // Cleared only after a successful VACUUM. After a failure the flag stays set, and a later
        // housekeeping check queues the work again.
        _databaseNeedsCleaning.store(false);
        LOG_D(TAG, "database cleanup operation completed in %f milliseconds",
              static_cast<double>(Utils::getTickNanos() - started) / 1000000.0);
    }
    else
    {
        LOG_E(TAG, "database cleanup failed");
    }
}

void PrimaryDatabase::closeDatabase()
{
    SV_ASSERT_ON_QUEUE(&_queues.main());
    // Does not wait for the slow queue itself: the caller must have let it run dry, or a VACUUM
    // could still be using the handle closed here.
    closeDatabaseConnection(true);
}

void PrimaryDatabase::closeDatabaseConnection(bool markCleanShutdown)
{
    if (!_primaryDatabase)
    {
        return;
    }
    if (markCleanShutdown)
    {
        // Written while the connection is still open. The failed-open path passes false and leaves
        // the stored marker as it was.
        SqlUtils::setKvpValue(_primaryDatabase.get(), KV_TABLE, SHUTDOWN_KEY, "1", nullptr);
    }
    _primaryDatabase.reset();
}
