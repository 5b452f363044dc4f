/*
 * Converts between text and values: splitting, trimming and searching strings, hex and bit
 * strings, a checksum, 16-byte identifiers, random bytes and UTC times. Parsers report bad input
 * by their return value (false, 0 or -1). Identifiers share one path: guidFromString decodes the
 * text group by group through hexToBytesConstrained, stringFromGuid writes the braced lower-case
 * form, and the node id functions and both UUID makers build on this pair. The only mutable state
 * that outlives a call is the per-thread buffer of byteBitsString.
 */
#include "UtilsText.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <sys/random.h>
#include <unistd.h>

namespace Utils
{
    namespace
    {
        const char HEX_UPPER[] = "0123456789ABCDEF";
        const char HEX_LOWER[] = "0123456789abcdef";

        // The cast matters: isspace is undefined for negative values, which a signed char gives
        // for bytes from 0x80 up.
        bool isBlank(char c)
        {
            return isspace(static_cast<unsigned char>(c)) != 0;
        }

        // Loops because read may deliver fewer bytes than asked. End of file before sz bytes
        // counts as failure, and buf may then be partly overwritten.
        bool readFully(int fd, uint8_t* buf, size_t sz)
        {
            while (sz > 0)
            {
                ssize_t n = read(fd, buf, sz);
                if (n < 0 && errno == EINTR)
                {
                    continue;
                }
                if (n <= 0)
                {
                    return false;
                }
                buf += n;
                sz -= static_cast<size_t>(n);
            }
            return true;
        }
    }

    // Gives -1 for a character that is no hex digit, the terminating zero included, so callers
    // test for a negative result. 'c' gives 99 - 97 + 10 = 12.
    int hexDigitValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Runs of separators produce no empty tokens: "a,,b" split at "," gives "a" and "b", or "b"
    // and "a" with reverse. With null or empty seps a non-empty text comes back as one token.
    std::vector<std::string> tokenize(const std::string& s, const char* seps, bool reverse)
    {
        std::vector<std::string> rc;
        const char* sepSet = (seps != nullptr) ? seps : "";
        size_t pos = 0;
        while (pos < s.size())
        {
            size_t begin = s.find_first_not_of(sepSet, pos);
            if (begin == std::string::npos)
            {
                break;
            }
            size_t end = s.find_first_of(sepSet, begin);
            if (end == std::string::npos)
            {
                end = s.size();
            }
            std::string token = s.substr(begin, end - begin);
            if (reverse)
            {
                // Inserting at the front shifts the tokens already there, so the cost grows with
                // the square of their number.
                rc.insert(rc.begin(), std::move(token));
            }
            else
            {
                rc.push_back(std::move(token));
            }
            // Stays on the separator; the next find_first_not_of skips it together with its
            // neighbours.
            pos = end;
        }
        return rc;
    }

    // Works in place and returns the same string, so calls can be nested as trim does. A null or
    // empty set t leaves s unchanged.
    std::string& rtrim(std::string& s, const char* t)
    {
        if (t != nullptr && t[0] != 0)
        {
            size_t last = s.find_last_not_of(t);
            // When nothing but characters of t is found, erasing from 0 empties the string. For
            // "ab  " and a blank, last is 1 and the erase starts at 2.
            s.erase(last == std::string::npos ? 0 : last + 1);
        }
        return s;
    }

    std::string& ltrim(std::string& s, const char* t)
    {
        if (t != nullptr && t[0] != 0)
        {
            size_t first = s.find_first_not_of(t);
            s.erase(0, first == std::string::npos ? s.size() : first);
        }
        return s;
    }

    std::string& trim(std::string& s, const char* t)
    {
        return ltrim(rtrim(s, t), t);
    }

    // Takes subject by value, so the caller's string changes only if the result is assigned back.
    // An empty search text is turned away first: it would match at each position.
    std::string replaceString(std::string subject, const std::string& search, const std::string& replace)
    {
        if (search.empty())
        {
            return subject;
        }
        size_t pos = 0;
        while ((pos = subject.find(search, pos)) != std::string::npos)
        {
            subject.replace(pos, search.size(), replace);
            // Continues behind the inserted text, so a replacement is not searched again;
            // replacing "a" by "aa" would otherwise never end.
            pos += replace.size();
        }
        return subject;
    }

    // Ignores case and returns a pointer into str1, valid only as long as str1 is. An empty str2
    // matches at the start; a null argument gives null.
    const char* stristr(const char* str1, const char* str2)
    {
        if (str1 == nullptr || str2 == nullptr)
        {
            return nullptr;
        }
        if (str2[0] == 0)
        {
            return str1;
        }
        for (const char* p = str1; *p != 0; p++)
        {
            const char* a = p;
            const char* b = str2;
            while (*a != 0 && *b != 0 &&
                   tolower(static_cast<unsigned char>(*a)) == tolower(static_cast<unsigned char>(*b)))
            {
                a++;
                b++;
            }
            if (*b == 0)
            {
                return p;
            }
            // The text ran out inside a partial match, so what remains is shorter than str2 and
            // later starts cannot match either.
            if (*a == 0)
            {
                break;
            }
        }
        return nullptr;
    }

    // Blanks around tags are dropped, blanks inside them stay: "a, ,b c " gives "a" and "b c".
    std::vector<std::string> splitTagList(const char* tagList)
    {
        std::vector<std::string> rc;
        if (tagList == nullptr || tagList[0] == 0)
        {
            return rc;
        }
        for (std::string& tag : tokenize(tagList, ",", false))
        {
            trim(tag, " ");
            // tokenize drops only zero-length pieces; one made of blanks becomes empty here, after
            // the trim.
            if (!tag.empty())
            {
                rc.push_back(std::move(tag));
            }
        }
        return rc;
    }

    // Compares exactly, case included, pair by pair. If either list is empty the answer is false.
    bool isTagFromOneListInAnother(const std::vector<std::string>& l1, const std::vector<std::string>& l2)
    {
        for (const std::string& a : l1)
        {
            for (const std::string& b : l2)
            {
                if (a == b)
                {
                    return true;
                }
            }
        }
        return false;
    }

    // Copies as many whole characters as fit in sizeDest - 1 bytes, so a cut never leaves part of
    // a well-formed UTF-8 character. "aé" is 3 bytes; with sizeDest 3 the last character is
    // dropped and only "a" is copied. The spare byte is kept even when nullTerminate is false.
    char* utf8cpy(char* dst, const char* src, size_t sizeDest, bool nullTerminate)
    {
        if (sizeDest == 0 || dst == nullptr || src == nullptr)
        {
            return dst;
        }
        size_t n = strlen(src);
        // sizeDest is at least 1 here, so n - 1 cannot wrap. Each pass lowers n by one character
        // until it is below sizeDest, at the latest at 0.
        while (n >= sizeDest)
        {
            // Step back to the lead byte of the last character; malformed text made only of
            // continuation bytes runs out at 0.
            size_t i = n - 1;
            // UTF-8 continuation bytes have the bit pattern 10xxxxxx, which is what the mask 0xC0
            // tests.
            while (i > 0 && (static_cast<unsigned char>(src[i]) & 0xC0) == 0x80)
            {
                i--;
            }
            n = i;
        }
        memcpy(dst, src, n);
        if (nullTerminate)
        {
            dst[n] = 0;
        }
        return dst;
    }

    // Looks for nm without regard to case, then for '=' with optional blanks around it. *found
    // reports the name alone: it is true even when no value follows and 0 is returned. val
    // receives no terminating zero, so the caller must use the returned length. In `Digest
    // realm="abc"` the name "REALM" gives 3 and the bytes abc.
    size_t extractTaggedHeaderValue(const char* hdr, const char* nm, char* val, size_t maxValSize, bool* found)
    {
        if (found != nullptr)
        {
            *found = false;
        }
        if (hdr == nullptr || nm == nullptr)
        {
            return 0;
        }
        const char* p = stristr(hdr, nm);
        if (p == nullptr)
        {
            return 0;
        }
        if (found != nullptr)
        {
            *found = true;
        }
        p += strlen(nm);
        while (*p != 0 && isBlank(*p))
        {
            p++;
        }
        if (*p != '=')
        {
            return 0;
        }
        p++;
        while (*p != 0 && isBlank(*p))
        {
            p++;
        }
        if (*p == 0)
        {
            return 0;
        }

        const char* begin = p;
        const char* end = p;
        // A quoted value may hold blanks, commas and semicolons; it ends at the same kind of quote
        // that opened it, or at the end of the text.
        if (*p == '"' || *p == '\'')
        {
            char quote = *p;
            begin = p + 1;
            end = begin;
            while (*end != 0 && *end != quote)
            {
                end++;
            }
        }
        else
        {
            // Without quotes, a blank, comma or semicolon ends the value.
            while (*end != 0 && !isBlank(*end) && *end != ',' && *end != ';')
            {
                end++;
            }
        }

        size_t n = static_cast<size_t>(end - begin);
        // A value that is too long is cut to maxValSize, and the returned length does not show the
        // cut.
        if (n > maxValSize)
        {
            n = maxValSize;
        }
        if (n > 0 && val != nullptr)
        {
            memcpy(val, begin, n);
        }
        // With a null val the result is 0 even if a value is present, so such a call can only test
        // for the name through found.
        return (val != nullptr) ? n : 0;
    }

    void convertDosToUnix(std::string& str)
    {
        // Only the pair is replaced; a lone '\r' stays. Moving str out is fine because the result
        // is assigned straight back to it.
        str = replaceString(std::move(str), "\r\n", "\n");
    }

    // Lists the non-zero units from large to small: 3661 gives "1 hour, 1 minute, 1 second". A
    // year counts as 365 days, there are no months, and 0 gives an empty string.
    std::string secsToHumanString(uint64_t secs)
    {
        struct Unit
        {
            uint64_t seconds;
            const char* format;
        };
        static const Unit units[] = {
            {31536000, "%llu year%s"}, {604800, "%llu week%s"}, {86400, "%llu day%s"},
            {3600, "%llu hour%s"},     {60, "%llu minute%s"},   {1, "%llu second%s"},
        };

        std::string rc;
        for (const Unit& u : units)
        {
            uint64_t count = secs / u.seconds;
            // The remainder goes on to the next smaller unit, so the table must stay in descending
            // order and end with 1.
            secs %= u.seconds;
            if (count == 0)
            {
                continue;
            }
            char part[64];
            snprintf(part, sizeof(part), u.format, static_cast<unsigned long long>(count), (count == 1) ? "" : "s");
            if (!rc.empty())
            {
                rc += ", ";
            }
            rc += part;
        }
        return rc;
    }

    // strnlen refuses text that ends before len and reads no more than len bytes, so str needs no
    // terminating zero. An odd length is refused because two digits make one byte.
    bool isValidHexString(const char* str, size_t len)
    {
        if (str == nullptr || len == 0 || (len % 2) != 0 || strnlen(str, len) < len)
        {
            return false;
        }
        for (size_t i = 0; i < len; i++)
        {
            if (hexDigitValue(str[i]) < 0)
            {
                return false;
            }
        }
        return true;
    }

    // Checks the whole text before the first write, so output is untouched when 0 is returned.
    // output must have room for len / 2 bytes: "1aF0" becomes 0x1A, 0xF0.
    size_t hexToBytesConstrained(const char* str, size_t len, uint8_t* output)
    {
        if (output == nullptr || !isValidHexString(str, len))
        {
            return 0;
        }
        for (size_t i = 0; i < len; i += 2)
        {
            output[i / 2] = static_cast<uint8_t>((hexDigitValue(str[i]) << 4) | hexDigitValue(str[i + 1]));
        }
        return len / 2;
    }

    // Takes no output size: the caller must provide half the text's length in bytes.
    size_t hexStringToBytes(const char* str, uint8_t* output)
    {
        if (str == nullptr)
        {
            return 0;
        }
        return hexToBytesConstrained(str, strlen(str), output);
    }

    // A sep of 0 means no separator. The high half of each byte comes first: 0x0A, 0xFF with ':'
    // gives "0A:FF".
    std::string bytesToHexStringWithSep(const uint8_t* bytes, size_t sz, char sep)
    {
        std::string rc;
        if (bytes == nullptr || sz == 0)
        {
            return rc;
        }
        rc.reserve(sz * ((sep != 0) ? 3 : 2));
        for (size_t i = 0; i < sz; i++)
        {
            if (sep != 0 && i > 0)
            {
                rc += sep;
            }
            rc += HEX_UPPER[bytes[i] >> 4];
            rc += HEX_UPPER[bytes[i] & 0x0F];
        }
        return rc;
    }

    std::string bytesToHexString(const uint8_t* bytes, size_t sz)
    {
        return bytesToHexStringWithSep(bytes, sz, 0);
    }

    // Highest bit first: 5 gives "00000101". The next call on the same thread overwrites the
    // returned text, so copy it if it must last longer.
    const char* byteBitsString(uint8_t byte)
    {
        // One buffer per thread: a process-wide one would let threads overwrite each other's text.
        thread_local char buf[9];
        for (int i = 0; i < 8; i++)
        {
            buf[i] = (byte & (0x80 >> i)) ? '1' : '0';
        }
        buf[8] = 0;
        return buf;
    }

    std::string bufferBitsString(const uint8_t* buffer, size_t numBytes)
    {
        std::string rc;
        if (buffer == nullptr)
        {
            return rc;
        }
        for (size_t i = 0; i < numBytes; i++)
        {
            if (i > 0)
            {
                rc += ' ';
            }
            // Appending copies the text at once, before the next call reuses the buffer.
            rc += byteBitsString(buffer[i]);
        }
        return rc;
    }

    // Bitwise CRC with polynomial 0x1021, start value 0xFFFF, highest bit first and no final
    // inversion. A null pointer or zero length therefore returns 0xFFFF.
    uint16_t crc16(const uint8_t* p, size_t length)
    {
        uint16_t crc = 0xFFFF;
        if (p == nullptr)
        {
            return crc;
        }
        for (size_t i = 0; i < length; i++)
        {
            // The byte enters the upper half because the loop below tests and shifts out the top
            // bit.
            crc ^= static_cast<uint16_t>(p[i] << 8);
            for (int bit = 0; bit < 8; bit++)
            {
                crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
            }
        }
        return crc;
    }

    // Accepts 36 characters, or 38 with braces, in either case of hex digits. Bytes are stored in
    // the order of the text, with no swapping in the first groups. dst must hold 16 bytes and is
    // all zero after a failure.
    bool guidFromString(const char* str, uint8_t* dst)
    {
        if (dst == nullptr)
        {
            return false;
        }
        memset(dst, 0, 16);
        if (str == nullptr)
        {
            return false;
        }
        // The limit is one above the longest valid length, so longer text yields 39 and is refused
        // without being scanned to its end.
        size_t len = strnlen(str, 39);
        if (len != 36 && len != 38)
        {
            return false;
        }
        const char* body = str;
        if (str[0] == '{')
        {
            if (len != 38 || str[37] != '}')
            {
                return false;
            }
            body = str + 1;
        }
        else if (len != 36)
        {
            return false;
        }

        // Offsets and lengths of the hex groups, counted without the brace. The offsets step over
        // the dash positions 8, 13, 18 and 23; the 32 digits fill 16 bytes.
        static const struct
        {
            size_t pos;
            size_t chars;
        } groups[] = {{0, 8}, {9, 4}, {14, 4}, {19, 4}, {24, 12}};

        // Decoding goes to a scratch buffer so that a bad later group cannot leave half an
        // identifier in dst.
        uint8_t tmp[16];
        size_t out = 0;
        for (const auto& g : groups)
        {
            size_t got = hexToBytesConstrained(body + g.pos, g.chars, tmp + out);
            if (got != g.chars / 2)
            {
                return false;
            }
            out += got;
        }
        memcpy(dst, tmp, sizeof(tmp));
        return true;
    }

    // Reads 16 bytes and writes 38 characters, a form guidFromString reads back to the same bytes.
    bool stringFromGuid(const uint8_t* guid, std::string* str)
    {
        if (guid == nullptr || str == nullptr)
        {
            return false;
        }
        std::string rc;
        rc.reserve(38);
        rc += '{';
        for (size_t i = 0; i < 16; i++)
        {
            // These byte indexes start the second to fifth groups, after 8, 12, 16 and 20 digits.
            if (i == 4 || i == 6 || i == 8 || i == 10)
            {
                rc += '-';
            }
            rc += HEX_LOWER[guid[i] >> 4];
            rc += HEX_LOWER[guid[i] & 0x0F];
        }
        rc += '}';
        *str = std::move(rc);
        return true;
    }

    // The kernel file yields a new UUID at each read. Parsing it and formatting it again gives the
    // same braced form as the fallback, which is used when the file cannot be opened or its text
    // does not parse.
    std::string makeUuidString()
    {
        uint8_t bytes[16];
        bool ok = false;

        FILE* fp = fopen("/proc/sys/kernel/random/uuid", "rt");
        if (fp != nullptr)
        {
            char buf[65];
            size_t n = fread(buf, 1, 64, fp);
            fclose(fp);
            buf[n] = 0;
            // The line ending must go: with it the text would be 37 characters long, which
            // guidFromString refuses.
            while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r'))
            {
                buf[--n] = 0;
            }
            ok = guidFromString(buf, bytes);
        }

        if (!ok)
        {
            return makeRandomUuidString();
        }

        std::string rc;
        stringFromGuid(bytes, &rc);
        return rc;
    }

    std::string makeRandomUuidString()
    {
        uint8_t bytes[16];
        randomBytes(bytes, sizeof(bytes));
        // Marks the UUID as version 4 in the upper half of byte 6 and sets the standard variant
        // bits 10 at the top of byte 8: 0xFF becomes 0x4F and 0xBF. The other 122 bits stay
        // random.
        bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
        bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
        std::string rc;
        stringFromGuid(bytes, &rc);
        return rc;
    }

    bool nodeIdFromString(const char* str, _SonvekNodeId_t* nodeId)
    {
        return (nodeId != nullptr) && guidFromString(str, nodeId->id);
    }

    bool stringFromNodeId(const _SonvekNodeId_t* nodeId, std::string* str)
    {
        return (nodeId != nullptr) && stringFromGuid(nodeId->id, str);
    }

    // A missing id counts as null, the same as one whose bytes are all zero.
    bool isNullNodeId(const _SonvekNodeId_t* nodeId)
    {
        if (nodeId == nullptr)
        {
            return true;
        }
        for (uint8_t b : nodeId->id)
        {
            if (b != 0)
            {
                return false;
            }
        }
        return true;
    }

    // Orders ids byte by byte as unsigned values, like memcmp. Both pointers must be non-null.
    int compareNodeId(const _SonvekNodeId_t* a, const _SonvekNodeId_t* b)
    {
        return memcmp(a->id, b->id, sizeof(a->id));
    }

    // An id is a plain byte array in text order, so it is the same on hosts of either byte order
    // and needs no conversion.
    void nodeIdToNetwork(_SonvekNodeId_t*)
    {
    }

    void nodeIdToHost(_SonvekNodeId_t*)
    {
    }

    // Copies the full array, zero bytes included, so the result's length is the array size and not
    // that of the text inside.
    std::string stringFromSonvekAlias(const _SonvekAlias_t* pId)
    {
        if (pId == nullptr)
        {
            return std::string();
        }
        return std::string(reinterpret_cast<const char*>(pId->id), sizeof(pId->id));
    }

    // Keeps printable ASCII except blank, comma, slashes and semicolon. Replacement is per byte,
    // so the length stays the same: "a b/é" becomes "a_b___", as é is two bytes in UTF-8.
    // Different inputs can give the same result.
    std::string makeValidSonvekId(const char* str)
    {
        std::string rc;
        if (str == nullptr)
        {
            return rc;
        }
        rc = str;
        for (char& c : rc)
        {
            unsigned char u = static_cast<unsigned char>(c);
            if (u < 0x21 || u > 0x7E || c == ',' || c == '/' || c == ';' || c == '\\')
            {
                c = '_';
            }
        }
        return rc;
    }

    // Tries getrandom, then /dev/urandom, then std::random_device. done counts the bytes getrandom
    // delivered, so later sources fill only the rest.
    void randomBytes(uint8_t* buf, size_t sz)
    {
        if (buf == nullptr)
        {
            return;
        }
        size_t done = 0;
        while (done < sz)
        {
            // May return fewer bytes than requested or be interrupted by a signal, hence the loop.
            ssize_t n = getrandom(buf + done, sz - done, 0);
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n <= 0)
            {
                break;
            }
            done += static_cast<size_t>(n);
        }
        if (done == sz)
        {
            return;
        }

        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
        {
            bool ok = readFully(fd, buf + done, sz - done);
            close(fd);
            if (ok)
            {
                return;
            }
        }

        try
        {
            std::random_device rd;
            // Starts again at done because readFully does not tell how far it got.
            for (size_t i = done; i < sz; i++)
            {
                buf[i] = static_cast<uint8_t>(rd());
            }
        }
        catch (...)
        {
        }
    }

    // Reads the fields as UTC and sets *tp only on success. Text behind the first 19 characters is
    // ignored, so the ".000Z" that timepointStringIso8601 appends is accepted.
    bool timepointFromIso8601(const std::string& s, Timepoint_t* tp)
    {
        // Fixed layout "YYYY-MM-DDTHH:MM:SS": digit positions and separators.
        static const char layout[] = "dddd-dd-ddTdd:dd:dd";
        const size_t layoutLen = sizeof(layout) - 1;
        if (tp == nullptr || s.size() < layoutLen)
        {
            return false;
        }
        for (size_t i = 0; i < layoutLen; i++)
        {
            if (layout[i] == 'd' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != layout[i])
            {
                return false;
            }
        }
        // Needs no checks of its own, since the layout loop has verified the digits: "2024" builds
        // up as 2, 20, 202, 2024.
        auto num = [&s](size_t pos, size_t n) {
            int v = 0;
            for (size_t i = 0; i < n; i++)
            {
                v = v * 10 + (s[pos + i] - '0');
            }
            return v;
        };
        int year = num(0, 4), month = num(5, 2), day = num(8, 2);
        int hour = num(11, 2), minute = num(14, 2), sec = num(17, 2);

        // A field out of range would be carried into the next one ("02-30" into March): refuse it.
        Timepoint_t candidate = makeTimepoint(year, month, day, hour, minute, sec);
        time_t t = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(candidate.time_since_epoch()).count());
        struct tm back;
        // Converting back exposes any carry: 2023-02-30 returns as 2023-03-02 and fails on the
        // month. Hour 24 and second 60 are refused the same way.
        if (gmtime_r(&t, &back) == nullptr || back.tm_year + 1900 != year || back.tm_mon + 1 != month ||
            back.tm_mday != day || back.tm_hour != hour || back.tm_min != minute || back.tm_sec != sec)
        {
            return false;
        }
        *tp = candidate;
        return true;
    }

    // Fields out of range are carried over, not rejected; timepointFromIso8601 relies on this for
    // its check.
    Timepoint_t makeTimepoint(int year, int month, int day, int hour, int minute, int sec)
    {
        struct tm tmv;
        memset(&tmv, 0, sizeof(tmv));
        // struct tm counts years from 1900 and months from 0.
        tmv.tm_year = year - 1900;
        tmv.tm_mon = month - 1;
        tmv.tm_mday = day;
        tmv.tm_hour = hour;
        tmv.tm_min = minute;
        tmv.tm_sec = sec;
        // timegm reads the fields as UTC, where mktime would apply the process's time zone.
        time_t t = timegm(&tmv);
        return Timepoint_t(std::chrono::seconds(static_cast<int64_t>(t)));
    }

    std::string timepointStringIso8601(const Timepoint_t& tp)
    {
        // Rounds down, also before 1970: half a second before the epoch gives -1 and prints
        // 1969-12-31T23:59:59, where a plain cast would give 0. The fraction is dropped, so the
        // text always ends in ".000Z".
        auto secs = std::chrono::floor<std::chrono::seconds>(tp.time_since_epoch());
        time_t t = static_cast<time_t>(secs.count());
        struct tm tmv;
        memset(&tmv, 0, sizeof(tmv));
        gmtime_r(&t, &tmv);
        char buf[64];
        snprintf(buf, sizeof(buf), "%04u-%02u-%02uT%02u:%02u:%02u.000Z", static_cast<unsigned>(tmv.tm_year + 1900),
                 static_cast<unsigned>(tmv.tm_mon + 1), static_cast<unsigned>(tmv.tm_mday),
                 static_cast<unsigned>(tmv.tm_hour), static_cast<unsigned>(tmv.tm_min),
                 static_cast<unsigned>(tmv.tm_sec));
        return std::string(buf);
    }
}
