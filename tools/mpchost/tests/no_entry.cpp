// A library that loads but exports no plugin entry.
extern "C" __attribute__((visibility("default"))) int notAPlugin() { return 0; }
