// A loadable library that is no shell module: it lacks the entry.
extern "C" __attribute__((visibility("default"))) int elvoria_something_else() {
    return 1;
}
