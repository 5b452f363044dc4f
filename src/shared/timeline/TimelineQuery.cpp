/*
 * Answers timeline queries: JSON parameters come in, a SQLite SELECT runs, and a JSON document
 * goes out. A caller's own statement is compiled under an authorizer and returns raw rows as text.
 * A statement built from filters binds its values and returns the event documents held in the
 * metadata column. Both paths fill one QueryCallbackCtx and report failure through a bool and an
 * error string, which end up in the reply.
 */
#include "Timeline.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "Log.h"
#include "SqlUtils.h"
#include "SqliteHolders.h"
#include "UtilsClock.h"

namespace
{
    constexpr const char* TAG = "Timeline";
    constexpr int READ_ONLY_BUSY_TIMEOUT_MS = 5000;

    using json = nlohmann::json;

    using Stmt = Sqlite::Stmt;

    using Db = Sqlite::Db;

    struct QueryCallbackCtx
    {
        json        events = json::array();
        // Starts at the largest value, and ended at 0, so that the first event read replaces them.
        // They mean nothing until an event has been counted, and custom queries leave them
        // untouched.
        uint64_t    started = std::numeric_limits<uint64_t>::max();
        uint64_t    ended = 0;
        uint64_t    recordCount = 0;
    };

    // One value for a ? placeholder; isText picks the member that is bound and the other is
    // ignored.
    struct Bind
    {
        bool        isText;
        std::string text;
        int64_t     number;
    };

    std::string errorText(sqlite3* db, int rc)
    {
        // Without a connection the text can only come from the result code. With one, this has to
        // run before another call on that connection replaces its last message.
        std::string err = (db != nullptr) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        SqlUtils::appendDbError(&err, rc);
        return err;
    }

    // Custom statements may only read: anything that writes, attaches, changes the connection or
    // opens a transaction is refused while the statement is compiled.
    int readOnlyAuthorizer(void*, int action, const char*, const char*, const char*, const char*)
    {
        switch (action)
        {
            case SQLITE_SELECT:
            case SQLITE_READ:
            case SQLITE_FUNCTION:
            case SQLITE_RECURSIVE:
                return SQLITE_OK;
            default:
                return SQLITE_DENY;
        }
    }

    // Compiles exactly one statement; the authorizer is in force on db while this runs.
    bool prepareSingleReadOnly(sqlite3* db, const std::string& sql, Stmt& stmt, std::string& err)
    {
        sqlite3_stmt* s = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &s, &tail);
        stmt.reset(s);
        if (rc != SQLITE_OK)
        {
            err = errorText(db, rc);
            return false;
        }
        // Empty text or a lone comment compiles with SQLITE_OK but yields no statement, so the
        // result code alone isn't enough.
        if (!stmt)
        {
            err = "custom query holds no statement";
            SqlUtils::appendDbError(&err, SQLITE_MISUSE);
            return false;
        }
        // Compiles what follows the first statement to tell empty leftovers from a second
        // statement. The caller adds a semicolon, so SELECT 1; arrives as SELECT 1;; and its tail
        // of one semicolon compiles to nothing and is accepted, while SELECT 1; SELECT 2; is
        // refused.
        while (tail != nullptr && *tail != 0)
        {
            sqlite3_stmt* next = nullptr;
            const char* nextTail = nullptr;
            rc = sqlite3_prepare_v2(db, tail, -1, &next, &nextTail);
            Stmt holder(next);
            if (rc != SQLITE_OK || next != nullptr)
            {
                err = "custom query must be a single statement";
                SqlUtils::appendDbError(&err, SQLITE_MISUSE);
                return false;
            }
            tail = nextTail;
        }
        if (!sqlite3_stmt_readonly(stmt.get()))
        {
            err = "custom query must not change the database";
            SqlUtils::appendDbError(&err, SQLITE_READONLY);
            return false;
        }
        return true;
    }

    bool stepRecords(sqlite3* db, sqlite3_stmt* stmt, QueryCallbackCtx& ctx, std::string& err)
    {
        for (;;)
        {
            int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE)
            {
                return true;
            }
            // Rows gathered before an error stay in ctx, but the query method leaves them out of a
            // failed reply.
            if (rc != SQLITE_ROW)
            {
                err = errorText(db, rc);
                return false;
            }
            int n = sqlite3_column_count(stmt);
            if (n == 0)
            {
                LOG_E(TAG, "no columns passed to callback");
                continue;
            }
            json record = json::object();
            for (int i = 0; i < n; i++)
            {
                const char* name = sqlite3_column_name(stmt, i);
                const unsigned char* value = sqlite3_column_text(stmt, i);
                // Values are read as text and NULL becomes an empty string: a row of 3 and NULL in
                // columns a and b gives {"a":"3","b":""}. Columns that share a name overwrite each
                // other, the last one winning, so such a query needs aliases.
                record[(name != nullptr) ? name : ""] = (value != nullptr) ? reinterpret_cast<const char*>(value) : "";
            }
            ctx.events.push_back(std::move(record));
            ctx.recordCount++;
        }
    }

    // A custom statement runs on a read-only connection of its own when the database is a file;
    // an in-memory database has no second connection, so the statement is compiled under the
    // shared connection's lock with the authorizer in force and then only read.
    bool runCustomQuery(sqlite3* shared, const std::string& sql, QueryCallbackCtx& ctx, std::string& err)
    {
        if (shared == nullptr)
        {
            err = errorText(nullptr, SQLITE_MISUSE);
            return false;
        }

        const char* fileName = sqlite3_db_filename(shared, "main");
        if (fileName != nullptr && fileName[0] != 0)
        {
            sqlite3* raw = nullptr;
            int rc = sqlite3_open_v2(fileName, &raw, SQLITE_OPEN_READONLY, nullptr);
            // sqlite3_open_v2 usually hands out a handle even when it fails, so the holder takes
            // it before rc is checked. The error text is read from it before it is closed.
            Db ro(raw);
            if (rc != SQLITE_OK)
            {
                err = errorText(raw, rc);
                return false;
            }
            sqlite3_busy_timeout(ro.get(), READ_ONLY_BUSY_TIMEOUT_MS);
            // Stays set for the life of this connection, so a statement that SQLite recompiles
            // while stepping, after a schema change, is checked again.
            sqlite3_set_authorizer(ro.get(), readOnlyAuthorizer, nullptr);
            // Declared after the connection so that it is finalized first.
            Stmt stmt(nullptr);
            if (!prepareSingleReadOnly(ro.get(), sql, stmt, err))
            {
                return false;
            }
            return stepRecords(ro.get(), stmt.get(), ctx, err);
        }

        Stmt stmt(nullptr);
        bool prepared;
        {
            sqlite3_mutex* m = sqlite3_db_mutex(shared);
            // Held from setting the authorizer to clearing it, since statements other threads
            // compile on the shared connection in between would be refused too. The mutex is
            // recursive, so the compile can enter it again.
            sqlite3_mutex_enter(m);
            sqlite3_set_authorizer(shared, readOnlyAuthorizer, nullptr);
            prepared = prepareSingleReadOnly(shared, sql, stmt, err);
            sqlite3_set_authorizer(shared, nullptr, nullptr);
            sqlite3_mutex_leave(m);
        }
        return prepared && stepRecords(shared, stmt.get(), ctx, err);
    }

    bool runEventQuery(sqlite3* db, const std::string& sql, const std::vector<Bind>& binds, QueryCallbackCtx& ctx,
                       std::string& err)
    {
        if (db == nullptr)
        {
            err = errorText(nullptr, SQLITE_MISUSE);
            return false;
        }
        int rc = SQLITE_OK;
        Stmt stmt = Sqlite::prepare(db, sql.c_str(), &rc);
        if (rc != SQLITE_OK)
        {
            err = errorText(db, rc);
            return false;
        }
        for (size_t i = 0; i < binds.size(); i++)
        {
            // SQLite numbers parameters from 1, so binds[0], the group id, goes to parameter 1.
            int idx = static_cast<int>(i + 1);
            if (binds[i].isText)
            {
                sqlite3_bind_text(stmt.get(), idx, binds[i].text.c_str(), -1, SQLITE_TRANSIENT);
            }
            else
            {
                sqlite3_bind_int64(stmt.get(), idx, binds[i].number);
            }
        }

        TimelineEvent scratch;
        for (;;)
        {
            rc = sqlite3_step(stmt.get());
            if (rc == SQLITE_DONE)
            {
                return true;
            }
            if (rc != SQLITE_ROW)
            {
                err = errorText(db, rc);
                return false;
            }
            const unsigned char* metadata = sqlite3_column_text(stmt.get(), 0);
            // Rows without usable metadata are skipped and not counted, so a LIMIT of 10 with one
            // such row returns 9 events.
            if (metadata == nullptr || metadata[0] == 0)
            {
                LOG_E(TAG, "null or empty metadata");
                continue;
            }
            const char* text = reinterpret_cast<const char*>(metadata);
            if (!scratch.deserialize(text))
            {
                LOG_E(TAG, "cannot deserialize metadata [%s]", text);
                continue;
            }
            // Widens the range to cover each event: 100 to 250 followed by 120 to 300 ends as 100
            // to 300.
            if (scratch.getTsStarted() < ctx.started)
            {
                ctx.started = scratch.getTsStarted();
            }
            if (scratch.getTsEnded() > ctx.ended)
            {
                ctx.ended = scratch.getTsEnded();
            }
            ctx.events.push_back(*scratch.getCachedJson());
            ctx.recordCount++;
        }
    }
}

std::string Timeline::query(const char* params)
{
    ConfigurationObjects::TimelineQueryParameters qp;
    if (params != nullptr && params[0] != 0 && !qp.deserialize(params))
    {
        LOG_E(TAG, "cannot deserialize query parameters");
        // A failed parse may have set some fields already, so the defaults are put back and the
        // query still runs.
        qp = ConfigurationObjects::TimelineQueryParameters();
    }

    // A custom statement replaces the built one entirely: the filters, order and limit below
    // aren't applied to it.
    const bool customSql = !qp.sql.empty();
    std::string sql;
    std::vector<Bind> binds;
    if (customSql)
    {
        sql = qp.sql + ";";
    }
    else
    {
        // Every value is bound: group ids, aliases and node ids come from outside.
        sql = "SELECT metadata FROM timeline_events WHERE group_id = ?";
        // Values have to be pushed in the order their ? is appended. With onlyType 2 and maxCount
        // 5 the text ends in group_id = ? AND type = ? ORDER BY ts_started LIMIT ?; and the binds
        // are the group id, 2 and 5.
        binds.push_back({true, _groupId, 0});
        if (qp.onlyCommitted)
        {
            sql += " AND NOT in_progress";
        }
        if (!qp.onlyAlias.empty())
        {
            sql += " AND alias = ?";
            binds.push_back({true, qp.onlyAlias, 0});
        }
        if (!qp.onlyNodeId.empty())
        {
            sql += " AND node_id = ?";
            binds.push_back({true, qp.onlyNodeId, 0});
        }
        if (qp.onlyDirection > 0)
        {
            sql += " AND direction = ?";
            binds.push_back({false, std::string(), qp.onlyDirection});
        }
        if (qp.onlyType > 0)
        {
            sql += " AND type = ?";
            binds.push_back({false, std::string(), qp.onlyType});
        }
        if (qp.onlyTxId > 0)
        {
            sql += " AND tx_id = ?";
            binds.push_back({false, std::string(), qp.onlyTxId});
        }
        if (qp.startedOnOrAfter != 0)
        {
            sql += " AND ts_started >= ?";
            binds.push_back({false, std::string(), static_cast<int64_t>(qp.startedOnOrAfter)});
        }
        if (qp.endedOnOrBefore != 0)
        {
            sql += " AND ts_ended <= ?";
            binds.push_back({false, std::string(), static_cast<int64_t>(qp.endedOnOrBefore)});
        }
        sql += " ORDER BY ts_started";
        if (qp.mostRecentFirst)
        {
            sql += " DESC";
        }
        // The limit applies after the ordering, so with mostRecentFirst it keeps the latest starts
        // and without it the earliest. 0 or less means no limit.
        if (qp.maxCount > 0)
        {
            sql += " LIMIT ?";
            binds.push_back({false, std::string(), qp.maxCount});
        }
        sql += ";";
    }

    const uint64_t startNanos = Utils::getTickNanos();
    QueryCallbackCtx ctx;
    std::string err;
    bool ok = customSql ? runCustomQuery(_database, sql, ctx, err) : runEventQuery(_database, sql, binds, ctx, err);

    json result = json::object();
    if (ok)
    {
        result["success"] = true;
        result["count"] = ctx.recordCount;
        if (customSql)
        {
            result["records"] = std::move(ctx.events);
        }
        else
        {
            // With no events the range still holds its starting values, so it is left out of the
            // reply.
            if (ctx.recordCount != 0)
            {
                result["started"] = ctx.started;
                result["ended"] = ctx.ended;
            }
            result["events"] = std::move(ctx.events);
        }
    }
    else
    {
        result["success"] = false;
        result["errorMessage"] = err;
    }
    // Nanoseconds to milliseconds, so 2500000 gives 2.5.
    result["execMs"] = static_cast<double>(Utils::getTickNanos() - startNanos) / 1000000.0;
    // The replace handler puts U+FFFD in place of invalid UTF-8 from the database, where the
    // default handler would throw.
    return result.dump(-1, ' ', false, json::error_handler_t::replace);
}
