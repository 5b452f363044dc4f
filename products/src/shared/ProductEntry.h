#pragma once

// The entry of a service: runs the service with a command line and returns its exit code once it has
// stopped. Each service library defines its own; it is internal to that library.
int startProduct(int argc, char** argv);
