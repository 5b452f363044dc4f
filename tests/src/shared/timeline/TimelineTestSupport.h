#pragma once

#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CapturingLogger.h"
#include "IGroupTimelineEventNotifier.h"
#include "ILogger.h"
#include "IQuotaManager.h"
#include "TempDir.h"

struct sqlite3;

// Helpers shared by the recording store tests: temporary directories, the openssl, python3,
// sqlite3 and sox tools as independent parties, certificates made by `openssl req`, a primary
// database file with the engine's schema and a notifier that records what it is told.
namespace TimelineTest
{
    using ::TempDir;

    // Runs a shell command; returns its exit code and, when out is given, its standard output.
    int run(const std::string& cmd, std::string* out = nullptr);
    std::string shellQuote(const std::string& s);

    void writeFile(const std::string& fn, const std::string& content);
    std::string readFile(const std::string& fn);
    bool fileExists(const std::string& fn);

    // Test scripts next to the tests.
    std::string scriptPath(const char* name);

    struct Identity
    {
        std::string name;
        std::string certFile;
        std::string keyFile;
        std::string certPem;
        std::string keyPem;
    };

    // An EC P-256 and an RSA signer, made once per process with `openssl req`, and the
    // certificate-store loader hooks serving them as "@certstore://ec" and "@certstore://rsa".
    const Identity& ecIdentity();
    const Identity& rsaIdentity();
    // One more EC identity, for files signed by someone else.
    const Identity& otherIdentity();

    // A database file with the tables the engine makes (serialized connection).
    sqlite3* openDatabase(const std::string& fn);
    void closeDatabase(sqlite3* db);
    // One column of one row as text, read by the sqlite3 command line tool.
    std::string sqliteCli(const std::string& dbFile, const std::string& sql);
    int64_t countRows(sqlite3* db, const std::string& whereClause = "");

    class RecordingNotifier : public IGroupTimelineEventNotifier
    {
    public:
        struct Call
        {
            std::string kind;       // "started", "updated", "ended", "groomed"
            std::string groupId;
            std::string json;
            bool extraWasNull;
        };

        void onGroupTimelineEventStarted(const char* g, const char* j, const char* x) override { add("started", g, j, x); }
        void onGroupTimelineEventUpdated(const char* g, const char* j, const char* x) override { add("updated", g, j, x); }
        void onGroupTimelineEventEnded(const char* g, const char* j, const char* x) override { add("ended", g, j, x); }
        void onGroupTimelineGroomed(const char* g, const char* j, const char* x) override { add("groomed", g, j, x); }

        std::vector<Call> calls();
        std::vector<Call> callsOf(const std::string& kind);

    private:
        void add(const char* kind, const char* g, const char* j, const char* x);

        std::mutex          _lock;      // guards _calls
        std::vector<Call>   _calls;
    };

    // Grants what it is asked for up to a budget and counts what is outstanding.
    class CountingQuota : public IQuotaManager
    {
    public:
        explicit CountingQuota(size_t budget, unsigned grantPercent = 100) : _budget(budget), _percent(grantPercent) {}
        size_t allocateQuotaBytes(size_t count) override;
        void releaseQuotaBytes(size_t count) override;
        size_t outstanding();
        std::vector<size_t> requests();

    private:
        std::mutex          _lock;      // guards everything below
        size_t              _budget;
        unsigned            _percent;
        size_t              _outstanding = 0;
        std::vector<size_t> _requests;
    };

    // Keeps every formatted line while it is the process logger.
    // Crypto::initialize with the store hooks, once.
    void initializeCrypto();
}
