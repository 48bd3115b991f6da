// A loadable module without the network component's entry point, for the loader's tests.
extern "C" __attribute__((visibility("default"))) int cloudlink_test_empty_module() { return 0; }
