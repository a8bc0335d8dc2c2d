// Calls liblazy_probe through the stubs generated for it (it is not linked):
// the first call loads the library. Prints one line per check.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <thread>
#include <vector>

extern "C" {
double probe_mix(int a, double b, long c, double d, int e, double f, long g, double h, int i, double j,
                 double k, double l, double m, double n, int o, long p);
int probe_format(char* out, size_t size, const char* format, ...);
void probe_touch(void);
long probe_calls(void);
}

int main() {
    // Sixteen threads make their first call at the same moment.
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&go] {
            while (!go) std::this_thread::yield();
            for (int n = 0; n < 1000; ++n) probe_touch();
        });
    go = true;
    for (auto& t : threads) t.join();
    std::printf("calls %ld\n", probe_calls());

    std::printf("mix %.0f\n", probe_mix(1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3, 4, 5, 6, 7));
    char text[64];
    int n = probe_format(text, sizeof text, "%d %.2f %s %.1f %ld", 7, 2.25, "x", -1e3, 123456789012L);
    std::printf("format %d [%s]\n", n, text);
    void (*touch)() = &probe_touch;
    touch();
    std::printf("calls %ld\n", probe_calls());
}
