#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ILogger.h"

// Helpers shared by the security tests: a temporary directory, the openssl command line tool as an
// independent party, and certificate-store loaders whose elements a test can set.
namespace SecurityTest
{
    class TempDir
    {
    public:
        TempDir();
        ~TempDir();
        const std::string& path() const { return _path; }
        std::string file(const std::string& name) const { return _path + "/" + name; }

    private:
        std::string _path;
    };

    // Runs a shell command; returns its exit code and, when out is given, its standard output.
    int run(const std::string& cmd, std::string* out = nullptr);

    void writeFile(const std::string& fn, const std::string& content);
    void writeFile(const std::string& fn, const uint8_t* data, size_t size);
    std::string readFile(const std::string& fn);
    std::vector<uint8_t> readBinaryFile(const std::string& fn);

    std::string toHex(const uint8_t* data, size_t size);
    std::vector<uint8_t> fromHex(const std::string& hex);

    // Elements served through the certificate-store loader hooks, by id.
    std::map<std::string, std::string>& storeCertificates();
    std::map<std::string, std::string>& storeKeys();
    bool loadStoreCertificate(const char* elementId, std::string& pem);
    bool loadStoreKey(const char* elementId, std::string& pem);

    // Keeps every line logged while it is installed as g_logger.
    class CapturingLogger : public ILogger
    {
    public:
        CapturingLogger();
        ~CapturingLogger() override;

        void d(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
        void i(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
        void w(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
        void e(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
        void f(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));

        bool contains(const std::string& text);
        size_t count(const std::string& text);

    private:
        void add(char level, const char* tag, const char* format, va_list args);

        ILogger*                    _previous;
        std::mutex                  _lock;      // guards _lines
        std::vector<std::string>    _lines;
    };

    // Crypto::initialize with the loaders above, once.
    void initializeCrypto();
}
