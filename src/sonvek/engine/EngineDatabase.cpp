// The primary database: one SQLite connection shared by the engine's queues and the timeline store,
// its schema, the clean-shutdown marker and the VACUUM maintenance on "slowIo".

#include "Engine.h"

#include "ILogger.h"
#include "SqlUtils.h"
#include "TimelineSchema.h"
#include "UtilsClock.h"

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

namespace
{
    constexpr const char* TAG = "Engine";
    constexpr const char* KV_TABLE = "engine_kv_pairs";
    constexpr const char* SHUTDOWN_KEY = "shutdown_ok";
    constexpr const char* PAGED_MEMORY_NAME = ":pagedmemory:";

    // Set once per process, before the first open; SQLite refuses it after its own start-up.
    bool g_sqlLiteConfigured = false;
}

void Engine::openDatabase()
{
    if (_primaryDatabase != nullptr)
    {
        return;
    }

    const uint64_t started = Utils::getTickNanos();
    if (g_logger) g_logger->d(TAG, "opening database '%s'", _databaseFilename.c_str());

    try
    {
        std::string name = _databaseFilename;
        if (name == PAGED_MEMORY_NAME)
        {
            name.clear();
        }

        if (!g_sqlLiteConfigured)
        {
            const int ts = sqlite3_threadsafe();
            if (ts != 1)
            {
                if (g_logger) g_logger->f(TAG, "qmx_sqlite3_threadsafe returned an invalid value of %d", ts);
                throw "";
            }
            const int rc = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
            if (rc != 0)
            {
                if (g_logger) g_logger->f(TAG, "qmx_sqlite3_config(SQLITE_CONFIG_SERIALIZED) failed - error %d", rc);
                throw "";
            }
            g_sqlLiteConfigured = true;
        }

        if (sqlite3_open(name.c_str(), &_primaryDatabase) != SQLITE_OK)
        {
            if (g_logger) g_logger->f(TAG, "qmx_sqlite3_open() failed");
            throw "";
        }

        cleanDatabase();
        setupDatabase();
        verifyDatabase();

        // The marker of a database in use: a process that ends without the stop leaves it behind.
        SqlUtils::setKvpValue(_primaryDatabase, KV_TABLE, SHUTDOWN_KEY, "0", nullptr);
    }
    catch (...)
    {
        // A VACUUM queued above may still be running on the connection.
        if (_primaryDatabase != nullptr)
        {
            waitForSlowIoIdle();
        }
        // The marker keeps whatever an earlier run left in it: writing "1" here would hide an
        // unexpected shutdown that the next open must still see.
        closeDatabaseConnection(false);
    }

    const double elapsedNanos = static_cast<double>(Utils::getTickNanos() - started);
    if (g_logger) g_logger->d(TAG, "initialized database in %f nanoseconds (%f milliseconds)", elapsedNanos,
                              elapsedNanos / 1000000.0);
}

void Engine::setupDatabase()
{
    if (_primaryDatabase == nullptr)
    {
        return;
    }

    std::string err;
    if (!SqlUtils::executeSql(_primaryDatabase, nullptr, nullptr,
                              "CREATE TABLE IF NOT EXISTS engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, "
                              "key_value TEXT);",
                              &err))
    {
        if (g_logger) g_logger->e(TAG, "database: failed to create table 'engine_kv_pairs'");
        throw "";
    }

    std::string failureLine;
    if (!TimelineSchema::setupTimelineEventsTable(_primaryDatabase, failureLine))
    {
        if (g_logger) g_logger->e(TAG, "%s", failureLine.c_str());
        throw "";
    }
}

void Engine::verifyDatabase()
{
    if (_primaryDatabase == nullptr)
    {
        return;
    }

    if (_policy.database.forceMaintenance)
    {
        _databaseMaintenanceRequired = true;
        if (g_logger) g_logger->i(TAG, "forcing database maintenance as per policy");
        return;
    }

    std::string value;
    SqlUtils::getKvpValue(_primaryDatabase, KV_TABLE, SHUTDOWN_KEY, &value, nullptr);
    if (value == "1")
    {
        _databaseMaintenanceRequired = false;
    }
    else if (value == "0")
    {
        if (g_logger) g_logger->i(TAG, "database: detected previously unexpected shutdown");
        _databaseMaintenanceRequired = true;
    }
    else
    {
        _databaseMaintenanceRequired = true;
    }
}

void Engine::cleanDatabase()
{
    if (_primaryDatabase == nullptr || !_databaseNeedsCleaning.load())
    {
        return;
    }
    _slowIoTe->submit("cleanDatabase", [this]() { runCleanDatabaseTask(); }, 0, 0, -1);
}

void Engine::runCleanDatabaseTask()
{
    const uint64_t started = Utils::getTickNanos();
    // The stop lets "slowIo" run dry before it closes the connection, so the handle read here
    // stays open for the whole statement.
    sqlite3* db = _primaryDatabase;
    if (db != nullptr && SqlUtils::executeSql(db, nullptr, nullptr, "VACUUM;", nullptr))
    {
        _databaseNeedsCleaning.exchange(false);
        if (g_logger) g_logger->d(TAG, "database cleanup operation completed in %f milliseconds",
                                  static_cast<double>(Utils::getTickNanos() - started) / 1000000.0);
    }
    else
    {
        if (g_logger) g_logger->e(TAG, "database cleanup failed");
    }
}

void Engine::closeDatabase()
{
    closeDatabaseConnection(true);
}

void Engine::closeDatabaseConnection(bool markCleanShutdown)
{
    if (_primaryDatabase == nullptr)
    {
        return;
    }
    if (markCleanShutdown)
    {
        SqlUtils::setKvpValue(_primaryDatabase, KV_TABLE, SHUTDOWN_KEY, "1", nullptr);
    }
    sqlite3_close_v2(_primaryDatabase);
    _primaryDatabase = nullptr;
}

void Engine::waitForSlowIoIdle()
{
    uint64_t nextNotice = Utils::getTickMs() + 5000;
    while (!_slowIoTe->isIdle())
    {
        if (Utils::getTickMs() >= nextNotice)
        {
            if (g_logger) g_logger->w(TAG, "waiting for '%s' to finish its work (running '%s')",
                                      _slowIoTe->getName().c_str(), _slowIoTe->getNameOfActiveLambda().c_str());
            nextNotice += 5000;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
