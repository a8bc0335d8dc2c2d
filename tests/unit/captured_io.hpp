#pragma once
// A console that writes everything (verbose included) to a temporary file the test reads back.
#include <cstdio>
#include <string>

#include "common/io/io.hpp"

namespace vxdiag::testing_util {

struct CapturedIO {
    CapturedIO() : file(std::tmpfile()), io(IO::create_root(DEBUG, false, 0, file, file)) {}
    ~CapturedIO() { std::fclose(file); }
    CapturedIO(const CapturedIO&) = delete;
    CapturedIO& operator=(const CapturedIO&) = delete;
    std::string text() {
        io->flush();
        std::fflush(file);
        std::rewind(file);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
        return out;
    }
    FILE* file;
    IOPtr io;
};

}  // namespace vxdiag::testing_util
