#pragma once

#include <cstddef>

// System properties of the platform. On Linux the release property comes from os-release; other
// names are absent.

constexpr size_t PLATFORM_SYSTEM_PROPERTY_VALUE_MAX = 92;

extern "C" {

// Copies the property's value, terminated, into value (valueSize bytes) and returns its length;
// 0 with an empty value when the property is absent.
int PlatformGetSystemProperty(const char* name, char* value, size_t valueSize);

}
