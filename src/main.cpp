// Entry point (the command framework replaces this placeholder).
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("Vexora Diagnostic Tool: 5.0.0\nBUILD_TIME: %s\n", VXDIAG_BUILD_TIME);
        return 0;
    }
    std::printf("You need to give some commands.\n\nTry `vxdiag --help` for more information.\n");
    return 0;
}
