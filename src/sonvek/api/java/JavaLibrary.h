#pragma once

// The one-time set-up of the engine library for a Java host: the shared layer's with the Java
// subscribers, the Java platform hooks and an empty method cache. Run by JNI_OnLoad and again by
// every initialize, where it changes nothing. False when the platform refuses to start.
bool LibraryInit();
