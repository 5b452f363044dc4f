/*
 * Turns chunked body bytes into plain body bytes with a state machine that can stop and resume at
 * any byte. consume loops over the states, size line, data, line end and back, until a zero size
 * leads to the trailer and then to stDone. Framing lines are taken whole or not at all, while
 * chunk data is taken in whatever pieces arrive. The state, the counters and the failure text live
 * in the object between calls, so one decoder serves one body. For example,
 * "4\r\nWiki\r\n0\r\n\r\n" yields "Wiki" and uses all 14 bytes.
 */
#include "HttpChunkedDecoder.h"

#include "HttpHeadParser.h"
#include "UtilsText.h"

#include <cstring>

namespace
{
    // Bounds the number of trailer lines, continuation lines included. Since the lines are dropped
    // as they come, the body limit would not stop an endless trailer.
    constexpr size_t kMaxTrailerFields = 64;

    // Takes an unsigned char so that bytes from 0x80 up pass as text instead of comparing as
    // negative.
    bool isChunkLineControl(unsigned char c)
    {
        return (c < 0x20 && c != '\t') || c == 0x7f;
    }

    // The length of a framing line's text so far, for the line limit: a CR at the very end may be
    // the first half of the line end, so it does not count, and a line of exactly the limit passes
    // whether or not a read splits its CR from its LF.
    size_t unfinishedLineLength(const char* line, size_t size)
    {
        return (size > 0 && line[size - 1] == '\r') ? size - 1 : size;
    }
}

HttpChunkedDecoder::HttpChunkedDecoder(size_t maxBodyBytes, size_t maxLineBytes)
    : _maxBodyBytes(maxBodyBytes), _maxLineBytes(maxLineBytes)
{
}

bool HttpChunkedDecoder::trailerLineIsWellFormed(const char* line, size_t lineBytes) const
{
    // A line that starts with a blank continues the field before it; the first line has none.
    if (line[0] == ' ' || line[0] == '\t')
    {
        if (_trailerFields == 0)
            return false;
        // lineBytes counts the line end, so end starts at the LF and steps back over a CR before
        // it. A CR elsewhere in the line is then caught as a control byte.
        const char* end = line + lineBytes - 1;
        if (end > line && end[-1] == '\r')
            --end;
        for (const char* p = line; p < end; ++p)
        {
            if (isChunkLineControl(static_cast<unsigned char>(*p)))
                return false;
        }
        return true;
    }
    // One field with its line end is well formed exactly when the head parser wants more after it.
    phr_header field;
    size_t count = 1;
    // For "X: 1\r\n" the parser stores the field, finds no bytes after it and returns -2 for
    // incomplete. A bad name, a missing colon or a stray control byte gives -1.
    return phr_parse_headers(line, lineBytes, &field, &count, 0) == -2;
}

// Failure is final: the state stays stFailed, so later calls return crFailed and take no bytes.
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
                    if (unfinishedLineLength(line, size - pos) > _maxLineBytes)
                        rc = fail("chunk-size line too long");
                    // pos stays at the start of the line, so the caller keeps the partial line and
                    // passes it again with more bytes behind it.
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
                // Catches an empty line as well as one that opens with an extension, such as ";x".
                if (p == line)
                {
                    rc = fail("chunk size is not a hexadecimal number");
                    break;
                }
                // With 100 bytes of room, "64" (100) passes, "65" (101) is refused here, and "70"
                // already stopped in the loop because 7 is above 100 / 16 = 6. The subtraction
                // cannot wrap, because no chunk is accepted that would take _bodyBytes past the
                // limit.
                if (tooBig || chunkSize > _maxBodyBytes - _bodyBytes)
                {
                    rc = fail("body above the size limit");
                    break;
                }
                while (p < lineEnd && (*p == ' ' || *p == '\t'))
                    ++p;
                // Blanks may stand before the semicolon: "5 ;x" is accepted, "5 x" is not.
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
                // A zero size has no data and no line end of its own after it, so it goes straight
                // to the trailer.
                _state = (chunkSize == 0) ? stTrailer : stData;
                break;
            }

            case stData:
            {
                const size_t take = (_chunkLeft < size - pos) ? _chunkLeft : size - pos;
                // _chunkLeft is above zero in this state, so taking nothing means the input is
                // used up.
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
                    // The CR is left unconsumed until its LF can be checked: for "5\r\nhello\r"
                    // *used is 8 of 9, and the next call must begin with that CR.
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

            // Trailer fields are dropped, so each line is checked and consumed as it completes: the
            // verdict on a line cannot depend on what else arrived with it.
            case stTrailer:
            {
                const char* line = data + pos;
                const char* lf = static_cast<const char*>(memchr(line, '\n', size - pos));
                if (lf == nullptr)
                {
                    if (unfinishedLineLength(line, size - pos) > _maxLineBytes)
                        rc = fail("trailer line too long");
                    needMore = true;
                    break;
                }
                const size_t lineBytes = static_cast<size_t>(lf + 1 - line);
                const size_t textBytes = (lf > line && lf[-1] == '\r') ? lineBytes - 2 : lineBytes - 1;
                if (textBytes > _maxLineBytes)
                {
                    rc = fail("trailer line too long");
                    break;
                }
                pos += lineBytes;
                // The empty line is tested before the field count, so a trailer of exactly 64
                // lines can still end properly.
                if (textBytes == 0)
                {
                    _state = stDone;
                    break;
                }
                if (_trailerFields == kMaxTrailerFields)
                {
                    rc = fail("too many trailer fields");
                    break;
                }
                if (!trailerLineIsWellFormed(line, lineBytes))
                {
                    rc = fail("malformed trailer");
                    break;
                }
                ++_trailerFields;
                break;
            }

            // Reached in the same call that read the empty line, so completion is reported without
            // waiting for more input. Further calls return crDone again and use no bytes.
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
