#pragma once

#include <sqlite3.h>

#include <memory>

// Owning holders for SQLite handles, and a transaction that rolls back unless committed.
namespace Sqlite
{
    struct StmtDeleter
    {
        void operator()(sqlite3_stmt* s) const
        {
            sqlite3_finalize(s);
        }
    };
    using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

    struct DbDeleter
    {
        void operator()(sqlite3* db) const
        {
            sqlite3_close_v2(db);
        }
    };
    using Db = std::unique_ptr<sqlite3, DbDeleter>;

    // Prepares one statement; null (with SQLite's result in *rc when given) on failure.
    inline Stmt prepare(sqlite3* db, const char* sql, int* rc = nullptr)
    {
        sqlite3_stmt* s = nullptr;
        int r = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        if (rc != nullptr)
        {
            *rc = r;
        }
        return Stmt(r == SQLITE_OK ? s : (sqlite3_finalize(s), nullptr));
    }

    // BEGIN on construction (ok() says whether it took); ROLLBACK on destruction unless commit()
    // succeeded, so an early return cannot leave a transaction open.
    class Transaction
    {
    public:
        explicit Transaction(sqlite3* db, const char* begin = "BEGIN") : _db(db)
        {
            _open = (sqlite3_exec(_db, begin, nullptr, nullptr, nullptr) == SQLITE_OK);
        }
        ~Transaction()
        {
            if (_open)
            {
                sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
            }
        }
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;

        bool ok() const
        {
            return _open;
        }

        // True when the changes are stored; on failure the destructor rolls back.
        bool commit()
        {
            if (_open && sqlite3_exec(_db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
            {
                _open = false;
                return true;
            }
            return false;
        }

    private:
        sqlite3* _db;
        bool _open = false;
    };
}
