// A small shared library for the library-loading tests.
extern "C" int Answer() {
  return 42;
}
