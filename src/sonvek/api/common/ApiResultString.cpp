/*
 * Gives each thread its own result string, which starts out empty.
 */
#include "ApiResultString.h"

thread_local std::string _thread_local_stringReturnValue;
