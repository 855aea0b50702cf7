// Sanitized builds only: leaks that LeakSanitizer finds in system libraries
// at exit, which would otherwise turn a clean exit into exit code 1.

// D-Bus keeps its connection data for the life of the process (the
// accessibility bridge of the desktop opens one).
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
