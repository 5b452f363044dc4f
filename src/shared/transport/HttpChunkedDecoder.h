#pragma once

#include <cstddef>
#include <string>

// Decodes an HTTP/1.1 body sent with "Transfer-Encoding: chunked" as its bytes arrive: chunks of
// "<hex size>[;extensions]" CR LF, the data, CR LF; then a zero-size chunk, optional trailer fields
// and an empty line. Bare LF line ends are taken like CR LF, as in the head. Chunk extensions and
// trailer fields are read past and dropped. Every framing line (chunk size or trailer field) holds
// at most maxLineBytes bytes besides its line end; one body gets one verdict however its bytes are
// split into calls.
//
// The caller keeps the undecoded bytes: consume() reads what it can from the front of data, says in
// *used how many bytes it has taken (drop them before the next call) and appends the decoded data to
// body. Both limits are checked as the bytes come, so neither a long body nor endless framing makes
// the caller hold more than maxBodyBytes of body and about maxLineBytes of undecoded framing.
class HttpChunkedDecoder
{
public:
    typedef enum
    {
        crMore = 0,                     // all of data was usable; the body goes on
        crDone = 1,                     // the body is complete (bytes after it are left unused)
        crFailed = 2                    // malformed, or a limit passed; see failure()
    } Result_t;

    HttpChunkedDecoder(size_t maxBodyBytes, size_t maxLineBytes);

    Result_t consume(const char* data, size_t size, size_t* used, std::string& body);

    // Why the body was refused; empty until then.
    const char* failure() const { return _failure; }

private:
    typedef enum
    {
        stSize,                         // before a chunk-size line
        stData,                         // inside a chunk's data
        stDataEnd,                      // the line end after a chunk's data
        stTrailer,                      // trailer fields up to the empty line
        stDone,
        stFailed
    } State_t;

    Result_t fail(const char* why);
    bool trailerLineIsWellFormed(const char* line, size_t lineBytes) const;

    size_t _maxBodyBytes;
    size_t _maxLineBytes;
    State_t _state = stSize;
    size_t _chunkLeft = 0;              // data bytes of the current chunk still to come
    size_t _bodyBytes = 0;              // decoded so far
    size_t _trailerFields = 0;          // trailer lines taken so far
    const char* _failure = "";
};
