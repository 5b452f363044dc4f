// The bridge service library carries its own build of the engine; the service and the C API join it
// as they are built.
