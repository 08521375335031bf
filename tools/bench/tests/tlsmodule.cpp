// A library with a thread-local block of 32 bytes, loaded with dlopen by the
// leak check's exit test: glibc allocates the block with malloc on a
// thread's first touch.
thread_local long t_words[4];
extern "C" void* hu_tls_module_touch() {
  t_words[0] = 1;
  return &t_words[0];
}
