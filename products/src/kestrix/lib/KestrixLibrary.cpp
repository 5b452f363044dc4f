// The relay server's deliverable: the relay library linked whole, with its process entry and the
// Java host's natives.
#include "entry/KestrixEntry.h"
