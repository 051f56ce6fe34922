/* A tiny ELF for the library check: built as a shared library and as an
   executable for each CPU, with no C library so that any cross compiler can
   link it. */
int fixture_value(void) { return 7; }

#ifdef FIXTURE_EXECUTABLE
void _start(void) {
    for (;;) {
    }
}
#endif
