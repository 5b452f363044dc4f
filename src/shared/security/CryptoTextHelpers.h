/*
 * Turns bytes into hex text and back, rewrites line endings and reads text files into strings.
 * Decoding checks the whole hex string before it writes a byte, so malformed input leaves the
 * output untouched. The functions keep no state; a failed decode or read shows as zero or an empty
 * string.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// Temporary text helpers of this folder, replaced by the shared Utils ones once those are in.
namespace
{
    // The separator goes before each byte but the first, so 0A FF with ':' gives "0A:FF"; a sep of
    // 0 means none.
    inline std::string bytesToHexStringWithSep(const uint8_t* bytes, size_t sz, char sep)
    {
        static const char digits[] = "0123456789ABCDEF";
        std::string out;
        out.reserve(sz * 3);
        for (size_t i = 0; i < sz; i++)
        {
            if (sep != 0 && i > 0)
                out += sep;
            out += digits[bytes[i] >> 4];
            out += digits[bytes[i] & 0x0F];
        }
        return out;
    }

    inline std::string bytesToHexString(const uint8_t* bytes, size_t sz)
    {
        return bytesToHexStringWithSep(bytes, sz, 0);
    }

    inline int hexNibble(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    inline bool isValidHexString(const char* str, size_t len)
    {
        // strnlen catches text that ends before len, so the loop stays within the string.
        if (str == nullptr || len == 0 || (len % 2) != 0 || strnlen(str, len) < len)
            return false;
        for (size_t i = 0; i < len; i++)
        {
            if (hexNibble(str[i]) < 0)
                return false;
        }
        return true;
    }

    // output needs room for strlen(str) / 2 bytes.
    inline size_t hexStringToBytes(const char* str, uint8_t* output)
    {
        if (str == nullptr)
            return 0;
        size_t len = strlen(str);
        if (!isValidHexString(str, len))
            return 0;
        for (size_t i = 0; i < len; i += 2)
            output[i / 2] = static_cast<uint8_t>((hexNibble(str[i]) << 4) | hexNibble(str[i + 1]));
        return len / 2;
    }

    inline std::string replaceString(std::string subject, const std::string& search, const std::string& replace)
    {
        size_t pos = 0;
        while ((pos = subject.find(search, pos)) != std::string::npos)
        {
            subject.replace(pos, search.size(), replace);
            // Stepping over the inserted text keeps a replacement that contains search from
            // matching again; search must not be empty.
            pos += replace.size();
        }
        return subject;
    }

    inline void convertDosToUnix(std::string& str)
    {
        str = replaceString(str, "\r\n", "\n");
    }

    inline std::string readTextFile(const char* fn)
    {
        FILE* fp = fopen(fn, "rb");
        if (fp == nullptr)
            return std::string();
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
            out.append(buf, n);
        bool failed = ferror(fp) != 0;
        fclose(fp);
        if (failed)
            return std::string();
        // Going through c_str() cuts the text at its first zero byte.
        return std::string(out.c_str());
    }
}
