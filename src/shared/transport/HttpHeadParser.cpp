#include "HttpHeadParser.h"

#include <climits>
#include <cstring>

namespace
{
    constexpr int kUnacceptable = -1;
    constexpr int kIncomplete = -2;

    // RFC 7230 token characters: the only bytes a field name may hold.
    bool isTokenChar(unsigned char c)
    {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            return true;
        return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    }

    bool isDigit(unsigned char c)
    {
        return c >= '0' && c <= '9';
    }

    // Bytes that may not stand inside a line: the controls other than tab, and DEL. Bytes from 0x80
    // up are text (values are often UTF-8 or Latin-1).
    bool isLineControl(unsigned char c)
    {
        return (c < 0x20 && c != '\t') || c == 0x7f;
    }

    // Scans the line that starts at p. On success *textEnd is where its text ends (the line end
    // excluded) and the result points past the line end; otherwise the result is null and *rc says
    // why: a control byte, or a CR followed by anything but LF, is unacceptable; running out of
    // bytes first is incomplete.
    const char* scanLine(const char* p, const char* end, const char** textEnd, int* rc)
    {
        for (; p < end; ++p)
        {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (!isLineControl(c))
                continue;
            if (c == '\n')
            {
                *textEnd = p;
                return p + 1;
            }
            if (c == '\r')
            {
                if (p + 1 == end)
                {
                    *rc = kIncomplete;
                    return nullptr;
                }
                if (p[1] != '\n')
                {
                    *rc = kUnacceptable;
                    return nullptr;
                }
                *textEnd = p;
                return p + 2;
            }
            *rc = kUnacceptable;
            return nullptr;
        }
        *rc = kIncomplete;
        return nullptr;
    }

    // Whether an empty line can have arrived since the previous call saw lastLen bytes. The empty
    // line that ends a head is at most three bytes (LF CR LF) and was not complete before lastLen,
    // so looking from three bytes back misses none; a hit only means the full parse runs.
    bool emptyLineMayHaveArrived(const char* buf, size_t len, size_t lastLen)
    {
        const size_t from = (lastLen < 3) ? 0 : lastLen - 3;
        if (from == 0 && len > 0 && (buf[0] == '\n' || (len > 1 && buf[0] == '\r' && buf[1] == '\n')))
            return true;
        for (size_t i = from; i < len; ++i)
        {
            if (buf[i] != '\n')
                continue;
            if (i + 1 < len && buf[i + 1] == '\n')
                return true;
            if (i + 2 < len && buf[i + 1] == '\r' && buf[i + 2] == '\n')
                return true;
        }
        return false;
    }

    int consumed(const char* start, const char* p)
    {
        const size_t n = static_cast<size_t>(p - start);
        return (n > static_cast<size_t>(INT_MAX)) ? kUnacceptable : static_cast<int>(n);
    }

    // The header fields from p up to and including the empty line that ends them.
    int parseFields(const char* start, const char* p, const char* end, phr_header* headers, size_t capacity,
                    size_t* numHeaders)
    {
        size_t n = 0;
        for (;;)
        {
            if (p == end)
                return kIncomplete;
            if (*p == '\r')
            {
                if (p + 1 == end)
                    return kIncomplete;
                if (p[1] != '\n')
                    return kUnacceptable;
                return consumed(start, p + 2);
            }
            if (*p == '\n')
                return consumed(start, p + 1);

            if (n == capacity)
                return kUnacceptable;
            phr_header& h = headers[n];
            const char* textEnd = nullptr;
            int rc = kUnacceptable;

            // The first line has no field before it to continue: there a leading blank fails as a name.
            if (n > 0 && (*p == ' ' || *p == '\t'))
            {
                const char* next = scanLine(p, end, &textEnd, &rc);
                if (next == nullptr)
                    return rc;
                h.name = nullptr;
                h.name_len = 0;
                h.value = p;
                h.value_len = static_cast<size_t>(textEnd - p);
                p = next;
            }
            else
            {
                const char* colon = p;
                for (; colon < end && *colon != ':'; ++colon)
                {
                    if (!isTokenChar(static_cast<unsigned char>(*colon)))
                        return kUnacceptable;
                }
                if (colon == end)
                    return kIncomplete;
                if (colon == p)
                    return kUnacceptable;

                const char* value = colon + 1;
                while (value < end && (*value == ' ' || *value == '\t'))
                    ++value;
                if (value == end)
                    return kIncomplete;
                const char* next = scanLine(value, end, &textEnd, &rc);
                if (next == nullptr)
                    return rc;
                while (textEnd > value && (textEnd[-1] == ' ' || textEnd[-1] == '\t'))
                    --textEnd;

                h.name = p;
                h.name_len = static_cast<size_t>(colon - p);
                h.value = value;
                h.value_len = static_cast<size_t>(textEnd - value);
                p = next;
            }
            *numHeaders = ++n;
        }
    }
}

int phr_parse_response(const char* buf_start, size_t len, int* minor_version, int* status, const char** msg,
                       size_t* msg_len, phr_header* headers, size_t* num_headers, size_t last_len)
{
    if (buf_start == nullptr || minor_version == nullptr || status == nullptr || msg == nullptr ||
        msg_len == nullptr || num_headers == nullptr || (headers == nullptr && *num_headers != 0))
        return kUnacceptable;

    *minor_version = -1;
    *status = 0;
    *msg = nullptr;
    *msg_len = 0;
    const size_t capacity = *num_headers;
    *num_headers = 0;

    if (last_len != 0 && last_len <= len && !emptyLineMayHaveArrived(buf_start, len, last_len))
        return kIncomplete;
    if (len < 9)
        return kIncomplete;

    const char* p = buf_start;
    const char* end = buf_start + len;
    if (memcmp(p, "HTTP/1.", 7) != 0 || !isDigit(static_cast<unsigned char>(p[7])) || p[8] != ' ')
        return kUnacceptable;
    *minor_version = p[7] - '0';
    p += 9;

    while (p < end && *p == ' ')
        ++p;
    if (end - p < 4)
        return kIncomplete;
    int code = 0;
    for (int i = 0; i < 3; ++i, ++p)
    {
        if (!isDigit(static_cast<unsigned char>(*p)))
            return kUnacceptable;
        code = code * 10 + (*p - '0');
    }
    *status = code;

    if (*p == ' ')
    {
        while (p < end && *p == ' ')
            ++p;
    }
    else if (*p != '\r' && *p != '\n')
    {
        return kUnacceptable;
    }
    const char* textEnd = nullptr;
    int rc = kUnacceptable;
    const char* next = scanLine(p, end, &textEnd, &rc);
    if (next == nullptr)
        return rc;
    *msg = p;
    *msg_len = static_cast<size_t>(textEnd - p);

    return parseFields(buf_start, next, end, headers, capacity, num_headers);
}

int phr_parse_headers(const char* buf_start, size_t len, phr_header* headers, size_t* num_headers,
                      size_t last_len)
{
    if (buf_start == nullptr || num_headers == nullptr || (headers == nullptr && *num_headers != 0))
        return kUnacceptable;

    const size_t capacity = *num_headers;
    *num_headers = 0;
    if (last_len != 0 && last_len <= len && !emptyLineMayHaveArrived(buf_start, len, last_len))
        return kIncomplete;
    return parseFields(buf_start, buf_start, buf_start + len, headers, capacity, num_headers);
}
