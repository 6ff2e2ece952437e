// What every widget test of this binary shares.

// fontconfig keeps its configuration for the life of the process and Qt never hands it back:
// not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
