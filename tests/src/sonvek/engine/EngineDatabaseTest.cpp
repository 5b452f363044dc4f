#include "EngineLifeTestSupport.h"

#include "SqlUtils.h"

#include <sqlite3.h>

#include <cstdlib>

using namespace EngineTest;
using namespace EngineLifeTest;

namespace
{
    const char* const INDEXES[] = {
        "idx_timeline_events_event_id",    "idx_timeline_events_group_id",  "idx_timeline_events_type",
        "idx_timeline_events_direction",   "idx_timeline_events_ts_started", "idx_timeline_events_ts_ended",
        "idx_timeline_events_in_progress", "idx_timeline_events_node_id",   "idx_timeline_events_alias",
        "idx_timeline_events_gts",         "idx_timeline_events_archived",  "idx_timeline_events_tx_id",
    };

    class EngineDatabaseTest : public EngineFixture
    {
    protected:
        std::string dbFile() const { return dir.path() + "/engine.sqlite"; }

        std::string filePolicy(bool timelines = true, bool forceMaintenance = false)
        {
            return lifePolicy(dir.path(),
                              R"("database":{"type":2,"fixedFileName":")" + dbFile() + R"(","forceMaintenance":)" +
                                  (forceMaintenance ? "true" : "false") + R"(},)" +
                                  R"("timelines":{"enabled":)" + (timelines ? "true" : "false") +
                                  R"(,"storageRoot":")" + dir.path() + R"(/timelines"},)" +
                                  R"("internals":{"housekeeperIntervalMs":50,"watchdog":{"enabled":false}})");
        }

        // What the engine's queue sees of its database.
        sqlite3* openHandle()
        {
            sqlite3* db = nullptr;
            onEngineQueue([&] { db = EngineTestAccess::primaryDatabase(*engine); });
            return db;
        }

        std::string markerSeenByEngine()
        {
            std::string v = "(none)";
            onEngineQueue([&] {
                sqlite3* db = EngineTestAccess::primaryDatabase(*engine);
                if (db != nullptr)
                    SqlUtils::getKvpValue(db, "engine_kv_pairs", "shutdown_ok", &v, nullptr);
            });
            return v;
        }
    };
}

TEST_F(EngineDatabaseTest, FileDatabaseHasTheWholeSchemaAndMarksARunningEngine)
{
    ASSERT_TRUE(engine->setPolicy(filePolicy().c_str()));
    ASSERT_TRUE(engine->start());

    const std::string schema = commandOutput("sqlite3 -cmd '.timeout 10000' '" + dbFile() + "' .schema");
    EXPECT_NE(std::string::npos, schema.find("CREATE TABLE engine_kv_pairs")) << schema;
    EXPECT_NE(std::string::npos, schema.find("CREATE TABLE timeline_events")) << schema;
    for (const char* idx : INDEXES)
        EXPECT_NE(std::string::npos, schema.find(std::string(" ") + idx + " ON timeline_events")) << idx;
    EXPECT_EQ("12", sqlite(dbFile(), "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"));
    EXPECT_EQ("1", sqlite(dbFile(), "SELECT \\\"unique\\\" FROM pragma_index_list('timeline_events') "
                                    "WHERE name='idx_timeline_events_event_id'"));
    EXPECT_EQ("tx_id", sqlite(dbFile(), "SELECT name FROM pragma_table_info('timeline_events') ORDER BY cid DESC LIMIT 1"));

    EXPECT_EQ("0", sqlite(dbFile(), "SELECT key_value FROM engine_kv_pairs WHERE key_name='shutdown_ok'"));
    // A new file has no marker: it needs maintenance, but nothing shut down unexpectedly.
    EXPECT_TRUE(log.contains("rebuilding timeline database due to maintenance flag set by engine"));
    EXPECT_FALSE(log.contains("unexpected shutdown"));

    engine->stop();
    EXPECT_EQ("1", sqlite(dbFile(), "SELECT key_value FROM engine_kv_pairs WHERE key_name='shutdown_ok'"));

    // A clean stop needs no maintenance at the next start.
    const size_t rebuilds = log.count("rebuilding timeline database");
    ASSERT_TRUE(engine->start());
    EXPECT_EQ("0", markerSeenByEngine());
    engine->stop();
    EXPECT_EQ(rebuilds, log.count("rebuilding timeline database"));
    EXPECT_FALSE(log.contains("unexpected shutdown"));
}

TEST_F(EngineDatabaseTest, DatabaseMadeBeforeTheTransmitIdGainsItsColumnAndKeepsItsRows)
{
    commandOutput("sqlite3 '" + dbFile() + "' \"CREATE TABLE timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, "
       "group_id CHAR(38) NOT NULL, type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, "
       "ts_started DATETIME NOT NULL, ts_ended DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, "
       "node_id CHAR(38) NULL, alias CHAR(16) NULL, rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL); "
       "INSERT INTO timeline_events(event_id, group_id, type, direction, ts_started, in_progress) "
       "VALUES ('e1', 'g1', 1, 2, 1000, 0);\"");
    ASSERT_EQ("0", sqlite(dbFile(), "SELECT COUNT(*) FROM pragma_table_info('timeline_events') WHERE name='tx_id'"));

    ASSERT_TRUE(engine->setPolicy(filePolicy(false).c_str()));
    ASSERT_TRUE(engine->start());
    engine->stop();

    EXPECT_EQ("tx_id", sqlite(dbFile(), "SELECT name FROM pragma_table_info('timeline_events') ORDER BY cid DESC LIMIT 1"));
    EXPECT_EQ("tx_id", sqlite(dbFile(), "SELECT name FROM pragma_index_info('idx_timeline_events_tx_id')"));
    EXPECT_EQ("e1|g1|", sqlite(dbFile(), "SELECT event_id, group_id, tx_id FROM timeline_events"));
}

TEST_F(EngineDatabaseTest, FreePagesAreGoneAfterTheFirstHousekeeping)
{
    commandOutput("sqlite3 '" + dbFile() + "' \"CREATE TABLE filler(x BLOB); "
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
       "INSERT INTO filler SELECT randomblob(1000) FROM n; DELETE FROM filler;\"");
    ASSERT_NE("0", sqlite(dbFile(), "PRAGMA freelist_count"));

    ASSERT_TRUE(engine->setPolicy(filePolicy(false).c_str()));
    ASSERT_TRUE(engine->start());
    // The open asks for one cleaning and the first housekeeping asks again, unless the first
    // VACUUM is still running then and answers both; either way one completes on "slowIo".
    EXPECT_TRUE(eventually([&] { return log.count("database cleanup operation completed") >= 1; }));
    EXPECT_EQ("0", sqlite(dbFile(), "PRAGMA freelist_count"));
    EXPECT_FALSE(log.contains("database cleanup failed"));
    engine->stop();
}

TEST_F(EngineDatabaseTest, EveryNameFormOpensItsKindOfDatabase)
{
    struct Case
    {
        const char* database;
        bool file;              // a file under the data directory
        bool maintenanceEveryStart;
    };
    const Case cases[] = {
        {R"({"type":0})", false, true},
        {R"({"type":1})", false, true},
        {R"({"type":7})", false, true},
        {R"({"type":2})", true, false},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.database);
        TempDir d;
        const std::string policy =
            lifePolicy(d.path(), std::string(R"("database":)") + c.database + R"(,"timelines":{"storageRoot":")" +
                                     d.path() + R"(/tl"},"internals":{"watchdog":{"enabled":false}})");
        ASSERT_TRUE(engine->setPolicy(policy.c_str()));
        const size_t rebuildsBefore = log.count("rebuilding timeline database");

        for (int round = 0; round < 2; round++)
        {
            ASSERT_TRUE(engine->start());
            sqlite3* db = openHandle();
            ASSERT_NE(nullptr, db);
            std::string name;
            onEngineQueue([&] {
                const char* fn = sqlite3_db_filename(db, "main");
                name = (fn != nullptr) ? fn : "";
            });
            EXPECT_EQ(c.file ? d.path() + "/sonvek-engine.sqlite" : std::string(), name);
            EXPECT_EQ("0", markerSeenByEngine());
            engine->stop();
            EXPECT_EQ(nullptr, openHandle());
        }
        // Only a file keeps the clean-shutdown marker from one start to the next.
        EXPECT_EQ(c.maintenanceEveryStart ? 2u : 1u, log.count("rebuilding timeline database") - rebuildsBefore);
        EXPECT_EQ(c.file, access((d.path() + "/sonvek-engine.sqlite").c_str(), F_OK) == 0);
    }
    EXPECT_FALSE(log.contains("unexpected shutdown"));
}

TEST_F(EngineDatabaseTest, FailedSchemaLeavesNoDatabaseAndKeepsTheCrashMarker)
{
    // An earlier run died with the database in use, and a table stands where an index must go.
    commandOutput("sqlite3 '" + dbFile() + "' \"CREATE TABLE engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, "
       "key_value TEXT); INSERT INTO engine_kv_pairs VALUES ('shutdown_ok', '0'); "
       "CREATE TABLE idx_timeline_events_gts(x);\"");

    ASSERT_TRUE(engine->setPolicy(filePolicy(false).c_str()));
    ASSERT_TRUE(engine->start());
    EXPECT_EQ(nullptr, openHandle());
    EXPECT_TRUE(log.contains("database: failed to create index 'idx_timeline_events_gts' ("));
    EXPECT_TRUE(log.contains("[dberror="));
    EXPECT_TRUE(log.contains("initialized database in"));
    engine->stop();

    EXPECT_EQ("0", sqlite(dbFile(), "SELECT key_value FROM engine_kv_pairs WHERE key_name='shutdown_ok'"));
}

TEST_F(EngineDatabaseTest, EnvironmentCanTurnTheDatabaseOff)
{
    for (const char* value : {"1", "true", "Yes"})
    {
        SCOPED_TRACE(value);
        setenv("SONVEK_DISABLE_DATABASE", value, 1);
        ASSERT_TRUE(engine->setPolicy(filePolicy().c_str()));
        ASSERT_TRUE(engine->start());
        EXPECT_EQ(nullptr, openHandle());
        engine->stop();
        EXPECT_NE(0, access(dbFile().c_str(), F_OK));
    }
    unsetenv("SONVEK_DISABLE_DATABASE");
    EXPECT_EQ(3u, log.count("database operation has been disabled by environment"));
}

// Started by the test below in a process of its own: starts an engine on the database the parent
// names and dies without a stop.
TEST(EngineDatabaseChild, DISABLED_StartsAndIsKilled)
{
    const char* dir = getenv("SV_ENGINE_CHILD_DIR");
    ASSERT_NE(nullptr, dir);
    CapturingLogger l;
    l.echoToStderr();
    Engine* e = new Engine();
    e->performInitialization();
    const std::string policy = lifePolicy(
        dir, std::string(R"("database":{"type":2,"fixedFileName":"engine.sqlite"},"timelines":{"storageRoot":")") +
                 dir + R"(/timelines"},"internals":{"watchdog":{"enabled":false}})");
    ASSERT_TRUE(e->setPolicy(policy.c_str()));
    ASSERT_TRUE(e->start());
    raise(SIGKILL);
}

TEST_F(EngineDatabaseTest, KilledEngineIsDetectedAtTheNextStartAndTheTimelinesAreRebuilt)
{
    const ChildResult child =
        runChildTest("EngineDatabaseChild.DISABLED_StartsAndIsKilled", {"SV_ENGINE_CHILD_DIR=" + dir.path()},
                     dir.path() + "/child.log");
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.output;
    ASSERT_EQ(SIGKILL, WTERMSIG(child.status)) << child.output;
    ASSERT_EQ("0", sqlite(dir.path() + "/engine.sqlite", "SELECT key_value FROM engine_kv_pairs WHERE key_name='shutdown_ok'"));

    const std::string policy = lifePolicy(
        dir.path(), R"("database":{"type":2,"fixedFileName":"engine.sqlite"},"timelines":{"storageRoot":")" +
                        dir.path() + R"(/timelines"},"internals":{"watchdog":{"enabled":false}})");
    ASSERT_TRUE(engine->setPolicy(policy.c_str()));
    ASSERT_TRUE(engine->start());
    EXPECT_TRUE(log.contains("database: detected previously unexpected shutdown"));
    EXPECT_TRUE(log.contains("rebuilding timeline database due to maintenance flag set by engine"));
    engine->stop();
    EXPECT_EQ("1", sqlite(dir.path() + "/engine.sqlite", "SELECT key_value FROM engine_kv_pairs WHERE key_name='shutdown_ok'"));
}

TEST_F(EngineDatabaseTest, ForcedMaintenanceIgnoresTheMarker)
{
    ASSERT_TRUE(engine->setPolicy(filePolicy().c_str()));
    ASSERT_TRUE(engine->start());
    engine->stop();
    const size_t rebuilds = log.count("rebuilding timeline database");

    ASSERT_TRUE(engine->setPolicy(filePolicy(true, true).c_str()));
    ASSERT_TRUE(engine->start());
    engine->stop();
    EXPECT_TRUE(log.contains("forcing database maintenance as per policy"));
    EXPECT_EQ(rebuilds + 1, log.count("rebuilding timeline database"));
}
