#pragma once
// Turns the call-graph text ("flame.viz") of a downloaded performance pack into
// a flame-graph picture ("flame.svg") with the two perl scripts kept beside the
// executable, and puts the picture into the pack. Whatever goes wrong here, the
// pack stays as it was downloaded.
#include <string>

#include "common/io/io.hpp"

namespace vxdiag {

class FlameGraphMaker : public SafeStdio {
public:
    static constexpr double kTimeLimitSeconds = 120;

    // `scripts_base`: the directory the script constants are relative to; the
    // executable's directory when empty.
    explicit FlameGraphMaker(IOPtr stdio = nullptr, std::string scripts_base = {},
                             double time_limit = kTimeLimitSeconds);

    // Adds "flame.svg" to the gzip tar `archive` beside every "flame.viz" in it
    // (at the top of its directory, or in a per-process sub-directory); the
    // archive is then rewritten with the entries of its directory at its top
    // level. Unpacks into a private directory under `work_parent`, which is
    // removed afterwards. True when the archive was rewritten with a picture.
    // `failure`, when given, receives why no picture was made although the
    // pack has call graphs (unpacking, the scripts, the time limit); it stays
    // empty when there was nothing to draw or the scripts are not installed.
    bool add_to_pack(const std::string& archive, const std::string& work_parent, std::string* failure = nullptr);

    // "collapse < viz | graph" run in `dir`: the picture, or a failure text.
    struct Drawing {
        bool ok = false;
        std::string svg;
        std::string failure;  // the graph script's error output, or why the run failed
        bool timed_out = false;
    };
    Drawing draw(const std::string& dir, const std::string& viz_name = "flame.viz") const;

    std::string collapse_script() const;
    std::string graph_script() const;

private:
    std::string scripts_base_;
    double time_limit_;
};

}  // namespace vxdiag
