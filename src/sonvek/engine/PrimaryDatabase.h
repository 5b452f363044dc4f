#pragma once

#include "SqliteHolders.h"

#include <atomic>
#include <cstdint>
#include <string>

class EngineQueues;

// The primary database: one SQLite connection shared by the engine's queues and the timeline store,
// its schema, the clean-shutdown marker and the VACUUM maintenance on "slowIo".
// Runs on: "engineMainQ" (open and close inside the engine's start and stop work, the housekeeper's
// check); VACUUM runs on "slowIo"; the cleaning notice comes from any thread.
class PrimaryDatabase
{
public:
    explicit PrimaryDatabase(EngineQueues& queues);

    // Opens, cleans, sets up and checks the file; a failure leaves no connection (and says so).
    void openDatabase(const std::string& filename, bool forceMaintenance);
    // The connection marked as cleanly shut down, after "slowIo" has run dry.
    void closeDatabase();

    // Queues "VACUUM;" on "slowIo" when a database is open and a cleaning is wanted.
    void cleanDatabase();
    // The housekeeper's check, once a minute.
    void performHousekeeping(uint64_t nowMs);
    // A new round of checks begins with the housekeeper, with a cleaning wanted.
    void restartCleaningSchedule();
    // Any thread: what the timeline store's cleaning notice sets.
    void setNeedsCleaning() { _databaseNeedsCleaning.store(true); }
    void resetForInitialization();

    sqlite3* handle() const { return _primaryDatabase.get(); }
    bool maintenanceRequired() const { return _databaseMaintenanceRequired; }
    void clearMaintenanceRequired() { _databaseMaintenanceRequired = false; }

private:
    bool configureSqlite();
    bool setupDatabase();
    void verifyDatabase(bool forceMaintenance);
    void runCleanDatabaseTask();
    void closeDatabaseConnection(bool markCleanShutdown);

    EngineQueues& _queues;                              // borrowed: the engine's queues
    Sqlite::Db _primaryDatabase;                        // owned while the engine is started
    bool _databaseMaintenanceRequired = false;
    std::atomic<bool> _databaseNeedsCleaning{true};
    uint64_t _lastDatabaseCleanup = 0;
};
