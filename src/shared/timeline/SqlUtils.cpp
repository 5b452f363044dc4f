/*
 * Wraps SQLite in two ways. Free-form SQL goes through sqlite3_exec, with row callbacks that fill
 * the caller's value or text through a context pointer. Key and value access goes through a
 * prepared statement with bound parameters, on a table named by the caller. Both report failure as
 * false, and where an error text is wanted it ends with the SQLite code.
 */
#include "SqlUtils.h"

#include "SqliteHolders.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace SqlUtils
{
    namespace
    {
        // A callback that returns non-zero, as the single-value ones do after the first row, makes
        // sqlite3_exec report SQLITE_ABORT. Without that case each value found would count as a
        // failure.
        bool isSuccess(int rc)
        {
            return rc == SQLITE_OK || rc == SQLITE_ABORT;
        }

        // A table name can't be bound as a parameter and is pasted into the SQL, so only letters,
        // digits and underscores pass: "kvp_1" does, "1kvp" and "a b" don't.
        bool isPlainTableName(const char* table)
        {
            if (table == nullptr || table[0] == 0 || std::isdigit(static_cast<unsigned char>(table[0])))
            {
                return false;
            }
            for (const char* p = table; *p != 0; p++)
            {
                if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_')
                {
                    return false;
                }
            }
            return true;
        }

        using Stmt = Sqlite::Stmt;

        bool fail(sqlite3* db, int rc, std::string* errMsg)
        {
            if (errMsg != nullptr)
            {
                *errMsg = (db != nullptr) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
                appendDbError(errMsg, rc);
            }
            return false;
        }

        bool prepareKvp(sqlite3* db, const char* table, const char* sqlHead, const char* sqlTail, Stmt& stmt,
                        std::string* errMsg)
        {
            if (db == nullptr)
            {
                return fail(nullptr, SQLITE_MISUSE, errMsg);
            }
            if (!isPlainTableName(table))
            {
                if (errMsg != nullptr)
                {
                    *errMsg = "invalid table name";
                    appendDbError(errMsg, SQLITE_MISUSE);
                }
                return false;
            }
            std::string sql = std::string(sqlHead) + table + sqlTail;
            int rc = SQLITE_OK;
            stmt = Sqlite::prepare(db, sql.c_str(), &rc);
            if (rc != SQLITE_OK)
            {
                return fail(db, rc, errMsg);
            }
            return true;
        }
    }

    // A locked database, for example, gives "database is locked [dberror=5]".
    void appendDbError(std::string* errMsg, int rc)
    {
        if (errMsg == nullptr)
        {
            return;
        }
        char suffix[256];
        snprintf(suffix, sizeof(suffix), " [dberror=%d]", rc);
        errMsg->append(suffix);
    }

    bool executeSql(sqlite3* db, RowCallback_t callback, void* ctx, const char* sql, std::string* errMsg)
    {
        char* sqliteMsg = nullptr;
        int rc = sqlite3_exec(db, sql, callback, ctx, &sqliteMsg);
        // When a callback stopped the query early the text can be set although the result is true,
        // so the return value decides.
        if (sqliteMsg != nullptr && errMsg != nullptr)
        {
            *errMsg = sqliteMsg;
        }
        sqlite3_free(sqliteMsg);

        if (isSuccess(rc))
        {
            return true;
        }
        appendDbError(errMsg, rc);
        return false;
    }

    int cb_uint64_var(void* ctx, int argc, char** argv, char** /*colname*/)
    {
        uint64_t* value = static_cast<uint64_t*>(ctx);
        *value = (argc > 0 && argv[0] != nullptr) ? strtoull(argv[0], nullptr, 10) : 0;
        return 1;
    }

    // The value is zeroed first, so a query without rows gives 0 and true, the same as a stored 0
    // or NULL.
    bool getSingleVar(sqlite3* db, const char* sql, const char* /*varName*/, uint64_t* value)
    {
        *value = 0;
        return executeSql(db, cb_uint64_var, value, sql, nullptr);
    }

    int cb_string_var(void* ctx, int argc, char** argv, char** /*colname*/)
    {
        std::string* value = static_cast<std::string*>(ctx);
        if (argc > 0 && argv[0] != nullptr)
        {
            *value = argv[0];
        }
        else
        {
            value->clear();
        }
        return 1;
    }

    bool getSingleVar(sqlite3* db, const char* sql, const char* /*varName*/, std::string* value)
    {
        value->clear();
        // The cast picks the row callback, as cb_string_var is also the name of a four-argument
        // function.
        return executeSql(db, static_cast<RowCallback_t>(cb_string_var), value, sql, nullptr);
    }

    bool cb_string_var(sqlite3* db, const char* sql, const char* varName, std::string* value)
    {
        return getSingleVar(db, sql, varName, value);
    }

    // Called once per row; returning 0 asks for the next one. Values arrive as text, NULL becomes
    // an empty string, and of two columns with the same name the later one wins.
    int cb_records_as_json_array(void* ctx, int argc, char** argv, char** colname)
    {
        RecordsContext_t* rc = static_cast<RecordsContext_t*>(ctx);
        rc->count++;
        if (rc->count >= 2)
        {
            rc->json->append(",\n");
        }

        nlohmann::ordered_json record = nlohmann::ordered_json::object();
        for (int i = 0; i < argc; i++)
        {
            const char* name = (colname[i] != nullptr) ? colname[i] : "";
            record[name] = (argv[i] != nullptr) ? argv[i] : "";
        }
        rc->json->append(record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        return 0;
    }

    bool getRecordsAsJson(sqlite3* db, const char* sql, std::string* json)
    {
        json->assign("{[");
        RecordsContext_t ctx{0, json};
        if (!executeSql(db, cb_records_as_json_array, &ctx, sql, nullptr))
        {
            // Rows added before the error are dropped, so a failure leaves no partial text.
            json->clear();
            return false;
        }
        json->append("]}");
        return true;
    }

    // REPLACE overwrites an old value only where the table holds key_name unique; otherwise a
    // second row is added. A null key or value is stored as an empty string.
    bool setKvpValue(sqlite3* db, const char* table, const char* key, const char* value, std::string* errMsg)
    {
        Stmt stmt(nullptr);
        if (!prepareKvp(db, table, "INSERT OR REPLACE INTO ", " (key_name, key_value) VALUES (?1, ?2);", stmt,
                        errMsg))
        {
            return false;
        }
        sqlite3_bind_text(stmt.get(), 1, (key != nullptr) ? key : "", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt.get(), 2, (value != nullptr) ? value : "", -1, SQLITE_TRANSIENT);
        int rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_DONE)
        {
            return fail(db, rc, errMsg);
        }
        return true;
    }

    // A key that isn't there is no error: the result is true and value keeps what the caller put
    // in it, which can serve as a default.
    bool getKvpValue(sqlite3* db, const char* table, const char* key, std::string* value, std::string* errMsg)
    {
        Stmt stmt(nullptr);
        if (!prepareKvp(db, table, "SELECT key_value FROM ", " WHERE key_name = ?1;", stmt, errMsg))
        {
            return false;
        }
        sqlite3_bind_text(stmt.get(), 1, (key != nullptr) ? key : "", -1, SQLITE_TRANSIENT);
        int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_ROW)
        {
            // The text belongs to the statement, so it is copied into value before stmt goes out
            // of scope.
            const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
            *value = (text != nullptr) ? reinterpret_cast<const char*>(text) : "";
            return true;
        }
        if (rc != SQLITE_DONE)
        {
            return fail(db, rc, errMsg);
        }
        return true;
    }
}
