/* A tiny library (or program) for the ELF check's fixtures. */
int velmora_fixture_value(int x) { return x * 3 + 1; }

#ifdef FIXTURE_PROGRAM
int main(void) { return velmora_fixture_value(0) - 1; }
#endif
