// A library that is found under the manager's name but does not export its entry point.
extern "C" __attribute__((visibility("default"))) int not_the_manager() { return 1; }
