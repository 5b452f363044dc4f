// The engine library is assembled from the static libraries it links whole: its entry points (the
// VM's load and unload calls and the natives of the host class) come from the Java binding.
