#include "HttpChunkedDecoder.h"

#include "HttpHeadParser.h"
#include "UtilsText.h"

#include <cstring>

namespace
{
    constexpr size_t kMaxTrailerFields = 64;

    bool isChunkLineControl(unsigned char c)
    {
        return (c < 0x20 && c != '\t') || c == 0x7f;
    }
}

HttpChunkedDecoder::HttpChunkedDecoder(size_t maxBodyBytes, size_t maxLineBytes)
    : _maxBodyBytes(maxBodyBytes), _maxLineBytes(maxLineBytes)
{
}

HttpChunkedDecoder::Result_t HttpChunkedDecoder::fail(const char* why)
{
    _state = stFailed;
    _failure = why;
    return crFailed;
}

HttpChunkedDecoder::Result_t HttpChunkedDecoder::consume(const char* data, size_t size, size_t* used,
                                                         std::string& body)
{
    size_t pos = 0;
    Result_t rc = crMore;
    bool needMore = false;
    while (rc == crMore && !needMore)
    {
        switch (_state)
        {
            case stSize:
            {
                const char* line = data + pos;
                const char* lf = static_cast<const char*>(memchr(line, '\n', size - pos));
                if (lf == nullptr)
                {
                    if (size - pos > _maxLineBytes)
                        rc = fail("chunk-size line too long");
                    needMore = true;
                    break;
                }
                const char* lineEnd = (lf > line && lf[-1] == '\r') ? lf - 1 : lf;
                if (static_cast<size_t>(lineEnd - line) > _maxLineBytes)
                {
                    rc = fail("chunk-size line too long");
                    break;
                }

                const char* p = line;
                size_t chunkSize = 0;
                bool tooBig = false;
                for (int digit; p < lineEnd && (digit = Utils::hexDigitValue(*p)) >= 0; ++p)
                {
                    // Checked before it grows, so a long run of digits cannot wrap round to a small size.
                    if (chunkSize > (_maxBodyBytes - _bodyBytes) / 16)
                    {
                        tooBig = true;
                        break;
                    }
                    chunkSize = chunkSize * 16 + static_cast<size_t>(digit);
                }
                if (p == line)
                {
                    rc = fail("chunk size is not a hexadecimal number");
                    break;
                }
                if (tooBig || chunkSize > _maxBodyBytes - _bodyBytes)
                {
                    rc = fail("body above the size limit");
                    break;
                }
                while (p < lineEnd && (*p == ' ' || *p == '\t'))
                    ++p;
                if (p < lineEnd && *p != ';')
                {
                    rc = fail("chunk size followed by text that is not an extension");
                    break;
                }
                for (; p < lineEnd; ++p)
                {
                    if (isChunkLineControl(static_cast<unsigned char>(*p)))
                        break;
                }
                if (p < lineEnd)
                {
                    rc = fail("control byte in a chunk-size line");
                    break;
                }

                pos = static_cast<size_t>(lf + 1 - data);
                _chunkLeft = chunkSize;
                _state = (chunkSize == 0) ? stTrailer : stData;
                break;
            }

            case stData:
            {
                const size_t take = (_chunkLeft < size - pos) ? _chunkLeft : size - pos;
                if (take == 0)
                {
                    needMore = true;
                    break;
                }
                body.append(data + pos, take);
                pos += take;
                _bodyBytes += take;
                _chunkLeft -= take;
                if (_chunkLeft == 0)
                    _state = stDataEnd;
                break;
            }

            case stDataEnd:
                if (pos == size)
                {
                    needMore = true;
                }
                else if (data[pos] == '\n')
                {
                    pos += 1;
                    _state = stSize;
                }
                else if (data[pos] != '\r')
                {
                    rc = fail("chunk data longer than its size");
                }
                else if (pos + 1 == size)
                {
                    needMore = true;
                }
                else if (data[pos + 1] != '\n')
                {
                    rc = fail("chunk data longer than its size");
                }
                else
                {
                    pos += 2;
                    _state = stSize;
                }
                break;

            case stTrailer:
            {
                phr_header fields[kMaxTrailerFields];
                size_t count = kMaxTrailerFields;
                const int n = phr_parse_headers(data + pos, size - pos, fields, &count, 0);
                if (n == -2)
                {
                    if (size - pos > _maxLineBytes)
                        rc = fail("trailer too long");
                    needMore = true;
                }
                else if (n < 0)
                {
                    rc = fail("malformed trailer");
                }
                else
                {
                    pos += static_cast<size_t>(n);
                    _state = stDone;
                }
                break;
            }

            case stDone:
                rc = crDone;
                break;

            case stFailed:
                rc = crFailed;
                break;
        }
    }
    *used = pos;
    return rc;
}
