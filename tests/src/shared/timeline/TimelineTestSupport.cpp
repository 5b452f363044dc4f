/*
 * Implements the helpers the recording store tests share: running shell tools, reading and writing
 * whole files, making signing identities, opening and querying the database, and the recording
 * notifier and quota. Asking for an identity first installs the certificate-store hooks and then,
 * on the first call, has openssl make all the identities and puts them in the store. Database
 * helpers come in two kinds: countRows asks over the test's own connection, while sqliteCli reads
 * the file from a separate process. The notifier and the quota guard their records with a mutex
 * and hand out copies.
 */
#include "TimelineTestSupport.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sqlite3.h>

#include "Crypto.h"
#include "NetTestSupport.h"
#include "TestCertificateStore.h"
#include "TimelineSchema.h"

namespace TimelineTest
{
    int run(const std::string& cmd, std::string* out)
    {
        int status = -1;
        // The parentheses make the redirection cover a whole chain such as "cd x && openssl ...",
        // not just its last command. Error output is thrown away, so out holds standard output
        // alone.
        std::string text = commandOutputStatus("( " + cmd + " ) 2>/dev/null", &status);
        if (out != nullptr)
            *out = text;
        return status;
    }

    // Within single quotes the shell takes everything literally except the quote itself. That one
    // is written by closing the string, adding an escaped quote and opening it again: it's becomes
    // 'it'\''s'.
    std::string shellQuote(const std::string& s)
    {
        std::string q = "'";
        for (char c : s)
        {
            if (c == '\'')
                q += "'\\''";
            else
                q += c;
        }
        return q + "'";
    }

    void writeFile(const std::string& fn, const std::string& content)
    {
        std::ofstream f(fn, std::ios::binary | std::ios::trunc);
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
    }

    // A file that cannot be opened gives an empty string, the same as an empty file; callers that
    // must tell them apart need fileExists.
    std::string readFile(const std::string& fn)
    {
        std::ifstream f(fn, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    bool fileExists(const std::string& fn)
    {
        struct stat st;
        // lstat does not follow symbolic links, so a link counts as existing even when its target
        // is gone, and so does a directory.
        return lstat(fn.c_str(), &st) == 0;
    }

    std::string scriptPath(const char* name)
    {
        return std::string(SV_TEST_SOURCE_DIR) + "/" + name;
    }

    namespace
    {
        using TestCertificateStore::storeCertificates;
        using TestCertificateStore::storeKeys;

        // Keeps the directory together with the identities, because their certFile and keyFile
        // paths point into it.
        struct Identities
        {
            TempDir dir;
            Identity ec;
            Identity rsa;
            Identity other;

            Identities()
            {
                const std::string d = shellQuote(dir.path());
                // With -nodes the keys are written unencrypted, so openssl does not stop to ask
                // for a passphrase. Five days of validity are plenty for certificates made anew by
                // each process.
                const std::string cmds[] = {
                    "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                    "-subj /CN=timeline-ec -days 5 -keyout ec.key -out ec.pem",
                    "cd " + d + " && openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=timeline-rsa -days 5 "
                    "-keyout rsa.key -out rsa.pem",
                    "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                    "-subj /CN=someone-else -days 5 -keyout other.key -out other.pem",
                };
                for (const std::string& c : cmds)
                {
                    // Throwing out of the constructor leaves the static in identities()
                    // uninitialized, so the next request for an identity tries again.
                    if (run(c) != 0)
                        throw std::runtime_error("openssl req failed: " + c);
                }
                load(ec, "ec");
                load(rsa, "rsa");
                load(other, "other");
            }

            void load(Identity& id, const char* name)
            {
                id.name = name;
                id.certFile = dir.file(std::string(name) + ".pem");
                id.keyFile = dir.file(std::string(name) + ".key");
                id.certPem = readFile(id.certFile);
                id.keyPem = readFile(id.keyFile);
                storeCertificates()[name] = id.certPem;
                storeKeys()[name] = id.keyPem;
            }
        };

        Identities& identities()
        {
            initializeCrypto();
            // A function-local static is built on first use and exactly once, even with several
            // threads asking, so the costly key generation is not repeated.
            static Identities ids;
            return ids;
        }
    }

    const Identity& ecIdentity() { return identities().ec; }
    const Identity& rsaIdentity() { return identities().rsa; }
    const Identity& otherIdentity() { return identities().other; }

    void initializeCrypto()
    {
        static bool done = false;
        if (!done)
        {
            Crypto::initialize(TestCertificateStore::loadStoreCertificate, TestCertificateStore::loadStoreKey);
            done = true;
        }
    }

    sqlite3* openDatabase(const std::string& fn)
    {
        sqlite3* db = nullptr;
        // Full mutex mode lets the test thread and the queue's thread use the same connection.
        if (sqlite3_open_v2(fn.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK)
        {
            // SQLite usually hands back a handle even when opening fails, and it has to be closed
            // all the same; closing null does nothing.
            sqlite3_close(db);
            throw std::runtime_error("cannot open database " + fn);
        }
        char* err = nullptr;
        sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value TEXT);",
                     nullptr, nullptr, &err);
        sqlite3_free(err);
        std::string failure;
        if (!TimelineSchema::setupTimelineEventsTable(db, failure))
        {
            sqlite3_close(db);
            throw std::runtime_error(failure);
        }
        return db;
    }

    void closeDatabase(sqlite3* db)
    {
        // A null handle is accepted. An open statement makes sqlite3_close refuse, and that is
        // reported as an exception.
        if (db != nullptr && sqlite3_close(db) != SQLITE_OK)
            throw std::runtime_error("database still has statements open");
    }

    // Being another process, the tool sees only what has been committed to the file. Several
    // columns come back joined by '|', its default separator. The exit code is not passed on, so a
    // failed query looks like an empty result.
    std::string sqliteCli(const std::string& dbFile, const std::string& sql)
    {
        std::string out;
        run("sqlite3 " + shellQuote(dbFile) + " " + shellQuote(sql), &out);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }

    // The clause is pasted in as it stands and must bring its own WHERE. If the query fails the
    // result is -1, which cannot be mistaken for a table without matching rows.
    int64_t countRows(sqlite3* db, const std::string& whereClause)
    {
        std::string sql = "SELECT COUNT(*) FROM timeline_events " + whereClause + ";";
        sqlite3_stmt* s = nullptr;
        int64_t n = -1;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            n = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        return n;
    }

    void RecordingNotifier::add(const char* kind, const char* g, const char* j, const char* x)
    {
        std::lock_guard<std::mutex> l(_lock);
        // The strings are copied, since the caller's pointers need not outlive the call. Null
        // becomes an empty string, and of the third argument only whether it was null is kept.
        _calls.push_back({kind, g != nullptr ? g : "", j != nullptr ? j : "", x == nullptr});
    }

    std::vector<RecordingNotifier::Call> RecordingNotifier::calls()
    {
        std::lock_guard<std::mutex> l(_lock);
        return _calls;
    }

    std::vector<RecordingNotifier::Call> RecordingNotifier::callsOf(const std::string& kind)
    {
        std::vector<Call> v;
        // Filters the copy that calls() returns. Taking _lock here as well would deadlock, as the
        // mutex is not recursive.
        for (const Call& c : calls())
        {
            if (c.kind == kind)
                v.push_back(c);
        }
        return v;
    }

    size_t CountingQuota::allocateQuotaBytes(size_t count)
    {
        std::lock_guard<std::mutex> l(_lock);
        _requests.push_back(count);
        // The percentage is applied first, rounding down, and then the rest of the budget. With a
        // budget of 1000 and 50 percent, a request for 1200 gets 600, and a second one gets 400
        // because no more is left. Outstanding never passes the budget here, so the subtraction
        // cannot wrap.
        size_t grant = count * _percent / 100;
        if (grant > _budget - _outstanding)
            grant = _budget - _outstanding;
        _outstanding += grant;
        return grant;
    }

    void CountingQuota::releaseQuotaBytes(size_t count)
    {
        std::lock_guard<std::mutex> l(_lock);
        // Callers must give back no more than they were granted; the count is unsigned and would
        // wrap below zero.
        _outstanding -= count;
    }

    size_t CountingQuota::outstanding()
    {
        std::lock_guard<std::mutex> l(_lock);
        return _outstanding;
    }

    std::vector<size_t> CountingQuota::requests()
    {
        std::lock_guard<std::mutex> l(_lock);
        // These are the amounts asked for, in order, not the amounts granted.
        return _requests;
    }
}
