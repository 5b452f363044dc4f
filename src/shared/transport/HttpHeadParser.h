#pragma once

#include <cstddef>

// Allocation-free parsing of an HTTP/1.x response head, or of a bare block of header fields (SSDP),
// over text the caller owns. Results point into that text; nothing is copied or terminated.
//
// Both entry points return the number of bytes consumed (the head up to and including its empty
// line), -1 when the text is not acceptable, or -2 when it is acceptable so far but incomplete: read
// more and call again with the whole buffer, giving the previous length as last_len (0 on the first
// call), so that a head still lacking its empty line costs a look at the new bytes only.
// *num_headers gives the capacity of headers on entry and the number of fields found on return.

// One header field. A continuation line (one that starts with a space or a tab) is a field without a
// name (name null, name_len 0) whose value is the whole line.
struct phr_header
{
    const char* name;
    size_t name_len;
    const char* value;
    size_t value_len;
};

// The status line and the fields. *minor_version, *status, *msg and *msg_len are reset to -1, 0,
// null and 0 first, so a failed parse leaves them so, or filled as far as the parse got.
int phr_parse_response(const char* buf_start, size_t len, int* minor_version, int* status, const char** msg,
                       size_t* msg_len, phr_header* headers, size_t* num_headers, size_t last_len);

int phr_parse_headers(const char* buf_start, size_t len, phr_header* headers, size_t* num_headers,
                      size_t last_len);
