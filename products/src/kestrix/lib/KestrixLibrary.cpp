// The relay server library carries its own build of the shared subsystems; routing and the host
// join it as they are built.
