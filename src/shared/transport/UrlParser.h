#pragma once

// The components of a URL, each pointing into the text given to yuarel_parse, which is cut up in
// place; null (port 0) when absent. The path, query and fragment come without their "/", "?" and
// "#".
struct yuarel
{
    char* scheme;
    char* username;
    char* password;
    char* host;
    int port;
    char* path;
    char* query;
    char* fragment;
};

// Splits "scheme://[user:password@]host[:port][/path][?query][#fragment]", or a relative URL that
// starts with "/", in place. 0 on success, -1 on failure or null arguments (the text may then be cut
// already). User information needs both parts; a port is decimal and at most 65535: followed by a
// path, every character of it must be a digit, without one its leading digits count. A bracketed
// IPv6 literal is not supported: its first colon is taken for the port separator.
int yuarel_parse(yuarel* url, char* u);
