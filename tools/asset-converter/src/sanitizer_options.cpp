// Sanitizer builds only: the defaults of AddressSanitizer's options for
// kq-convert (the environment's ASAN_OPTIONS still win).
//
// The image module's libraries, loaded after start-up, keep their
// thread-local data in blocks the loader allocates on demand. The runtime's
// tracking of such blocks (through its interception of __tls_get_addr)
// misreads some of them as carrying an old loader's header, and the leak
// check at exit then faults scanning a range that does not exist. Without
// the interception the leak check still reaches those blocks: they are heap
// blocks listed in each thread's vector of thread-local blocks, which it
// scans from the thread's descriptor.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}
