#pragma once

// Password-derived keys cost 15000 PBKDF2 rounds each, which would hold a fuzz target to a few
// hundred executions a second. A target that includes this header (once) takes the library's calls
// to PKCS5_PBKDF2_HMAC_SHA1 first: each distinct request is derived once by OpenSSL and then answered
// from memory, so the code under test runs unchanged and only the repeated rounds are saved.

#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace MemoizedPbkdf2
{
    typedef int (*Pbkdf2_t)(const char*, int, const unsigned char*, int, int, int, unsigned char*);
    typedef std::tuple<std::string, std::string, int, int> Request_t;

    inline std::map<Request_t, std::vector<unsigned char>>& cache()
    {
        static std::map<Request_t, std::vector<unsigned char>> c;
        return c;
    }

    inline std::mutex& lock()
    {
        static std::mutex m;
        return m;
    }
}

extern "C" int PKCS5_PBKDF2_HMAC_SHA1(const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
                                      int keylen, unsigned char* out)
{
    using namespace MemoizedPbkdf2;
    static Pbkdf2_t real = reinterpret_cast<Pbkdf2_t>(dlsym(RTLD_NEXT, "PKCS5_PBKDF2_HMAC_SHA1"));
    if (real == nullptr)
        abort();
    if (passlen < 0 || saltlen < 0 || keylen < 0 || pass == nullptr || salt == nullptr)
        return real(pass, passlen, salt, saltlen, iter, keylen, out);

    Request_t req(std::string(pass, static_cast<size_t>(passlen)),
                  std::string(reinterpret_cast<const char*>(salt), static_cast<size_t>(saltlen)), iter, keylen);
    std::lock_guard<std::mutex> g(lock());
    auto it = cache().find(req);
    if (it == cache().end())
    {
        std::vector<unsigned char> key(static_cast<size_t>(keylen));
        if (real(pass, passlen, salt, saltlen, iter, keylen, key.data()) != 1)
            return 0;
        it = cache().emplace(req, key).first;
    }
    if (keylen > 0)
        memcpy(out, it->second.data(), static_cast<size_t>(keylen));
    return 1;
}
