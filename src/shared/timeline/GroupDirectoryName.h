#pragma once

#include <string>

// Group ids name the store's directories. An id that could leave the store's root or hide its
// directory (a separator, "..", a leading ".", a control character) or that holds '%' is written
// with those bytes as %XX; every other id is its own directory name.
namespace GroupDirectoryName
{
    std::string fromGroupId(const std::string& groupId);
    std::string toGroupId(const std::string& directoryName);
}
