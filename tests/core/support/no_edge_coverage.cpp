// The core library of a build that also has the fuzz drivers calls
// __sanitizer_cov_trace_pc on every edge (-fsanitize-coverage=trace-pc); the
// fuzz driver records those edges, the core tests have no use for them.

extern "C" __attribute__((visibility("default"), no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {}
