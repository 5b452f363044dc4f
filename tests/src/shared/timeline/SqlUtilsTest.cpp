/*
 * Runs the SQL helpers and the schema setup against real SQLite files in temporary directories.
 * The fixture opens a fresh database with a two-row table for each SqlUtils test and closes it
 * afterwards. Results are checked through the helpers' return values and outputs, and in places
 * through the sqlite3 command line, which reads the file independently of the connection under
 * test. The schema test manages its own connections, since it has to start from an older table.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "SqlUtils.h"
#include "TimelineSchema.h"
#include "TimelineTestSupport.h"

using namespace TimelineTest;

namespace
{
    class SqlUtilsTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            _dbFile = _dir.file("primary.sqlite");
            _db = openDatabase(_dbFile);
            // Several statements go through one call. The NULL in the first row lets the tests see
            // how a missing value is turned into text.
            ASSERT_TRUE(SqlUtils::executeSql(_db, nullptr, nullptr,
                                             "CREATE TABLE t(a TEXT, b TEXT); INSERT INTO t VALUES('1', NULL);"
                                             "INSERT INTO t VALUES('2', 'two');",
                                             nullptr));
        }

        // Runs before the members are destroyed, so the connection is closed before _dir goes
        // away.
        void TearDown() override { closeDatabase(_db); }

        TempDir _dir;
        std::string _dbFile;
        sqlite3* _db = nullptr;
    };
}

TEST_F(SqlUtilsTest, ExecuteCountsACallbackStopAsSuccessAndReportsFailuresWithTheCode)
{
    uint64_t count = 99;
    EXPECT_TRUE(SqlUtils::getSingleVar(_db, "SELECT COUNT(*) FROM t;", "n", &count));
    EXPECT_EQ(2u, count);
    // No matching row still counts as success, and the output is reset: the 2 from the previous
    // query becomes 0.
    EXPECT_TRUE(SqlUtils::getSingleVar(_db, "SELECT a FROM t WHERE a = 'none';", "n", &count));
    EXPECT_EQ(0u, count);

    std::string s = "old";
    // Two rows match but only the first is used. Its NULL replaces "old" with an empty string; had
    // the second row been taken too, the result would be "two".
    EXPECT_TRUE(SqlUtils::getSingleVar(_db, "SELECT b FROM t ORDER BY a;", "b", &s));
    EXPECT_EQ("", s);
    EXPECT_TRUE(SqlUtils::cb_string_var(_db, "SELECT b FROM t ORDER BY a DESC;", "b", &s));
    EXPECT_EQ("two", s);

    std::string err = "left over";
    EXPECT_FALSE(SqlUtils::executeSql(_db, nullptr, nullptr, "SELEC nothing;", &err));
    EXPECT_NE(std::string::npos, err.find("syntax error"));
    // The suffix is 12 characters long, and 1 is SQLITE_ERROR, the code for a statement that does
    // not parse.
    EXPECT_EQ(" [dberror=1]", err.substr(err.size() - 12));
}

TEST_F(SqlUtilsTest, RecordsAreValidJsonObjectsWhateverTheValuesHold)
{
    std::string json;
    // The "{[" and "]}" wrapper is present even without records. The whole text is not valid JSON,
    // so the check below strips two characters from each end.
    ASSERT_TRUE(SqlUtils::getRecordsAsJson(_db, "SELECT a FROM t WHERE a = 'none';", &json));
    EXPECT_EQ("{[]}", json);

    // The doubled apostrophe is SQL for a single one. The newline, tab and backslash are real
    // characters in the stored value, so the helper must escape them for the parse to succeed.
    ASSERT_TRUE(SqlUtils::executeSql(_db, nullptr, nullptr,
                                     "INSERT INTO t VALUES('3', 'say \"hi\"\\'' \n tab\t');", nullptr));
    ASSERT_TRUE(SqlUtils::getRecordsAsJson(_db, "SELECT a, b FROM t ORDER BY a;", &json));
    ASSERT_EQ("{[", json.substr(0, 2));
    ASSERT_EQ("]}", json.substr(json.size() - 2));
    // The records between the brackets, separated by ",\n", form a JSON array.
    nlohmann::json arr = nlohmann::json::parse("[" + json.substr(2, json.size() - 4) + "]", nullptr, false);
    ASSERT_FALSE(arr.is_discarded()) << json;
    ASSERT_EQ(3u, arr.size());
    // NULL arrives as an empty string, not as a JSON null.
    EXPECT_EQ("", arr[0]["b"]);
    EXPECT_EQ("two", arr[1]["b"]);
    EXPECT_EQ("say \"hi\"\\' \n tab\t", arr[2]["b"]);
    EXPECT_NE(std::string::npos, json.find("},\n{"));

    // A failed query empties the output, so records from the previous call cannot be mistaken for
    // its result.
    EXPECT_FALSE(SqlUtils::getRecordsAsJson(_db, "SELECT nope FROM t;", &json));
    EXPECT_EQ("", json);
}

TEST_F(SqlUtilsTest, KeyValuesAreBoundNotSpliced)
{
    // Spliced into a statement, this text would end the string literal and drop the table. Here it
    // has to come back unchanged as both key and value.
    const std::string hostile = "x\"); DROP TABLE engine_kv_pairs; --";
    std::string err;
    ASSERT_TRUE(SqlUtils::setKvpValue(_db, "engine_kv_pairs", "shutdown_ok", "0", &err)) << err;
    ASSERT_TRUE(SqlUtils::setKvpValue(_db, "engine_kv_pairs", hostile.c_str(), hostile.c_str(), &err)) << err;
    // Writing an existing key replaces its value, which is why two rows are counted below after
    // three writes.
    ASSERT_TRUE(SqlUtils::setKvpValue(_db, "engine_kv_pairs", "shutdown_ok", "1", &err)) << err;

    std::string v = "unchanged";
    // A missing key is success, not an error, and v keeps its earlier content, so callers can
    // preset a default.
    ASSERT_TRUE(SqlUtils::getKvpValue(_db, "engine_kv_pairs", "missing", &v, &err));
    EXPECT_EQ("unchanged", v);
    ASSERT_TRUE(SqlUtils::getKvpValue(_db, "engine_kv_pairs", hostile.c_str(), &v, &err));
    EXPECT_EQ(hostile, v);
    EXPECT_EQ("1", sqliteCli(_dbFile, "SELECT key_value FROM engine_kv_pairs WHERE key_name='shutdown_ok';"));
    EXPECT_EQ("2", sqliteCli(_dbFile, "SELECT COUNT(*) FROM engine_kv_pairs;"));

    // SQLite can bind values but not table names, so the name must be refused when it is not a
    // plain identifier: a second statement, nothing at all, a leading digit or parentheses.
    for (const char* table : {"engine_kv_pairs; DROP TABLE t", "", "1abc", "t(key_name)"})
    {
        SCOPED_TRACE(table);
        err.clear();
        EXPECT_FALSE(SqlUtils::setKvpValue(_db, table, "k", "v", &err));
        EXPECT_FALSE(SqlUtils::getKvpValue(_db, table, "k", &v, &err));
        EXPECT_NE(std::string::npos, err.find("[dberror="));
    }
    // The DROP carried in the first table name never ran: both fixture rows are still there.
    EXPECT_EQ("2", sqliteCli(_dbFile, "SELECT COUNT(*) FROM t;"));
}

TEST(TimelineSchemaTest, MakesTheTableAndIndexesAndMigratesAnOldTable)
{
    TempDir dir;
    const std::string fn = dir.file("old.sqlite");
    // A table from before transmission ids were recorded, with a row in it.
    ASSERT_EQ(0, run("sqlite3 " + shellQuote(fn) +
                     " \"CREATE TABLE timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) NOT "
                     "NULL, type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME "
                     "NOT NULL, ts_ended DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) "
                     "NULL, alias CHAR(16) NULL, rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL); INSERT "
                     "INTO timeline_events VALUES('e','g',1,1,'n',1,2,0,'u','','',0,'{}',0);\""));

    // The first pass migrates the 14-column table and the second meets one that is already
    // current. Both must succeed, as setup may run on a database it has prepared before.
    for (int pass = 0; pass < 2; pass++)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(fn.c_str(), &db));
        std::string failure;
        EXPECT_TRUE(TimelineSchema::setupTimelineEventsTable(db, failure)) << failure;
        sqlite3_close(db);
    }

    // The migrated column comes last, after the existing ones.
    EXPECT_EQ("event_id,group_id,type,direction,this_node_id,ts_started,ts_ended,in_progress,file_uri,node_id,alias,"
              "rxtx_flags,metadata,archived,tx_id",
              sqliteCli(fn, "SELECT group_concat(name) FROM pragma_table_info('timeline_events');"));
    // Origin 'c' keeps only indexes made by CREATE INDEX, leaving out the automatic one of the
    // primary key. The middle field is the unique flag, set for event_id alone.
    EXPECT_EQ("idx_timeline_events_alias|0|alias\n"
              "idx_timeline_events_archived|0|archived\n"
              "idx_timeline_events_direction|0|direction\n"
              "idx_timeline_events_event_id|1|event_id\n"
              "idx_timeline_events_group_id|0|group_id\n"
              "idx_timeline_events_gts|0|group_id,type,ts_started\n"
              "idx_timeline_events_in_progress|0|in_progress\n"
              "idx_timeline_events_node_id|0|node_id\n"
              "idx_timeline_events_ts_ended|0|ts_ended\n"
              "idx_timeline_events_ts_started|0|ts_started\n"
              "idx_timeline_events_tx_id|0|tx_id\n"
              "idx_timeline_events_type|0|type",
              sqliteCli(fn, "SELECT il.name, il.\"unique\", (SELECT group_concat(name) FROM pragma_index_info(il.name)) "
                            "FROM pragma_index_list('timeline_events') il WHERE il.origin = 'c' ORDER BY il.name;"));
    // The old row survives, and its new tx_id is NULL, which the command line prints as nothing
    // after the bar.
    EXPECT_EQ("e|", sqliteCli(fn, "SELECT event_id, tx_id FROM timeline_events;"));

    // A database that refuses the change names what failed.
    sqlite3* ro = nullptr;
    // A read-only open cannot create a file, so an empty database is made first and then reopened
    // without write access.
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(dir.file("new.sqlite").c_str(), &ro, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr));
    sqlite3_close(ro);
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(dir.file("new.sqlite").c_str(), &ro, SQLITE_OPEN_READONLY, nullptr));
    std::string failure;
    EXPECT_FALSE(TimelineSchema::setupTimelineEventsTable(ro, failure));
    // Position 0 means that the message begins with this text; the opening parenthesis leads into
    // the reason.
    EXPECT_EQ(0u, failure.find("database: failed to create table 'timeline_events' ("));
    sqlite3_close(ro);
}
