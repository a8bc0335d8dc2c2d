/* A small shared library that a driver reaches only through generated lazy
   stubs (tests/unit/lazy_libs_test.cpp): arguments in every kind of register
   and on the stack, a variadic function, a function many threads enter at
   once, and a data symbol the stub generator must leave alone. */
#include <stdarg.h>
#include <stdio.h>

int probe_data = 42;
static long probe_counter;

double probe_mix(int a, double b, long c, double d, int e, double f, long g, double h, int i, double j,
                 double k, double l, double m, double n, int o, long p) {
    return a + 10 * b + 100 * c + 1000 * d + 1e4 * e + 1e5 * f + 1e6 * g + 1e7 * h + 1e8 * i + 1e9 * j +
           1e10 * k + 1e11 * l + 1e12 * m + 1e13 * n + 1e14 * o + 1e15 * p;
}

int probe_format(char* out, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out, size, format, args);
    va_end(args);
    return n;
}

void probe_touch(void) { __atomic_add_fetch(&probe_counter, 1, __ATOMIC_RELAXED); }

long probe_calls(void) { return __atomic_load_n(&probe_counter, __ATOMIC_RELAXED); }
