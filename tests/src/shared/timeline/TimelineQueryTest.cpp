/*
 * Checks what a timeline returns from its query method, both for filter parameters and for SQL
 * given by the caller. Rows are inserted directly into the table, so their times, groups and
 * states are known exactly, and the JSON answers are compared with them. Filter queries stay
 * within the timeline's own group and answer with events, while custom SQL may read across groups
 * and answers with records, but must change nothing.
 */
#include "TimelineStoreFixture.h"

#include <nlohmann/json.hpp>

using namespace TimelineTest;

namespace
{
    struct Row
    {
        const char* id;
        const char* group;
        uint64_t started;
        bool inProgress;
        const char* alias;
        uint32_t txId;
    };

    // Stores one row together with the JSON document of the same event. The values are bound
    // instead of joined into the SQL, so a group id full of quotes is stored exactly as written.
    // The end time is the start plus 500.
    void insertRow(sqlite3* db, const Row& r)
    {
        nlohmann::json ev = {{"id", r.id},       {"type", 1},          {"started", r.started}, {"ended", r.started + 500},
                             {"groupId", r.group}, {"alias", r.alias}, {"txId", r.txId}};
        if (r.inProgress)
            ev["inProgress"] = true;
        // A list holding a single key and value pair becomes an object, so this wraps the event
        // under its outer key.
        const std::string doc = nlohmann::json{{"sonvekEvent", ev}}.dump();
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(SQLITE_OK,
                  sqlite3_prepare_v2(db,
                                     "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, "
                                     "ts_ended, in_progress, alias, metadata, tx_id) VALUES (?,?,1,1,?,?,?,?,?,?);",
                                     -1, &s, nullptr));
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the source need not
        // outlive the call.
        sqlite3_bind_text(s, 1, r.id, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, r.group, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(r.started));
        sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(r.started + 500));
        sqlite3_bind_int(s, 5, r.inProgress ? 1 : 0);
        sqlite3_bind_text(s, 6, r.alias, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 7, doc.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(s, 8, static_cast<int>(r.txId));
        EXPECT_EQ(SQLITE_DONE, sqlite3_step(s));
        sqlite3_finalize(s);
    }

    // e6 is still in progress, so the default filter must leave it out. f1 and f2 share txId 7
    // with e3 but belong to g2, so a query on g1 for that id must find e3 alone. The last group id
    // would match everything if it were ever joined into SQL.
    const Row ROWS[] = {
        {"e1", "g1", 1000, false, "ann", 1}, {"e2", "g1", 2000, false, "bob", 2}, {"e3", "g1", 3000, false, "ann", 7},
        {"e4", "g1", 4000, false, "bob", 4}, {"e5", "g1", 5000, false, "ann", 5}, {"e6", "g1", 6000, true, "ann", 6},
        {"f1", "g2", 1500, false, "ann", 7}, {"f2", "g2", 2500, false, "ann", 7},
        {"x1", "x' OR '1'='1", 9000, false, "eve", 1},
    };

    // Keeps the order of the answer, so comparing the ids also checks the sorting.
    std::vector<std::string> idsOf(const nlohmann::json& result)
    {
        std::vector<std::string> v;
        for (const auto& e : result["events"])
            v.push_back(e["id"].get<std::string>());
        return v;
    }

    typedef std::vector<std::string> Ids;
}

TEST_F(TimelineStoreTest, QueriesSelectTheGroupsStoredEvents)
{
    startManager(policy());
    for (const Row& r : ROWS)
        insertRow(_db, r);
    Timeline* g1 = timeline("g1");

    // Both ends of the time window are inclusive: with 2000 to 4500, e2 starts exactly at 2000 and
    // e4 ends exactly at 4500, while e5 ends at 5500 and falls out. A maxCount of 0 sets no limit.
    // No parameters at all, or text that does not parse, gives newest first, but a valid document
    // lacking mostRecentFirst gives oldest first.
    struct Case
    {
        const char* name;
        const char* params;
        Ids ids;
    } cases[] = {
        {"defaults", nullptr, {"e5", "e4", "e3", "e2", "e1"}},
        {"empty text", "", {"e5", "e4", "e3", "e2", "e1"}},
        {"not JSON: defaults", "{nope", {"e5", "e4", "e3", "e2", "e1"}},
        {"a document without mostRecentFirst lists oldest first", "{}", {"e1", "e2", "e3", "e4", "e5"}},
        {"onlyTxId", "{\"onlyTxId\":7}", {"e3"}},
        {"onlyTxId -1 filters nothing", "{\"onlyTxId\":-1,\"maxCount\":1,\"mostRecentFirst\":true}", {"e5"}},
        {"maxCount 0, everything oldest first", "{\"maxCount\":0,\"onlyCommitted\":false}",
         {"e1", "e2", "e3", "e4", "e5", "e6"}},
        {"maxCount 2 newest first", "{\"maxCount\":2,\"mostRecentFirst\":true}", {"e5", "e4"}},
        {"mostRecentFirst false", "{\"mostRecentFirst\":false,\"maxCount\":3}", {"e1", "e2", "e3"}},
        {"alias", "{\"onlyAlias\":\"bob\"}", {"e2", "e4"}},
        {"alias that tries to widen the filter", "{\"onlyAlias\":\"x' OR '1'='1\"}", {}},
        {"time window", "{\"startedOnOrAfter\":2000,\"endedOnOrBefore\":4500}", {"e2", "e3", "e4"}},
        {"direction and type", "{\"onlyDirection\":1,\"onlyType\":1,\"maxCount\":1}", {"e1"}},
        {"no match", "{\"onlyType\":3}", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        nlohmann::json r = nlohmann::json::parse(g1->query(c.params));
        EXPECT_EQ(true, r["success"]);
        EXPECT_EQ(c.ids, idsOf(r));
        EXPECT_EQ(c.ids.size(), r["count"].get<size_t>());
        EXPECT_TRUE(r["execMs"].is_number_float());
        // The overall start and end appear only if something matched, as an empty result has no
        // times to report.
        EXPECT_EQ(!c.ids.empty(), r.contains("started"));
        EXPECT_EQ(!c.ids.empty(), r.contains("ended"));
    }

    nlohmann::json all = nlohmann::json::parse(g1->query("{\"maxCount\":0}"));
    EXPECT_EQ(1000u, all["started"].get<uint64_t>());
    // The end of e5, 5000 + 500. e6 would end at 6500, but removing the count limit does not bring
    // in events still in progress.
    EXPECT_EQ(5500u, all["ended"].get<uint64_t>());

    // A group id made to look like SQL is a value like any other.
    Timeline* tricky = timeline("x' OR '1'='1");
    EXPECT_EQ(Ids{"x1"}, idsOf(nlohmann::json::parse(tricky->query(nullptr))));
}

TEST_F(TimelineStoreTest, CustomQueriesOnlyRead)
{
    startManager(policy());
    for (const Row& r : ROWS)
        insertRow(_db, r);
    Timeline* g1 = timeline("g1");

    // Custom SQL is not limited to the timeline's own group: g1 is asked here and returns the rows
    // of g2.
    nlohmann::json r = nlohmann::json::parse(g1->query(
        "{\"sql\":\"SELECT event_id, alias, node_id FROM timeline_events WHERE group_id = 'g2' ORDER BY event_id\"}"));
    EXPECT_EQ(true, r["success"]);
    EXPECT_EQ(2, r["count"]);
    // The values come back as text, and node_id, which insertRow never sets, as an empty string.
    EXPECT_EQ(nlohmann::json::parse("[{\"alias\":\"ann\",\"event_id\":\"f1\",\"node_id\":\"\"},"
                                    "{\"alias\":\"ann\",\"event_id\":\"f2\",\"node_id\":\"\"}]"),
              r["records"]);
    EXPECT_FALSE(r.contains("events"));

    // An ATTACH that got through could create this file, so its absence is checked after the loop.
    const std::string attached = _dir.file("attached.db");
    // Covers plain writes, a write hidden behind a harmless first statement, another database, a
    // lock, a setting, a missing table and a statement with nothing in it. Each must come back as
    // an error with a database code, not as an empty success.
    const std::string refused[] = {
        "DELETE FROM timeline_events",
        "SELECT 1; DELETE FROM timeline_events",
        "ATTACH DATABASE '" + attached + "' AS other",
        "UPDATE timeline_events SET alias = 'z'",
        "BEGIN EXCLUSIVE TRANSACTION",
        "PRAGMA writable_schema = 1",
        "SELECT * FROM no_such_table",
        ";",
    };
    for (const std::string& sql : refused)
    {
        SCOPED_TRACE(sql);
        nlohmann::json q = nlohmann::json::object();
        // Set through the JSON library, so that the quotes inside the SQL are escaped properly.
        q["sql"] = sql;
        nlohmann::json res = nlohmann::json::parse(g1->query(q.dump().c_str()));
        EXPECT_EQ(false, res["success"]);
        EXPECT_NE(std::string::npos, res["errorMessage"].get<std::string>().find("[dberror="));
        EXPECT_EQ(static_cast<int64_t>(sizeof(ROWS) / sizeof(ROWS[0])), countRows(_db));
        // Read by a separate process, which could be kept out if the refused BEGIN EXCLUSIVE had
        // left its lock behind.
        EXPECT_EQ("ann", sqliteCli(_dbFile, "SELECT alias FROM timeline_events WHERE event_id = 'e1';"));
    }
    EXPECT_FALSE(fileExists(attached));

    // The store's own writes go on while a custom query reads: nothing was left open.
    RefPtr<TimelineEvent> ev = commitJsonEvent(g1);
    EXPECT_EQ(1, countRows(_db, "WHERE event_id = '" + ev->getId() + "'"));
}

TEST(TimelineMemoryDatabaseTest, CustomQueriesOnlyReadWithoutAFileToo)
{
    // An in-memory database belongs to its own connection and cannot be opened a second time, so
    // writes have to be refused on the very connection the timeline was given.
    sqlite3* db = openDatabase(":memory:");
    insertRow(db, ROWS[0]);
    {
        // The inner block releases the timeline before the connection it uses is closed.
        RefPtr<Timeline> tl(new Timeline("g1", "n"));
        tl->setDatabase(db);
        nlohmann::json r = nlohmann::json::parse(tl->query("{\"sql\":\"SELECT COUNT(*) AS n FROM timeline_events\"}"));
        EXPECT_EQ(true, r["success"]);
        EXPECT_EQ("1", r["records"][0]["n"]);
        for (const char* sql : {"{\"sql\":\"DELETE FROM timeline_events\"}", "{\"sql\":\"ATTACH ':memory:' AS m\"}",
                                "{\"sql\":\"SELECT 1; SELECT 2\"}"})
        {
            SCOPED_TRACE(sql);
            EXPECT_EQ(false, nlohmann::json::parse(tl->query(sql))["success"]);
        }
        EXPECT_EQ(1, countRows(db));
        // After the refusals the same connection must still serve an ordinary query.
        EXPECT_EQ(Ids{"e1"}, idsOf(nlohmann::json::parse(tl->query(nullptr))));
    }
    closeDatabase(db);
}
