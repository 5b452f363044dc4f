// The engine library is assembled from the static libraries it links whole; its own entry points
// (library load and the Java natives) join it as the API layers are built.
