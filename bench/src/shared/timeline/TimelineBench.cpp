/*
 * The four benchmarks form two pairs, each setting one of the project's own operations beside a
 * plain counterpart. They share one fixture, built on first use, which supplies the key pair, the
 * samples, the JSON text and a database filled with 100000 finished events. Each benchmark fetches
 * the fixture before its timing loop, so building it is not measured. The write pair reports bytes
 * per second of sample data, and the query pair reports the time to fetch rows over the same
 * connection.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "Crypto.h"
#include "CryptoSignatures.h"
#include "EventSigner.h"
#include "RiffUtils.h"
#include "Timeline.h"
#include "TimelineSchema.h"

// The store's own work beside the bare libraries doing the same: a signed 30-second recording
// against writing its bytes with fwrite plus one signature over them, and the default timeline
// query against a bare prepared SELECT of the same rows.
namespace
{
    // Owns a temporary directory with everything the benchmarks read or write in it. The
    // constructor fills the members in dependency order: directory, key pair, samples and JSON,
    // then the database.
    struct Fixture
    {
        std::string dir;
        std::string certPem;
        std::string keyPem;
        std::vector<int16_t> samples;
        std::string json;
        sqlite3* db = nullptr;

        Fixture()
        {
            // mkdtemp replaces the X characters in place, so the template has to be a writable
            // array and not a pointer to a literal.
            char tmpl[] = "/tmp/sv_timeline_bench_XXXXXX";
            dir = mkdtemp(tmpl);
            Crypto::initialize([](const char*, std::string&) { return false; },
                               [](const char*, std::string&) { return false; });
            // The command changes into the directory first, so the relative names key.pem and
            // cert.pem land there. With -nodes the key is stored unencrypted and openssl asks for
            // no passphrase.
            std::string cmd = "cd " + dir + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                              "-subj /CN=bench -days 2 -keyout key.pem -out cert.pem 2>/dev/null";
            // Without a key pair the signing benchmarks would have nothing to sign with, so the
            // run ends here.
            if (system(cmd.c_str()) != 0)
                abort();
            certPem = slurp(dir + "/cert.pem");
            keyPem = slurp(dir + "/key.pem");

            // 30 s at the engine's 16000 Hz, one channel.
            samples.resize(30 * 16000);
            // Gives a fixed, repeatable pattern between -15000 and 14999. Index 0 gives -15000,
            // index 1 gives -7081, and index 4 gives 31676 % 30000 - 15000 = -13324.
            for (size_t i = 0; i < samples.size(); i++)
                samples[i] = static_cast<int16_t>((i * 7919) % 30000 - 15000);
            json = "{\"sonvekEvent\":{\"audio\":{\"ms\":30000.0,\"samples\":480000},\"id\":\"{bench}\",\"started\":1,"
                   "\"type\":1}}";

            sqlite3_open_v2((dir + "/primary.sqlite").c_str(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
            std::string failure;
            TimelineSchema::setupTimelineEventsTable(db, failure);
            // A single transaction spans all the inserts, so SQLite commits once and not 100000
            // times.
            sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
            sqlite3_stmt* s = nullptr;
            sqlite3_prepare_v2(db,
                               "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, ts_ended, "
                               "in_progress, metadata) VALUES (?, 'bench-group', 1, 1, ?, ?, 0, ?);",
                               -1, &s, nullptr);
            // Start times step by 10 from 1000000, and each event ends 5 after it starts. Row 3
            // runs from 1000030 to 1000035, and the last row starts at 1999990.
            for (int i = 0; i < 100000; i++)
            {
                std::string id = "{event-" + std::to_string(i) + "}";
                std::string doc = "{\"sonvekEvent\":{\"audio\":{\"ms\":1500.0,\"samples\":24000},\"ended\":" +
                                  std::to_string(1000000 + i * 10 + 5) + ",\"groupId\":\"bench-group\",\"id\":\"" + id +
                                  "\",\"started\":" + std::to_string(1000000 + i * 10) + ",\"type\":1}}";
                // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the binding does
                // not depend on how long the loop's strings live.
                sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(s, 2, 1000000 + i * 10);
                sqlite3_bind_int64(s, 3, 1000000 + i * 10 + 5);
                sqlite3_bind_text(s, 4, doc.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_step(s);
                // The statement must be reset before new values can be bound in the next round.
                sqlite3_reset(s);
            }
            sqlite3_finalize(s);
            sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        }

        // Runs at program exit, because the fixture is a static object. The database is closed
        // before its directory is removed.
        ~Fixture()
        {
            sqlite3_close(db);
            std::string cmd = "rm -rf " + dir;
            if (system(cmd.c_str()) != 0)
                fprintf(stderr, "cannot remove %s\n", dir.c_str());
        }

        // Returns the whole file as one string, or an empty string when the file cannot be opened.
        static std::string slurp(const std::string& fn)
        {
            std::ifstream f(fn);
            std::stringstream ss;
            ss << f.rdbuf();
            return ss.str();
        }
    };

    Fixture& fixture()
    {
        // The first call constructs the fixture and later calls return the same object, so the
        // cost of filling the database is paid once per process.
        static Fixture f;
        return f;
    }

    void BM_SignedWaveWrite(benchmark::State& state)
    {
        Fixture& f = fixture();
        const std::string fn = f.dir + "/event.wav";
        for (auto _ : state)
        {
            // A new signer is made and initialised in every iteration, so loading the certificate
            // and key is part of the measured time, as it is in the plain counterpart, which
            // passes both to its signing call.
            EventSigner signer;
            signer.init(f.certPem.c_str(), f.keyPem.c_str());
            bool ok = RiffUtils::writePcm16BitWaveFile(fn.c_str(), 1, 16000, f.samples.data(), f.samples.size(),
                                                       f.json.c_str(), &signer);
            benchmark::DoNotOptimize(ok);
        }
        // Counts sample data alone: 480000 samples of 2 bytes are 960000 bytes per iteration. The
        // JSON and the signature are left out in both write benchmarks, so their rates compare.
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.samples.size() * 2));
    }
    BENCHMARK(BM_SignedWaveWrite)->Unit(benchmark::kMillisecond);

    void BM_PlainFwriteAndOneSignature(benchmark::State& state)
    {
        Fixture& f = fixture();
        const std::string fn = f.dir + "/plain.bin";
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(f.samples.data());
        const size_t size = f.samples.size() * 2;
        for (auto _ : state)
        {
            FILE* fp = fopen(fn.c_str(), "wb");
            // The extra byte is the string's terminating null.
            fwrite(f.json.data(), 1, f.json.size() + 1, fp);
            fwrite(bytes, 1, size, fp);
            uint8_t* sig = nullptr;
            size_t sigLen = 0;
            std::string err;
            // One signature over all the sample bytes. The call hands back an array that this loop
            // has to free with delete[] once it is written.
            Crypto::signUsingCertificateFromBuffers(bytes, size, f.certPem.c_str(), f.keyPem.c_str(), &sig, &sigLen, err);
            fwrite(sig, 1, sigLen, fp);
            fclose(fp);
            delete[] sig;
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    }
    BENCHMARK(BM_PlainFwriteAndOneSignature)->Unit(benchmark::kMillisecond);

    void BM_DefaultTimelineQuery(benchmark::State& state)
    {
        Fixture& f = fixture();
        Timeline* tl = new Timeline("bench-group", "bench");
        // The timeline is held through its reference count. The reference taken here is given back
        // after the loop, and delete is not called directly.
        tl->__add_a_reference();
        tl->setDatabase(f.db);
        for (auto _ : state)
        {
            std::string result = tl->query(nullptr);
            benchmark::DoNotOptimize(result.data());
        }
        tl->__release_a_reference();
    }
    BENCHMARK(BM_DefaultTimelineQuery)->Unit(benchmark::kMicrosecond);

    // The same rows through a bare prepared statement that only reads their texts.
    void BM_BareSelectOfTheSameRows(benchmark::State& state)
    {
        Fixture& f = fixture();
        for (auto _ : state)
        {
            sqlite3_stmt* s = nullptr;
            // Preparing and finalizing stay inside the loop, so compiling the SQL counts towards
            // the time of each query.
            sqlite3_prepare_v2(f.db,
                               "SELECT metadata FROM timeline_events WHERE group_id = ? AND NOT in_progress ORDER BY "
                               "ts_started DESC LIMIT ?;",
                               -1, &s, nullptr);
            sqlite3_bind_text(s, 1, "bench-group", -1, SQLITE_STATIC);
            // With a limit of 50 and descending start times, the result is rows 99999 down to
            // 99950, that is start times 1999990 to 1999500.
            sqlite3_bind_int(s, 2, 50);
            size_t total = 0;
            // Adding up the text lengths gives the loop a result that depends on every row
            // returned.
            while (sqlite3_step(s) == SQLITE_ROW)
                total += static_cast<size_t>(sqlite3_column_bytes(s, 0));
            sqlite3_finalize(s);
            benchmark::DoNotOptimize(total);
        }
    }
    BENCHMARK(BM_BareSelectOfTheSameRows)->Unit(benchmark::kMicrosecond);
}
