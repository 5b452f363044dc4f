#pragma once

// The engine policy document as a whole.

#include "ConfigurationObjectsPolicy.h"
#include "ConfigurationObjectsTlsCerts.h"

namespace ConfigurationObjects
{
}
