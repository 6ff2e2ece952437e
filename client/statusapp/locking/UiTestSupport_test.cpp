// What the widget tests of this binary share with the process.
//
// fontconfig keeps its configuration for the life of the process and Qt never hands it back:
// the leak checker is told so rather than every test binary failing at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
