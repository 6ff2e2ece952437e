// Returns the constant 2, where VelkoProbeBase returns 1.
int VelkoProbeEngine() { return 2; }
