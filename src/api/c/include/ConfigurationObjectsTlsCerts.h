#pragma once

// Discovery configuration, TLS settings, string restriction lists and certificate descriptors.

#include "ConfigurationObjectsGroup.h"

namespace ConfigurationObjects
{
}
