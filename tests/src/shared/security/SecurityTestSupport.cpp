#include "SecurityTestSupport.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

#include "Crypto.h"

namespace SecurityTest
{
    TempDir::TempDir()
    {
        char tmpl[] = "/tmp/sv_security_XXXXXX";
        char* p = mkdtemp(tmpl);
        if (p == nullptr)
            throw std::runtime_error("mkdtemp failed");
        _path = p;
    }

    TempDir::~TempDir()
    {
        run("rm -rf '" + _path + "'");
    }

    int run(const std::string& cmd, std::string* out)
    {
        FILE* fp = popen(("( " + cmd + " ) 2>/dev/null").c_str(), "r");
        if (fp == nullptr)
            return -1;
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
            text.append(buf, n);
        int status = pclose(fp);
        if (out != nullptr)
            *out = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void writeFile(const std::string& fn, const std::string& content)
    {
        writeFile(fn, reinterpret_cast<const uint8_t*>(content.data()), content.size());
    }

    void writeFile(const std::string& fn, const uint8_t* data, size_t size)
    {
        std::ofstream f(fn, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    std::string readFile(const std::string& fn)
    {
        std::ifstream f(fn, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    std::vector<uint8_t> readBinaryFile(const std::string& fn)
    {
        std::string s = readFile(fn);
        return std::vector<uint8_t>(s.begin(), s.end());
    }

    std::string toHex(const uint8_t* data, size_t size)
    {
        static const char digits[] = "0123456789ABCDEF";
        std::string s;
        for (size_t i = 0; i < size; i++)
        {
            s += digits[data[i] >> 4];
            s += digits[data[i] & 0x0F];
        }
        return s;
    }

    std::vector<uint8_t> fromHex(const std::string& hex)
    {
        std::vector<uint8_t> v;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            v.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        return v;
    }

    std::map<std::string, std::string>& storeCertificates()
    {
        static std::map<std::string, std::string> m;
        return m;
    }

    std::map<std::string, std::string>& storeKeys()
    {
        static std::map<std::string, std::string> m;
        return m;
    }

    namespace
    {
        bool lookup(std::map<std::string, std::string>& m, const char* id, std::string& pem)
        {
            auto it = m.find(id);
            if (it == m.end())
                return false;
            pem = it->second;
            return true;
        }
    }

    bool loadStoreCertificate(const char* elementId, std::string& pem)
    {
        return lookup(storeCertificates(), elementId, pem);
    }

    bool loadStoreKey(const char* elementId, std::string& pem)
    {
        return lookup(storeKeys(), elementId, pem);
    }

    CapturingLogger::CapturingLogger() : _previous(g_logger)
    {
        g_logger = this;
    }

    CapturingLogger::~CapturingLogger()
    {
        g_logger = _previous;
    }

#define SV_CAPTURE(letter)                                          \
    void CapturingLogger::letter(const char* tag, const char* format, ...) \
    {                                                               \
        va_list args;                                               \
        va_start(args, format);                                     \
        add(static_cast<char>(toupper(#letter[0])), tag, format, args);                      \
        va_end(args);                                               \
    }
    SV_CAPTURE(d)
    SV_CAPTURE(i)
    SV_CAPTURE(w)
    SV_CAPTURE(e)
    SV_CAPTURE(f)
#undef SV_CAPTURE

    void CapturingLogger::add(char level, const char* tag, const char* format, va_list args)
    {
        char buf[8192];
        vsnprintf(buf, sizeof(buf), format, args);
        std::lock_guard<std::mutex> g(_lock);
        _lines.push_back(std::string(1, level) + "/" + tag + ": " + buf);
    }

    bool CapturingLogger::contains(const std::string& text)
    {
        std::lock_guard<std::mutex> g(_lock);
        for (const std::string& l : _lines)
        {
            if (l.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    size_t CapturingLogger::count(const std::string& text)
    {
        std::lock_guard<std::mutex> g(_lock);
        size_t n = 0;
        for (const std::string& l : _lines)
        {
            if (l.find(text) != std::string::npos)
                n++;
        }
        return n;
    }

    void initializeCrypto()
    {
        Crypto::initialize(loadStoreCertificate, loadStoreKey);
    }
}
