// Timeline query parameters, as a host hands them to the query call: the text must read back the
// same once serialised, and the query itself runs against a small real database, which it may read
// but never change.

#include "ConfigurationObjects.h"
#include "FuzzSupport.h"
#include "RefPtr.h"
#include "SqliteHolders.h"
#include "Timeline.h"
#include "TimelineSchema.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

namespace
{
    constexpr int ROWS = 3;

    // Any setup failure aborts, so no input runs against a partly filled table. The database lives
    // in memory and belongs to this one connection, so its rows can be reached only through the
    // returned handle.
    sqlite3* openStore()
    {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK)
            abort();
        std::string failure;
        if (!TimelineSchema::setupTimelineEventsTable(db, failure))
            abort();
        for (int i = 0; i < ROWS; i++)
        {
            const std::string id = "e" + std::to_string(i);
            // The JSON repeats what the columns get: for i = 2 both hold id e2, start 2000, end
            // 2500, alias ae2 and transaction id 2.
            const std::string doc = nlohmann::json{{"sonvekEvent",
                                                    {{"id", id}, {"type", 1}, {"started", 1000 * i},
                                                     {"ended", 1000 * i + 500}, {"groupId", "g1"},
                                                     {"alias", "a" + id}, {"txId", i}}}}
                                        .dump();
            sqlite3_stmt* raw = nullptr;
            if (sqlite3_prepare_v2(db,
                                   "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, "
                                   "ts_ended, in_progress, alias, metadata, tx_id) VALUES (?,'g1',1,1,?,?,0,?,?,?);",
                                   -1, &raw, nullptr) != SQLITE_OK)
                abort();
            const Sqlite::Stmt held(raw);
            sqlite3_stmt* s = held.get();
            sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(s, 2, 1000 * i);
            sqlite3_bind_int64(s, 3, 1000 * i + 500);
            // SQLITE_TRANSIENT makes SQLite copy the text during the call; this temporary string
            // is gone before sqlite3_step runs.
            sqlite3_bind_text(s, 4, ("a" + id).c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(s, 5, doc.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(s, 6, i);
            if (sqlite3_step(s) != SQLITE_DONE)
                abort();
        }
        return db;
    }

    // Returns -1 when the count can't be prepared or stepped, which never equals ROWS, so the
    // caller aborts on that too.
    int rowCount(sqlite3* db)
    {
        sqlite3_stmt* raw = nullptr;
        int n = -1;
        const bool prepared = sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM timeline_events", -1, &raw, nullptr) == SQLITE_OK;
        const Sqlite::Stmt held(raw);
        if (prepared && sqlite3_step(raw) == SQLITE_ROW)
            n = sqlite3_column_int(raw, 0);
        return n;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSupport::checkStableRoundTrip<ConfigurationObjects::TimelineQueryParameters>(data, size);

    // Built on the first input and kept for all later ones. A row added or removed would persist,
    // so the count is checked after every query.
    static sqlite3* db = openStore();
    // Uses the group id the stored rows carry.
    static RefPtr<Timeline> timeline(new Timeline("g1", "group one"));
    timeline->setDatabase(db);

    // The fuzzer's bytes have no terminator; the copy supplies one for c_str().
    const std::string params(reinterpret_cast<const char*>(data), size);
    const std::string answer = timeline->query(params.c_str());
    // With exceptions off, malformed text parses to a discarded value, which is not an object, so
    // it aborts like a bare array or number.
    if (!nlohmann::json::parse(answer, nullptr, false).is_object())
        abort();
    if (rowCount(db) != ROWS)
        abort();
    return 0;
}
