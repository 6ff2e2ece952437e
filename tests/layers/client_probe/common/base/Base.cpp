// Returns the constant 1, which VelkoProbeClient passes on unchanged.
int VelkoProbeBase() { return 1; }
