#pragma once

#include <string>

// The calling thread's text result: a text-returning call empties it, fills it and returns its
// characters, which stay valid until the next such call on the same thread or the thread's end.
extern thread_local std::string _thread_local_stringReturnValue;
