#include "handler/gather/flame_graph_maker.hpp"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/config/constants.hpp"
#include "common/errors.hpp"
#include "common/config/inner_config_manager.hpp"
#include "common/ssh_client/shell_process.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"

namespace vxdiag {
namespace fs = std::filesystem;

namespace {

// The constants are written "./dependencies/bin/..."; they are taken relative to
// the scripts' base directory.
std::string relative_part(const std::string& constant) {
    return constant.rfind("./", 0) == 0 ? constant.substr(2) : constant;
}

struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// The directories of the unpacked pack that hold a "flame.viz": the top of the
// node's directory first, then its per-process sub-directories in name order.
std::vector<fs::path> viz_dirs(const fs::path& root) {
    std::vector<fs::path> out;
    if (fs::is_regular_file(root / "flame.viz")) out.push_back(root);
    std::vector<fs::path> subs;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec))
        if (e.is_directory() && !e.is_symlink() && fs::is_regular_file(e.path() / "flame.viz")) subs.push_back(e.path());
    std::sort(subs.begin(), subs.end());
    out.insert(out.end(), subs.begin(), subs.end());
    return out;
}

// The node's directory: the one directory the archive holds, else the top.
fs::path pack_root(const fs::path& unpacked) {
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(unpacked)) entries.push_back(e.path());
    if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0]))) return entries[0];
    return unpacked;
}

// Writes `root`'s entries, each under its own name, into a new gzip tar that
// then replaces `archive`; on failure the old archive is left untouched.
void repack(const fs::path& root, const std::string& archive) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string tmp = archive + ".flame.tmp";
    std::vector<std::string> argv = {"/usr/bin/env", "tar", "-czf", tmp, "-C", root.string(), "--"};
    argv.insert(argv.end(), names.begin(), names.end());
    ProcessResult r = run_process(argv, std::nullopt, FlameGraphMaker::kTimeLimitSeconds);
    if (r.interrupted) {
        std::error_code ec;
        fs::remove(tmp, ec);
        throw InterruptedError();
    }
    if (r.timed_out || r.exit_status != 0) {
        std::error_code ec;
        fs::remove(tmp, ec);
        throw std::runtime_error("tar failed: " + (r.timed_out ? std::string("time limit passed") : r.err));
    }
    fs::rename(tmp, archive);
}

}  // namespace

FlameGraphMaker::FlameGraphMaker(IOPtr io, std::string scripts_base, double time_limit)
    : SafeStdio(std::move(io)),
      scripts_base_(scripts_base.empty() ? executable_dir() : std::move(scripts_base)),
      time_limit_(time_limit) {}

std::string FlameGraphMaker::collapse_script() const {
    return (fs::path(scripts_base_) / relative_part(CONST().text("FLAMEGRAPH_STACKCOLLAPSE_PL"))).string();
}

std::string FlameGraphMaker::graph_script() const {
    return (fs::path(scripts_base_) / relative_part(CONST().text("FLAMEGRAPH_FLAMEGRAPH_PL"))).string();
}

FlameGraphMaker::Drawing FlameGraphMaker::draw(const std::string& dir, const std::string& viz_name) const {
    // The folding script's exit status does not matter: the graph script fails
    // on its own when it gets no stacks.
    std::string cmd = "cd " + shell_quote(dir) + " && perl " + shell_quote(collapse_script()) + " < " +
                      shell_quote(viz_name) + " | perl " + shell_quote(graph_script());
    Drawing d;
    ProcessResult r = run_process({"/bin/sh", "-c", cmd}, std::nullopt, time_limit_);
    if (r.interrupted) throw InterruptedError();
    if (r.timed_out) {
        d.timed_out = true;
        d.failure = fmt::format("no flame graph within {} seconds", time_limit_);
        return d;
    }
    if (r.exit_status != 0) {
        std::string err = StringUtils::drop_invalid_utf8(r.err);
        d.failure = err.empty() ? "unknown" : err;
        return d;
    }
    d.ok = true;
    d.svg = std::move(r.out);
    return d;
}

bool FlameGraphMaker::add_to_pack(const std::string& archive, const std::string& work_parent, std::string* failure) {
    std::string ignored;
    std::string& why = failure ? *failure : ignored;
    std::string collapse = collapse_script(), graph = graph_script();
    if (!fs::is_regular_file(collapse) || !fs::is_regular_file(graph)) {
        stdio->verbose(fmt::format("FlameGraph scripts not found at {0}, {1}; skip generating flame graph SVG.",
                                   CONST().text("FLAMEGRAPH_STACKCOLLAPSE_PL"),
                                   CONST().text("FLAMEGRAPH_FLAMEGRAPH_PL")));
        return false;
    }
    RemoveOnExit work;
    fs::path root;
    try {
        // A private directory, so an unpacked tree never meets another file of the pack directory.
        std::string tmpl = (fs::path(work_parent) / ".flame_XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
        work.path = tmpl;
        if (!FileUtil::extract_tar(archive, work.path.string(), stdio))
            throw std::runtime_error("cannot unpack " + archive);
        root = pack_root(work.path);
    } catch (const std::exception& e) {
        stdio->verbose(fmt::format("extract or flame graph failed: {0}", e.what()));
        why = e.what();
        return false;
    }
    std::vector<fs::path> dirs = viz_dirs(root);
    if (dirs.empty()) {
        stdio->verbose("No flame.viz in pack, skip flame graph SVG.");
        return false;
    }
    bool repacked = false;
    stdio->start_loading("generate flame graph SVG");
    try {
        int written = 0;
        for (const fs::path& dir : dirs) {
            Drawing d = draw(dir.string());
            if (d.timed_out) throw std::runtime_error(d.failure);
            if (!d.ok) {
                stdio->verbose(fmt::format("flamegraph.pl failed: {0}", d.failure));
                why = "flamegraph.pl failed: " + d.failure.substr(0, d.failure.find('\n'));
                continue;
            }
            fs::path svg = dir / "flame.svg";
            std::ofstream f(svg, std::ios::binary | std::ios::trunc);
            f.write(d.svg.data(), static_cast<std::streamsize>(d.svg.size()));
            f.close();
            if (!f) throw std::runtime_error("cannot write " + svg.string());
            stdio->verbose(fmt::format("flame graph SVG written into pack: {0}", svg.string()));
            ++written;
        }
        if (written > 0) {
            repack(root, archive);
            repacked = true;
        }
    } catch (const InterruptedError&) {
        stdio->stop_loading("fail");
        throw;
    } catch (const std::exception& e) {
        stdio->verbose(fmt::format("generate flame graph SVG failed: {0}", e.what()));
        why = e.what();
    }
    // The spinner's mark tells what happened: no "ok" without a picture.
    stdio->stop_loading(repacked ? "succeed" : "fail");
    // Printed once the spinner has stopped: printed while it runs, the line is
    // held and shown with a stray blank line after it.
    if (repacked) stdio->print("flame graph SVG generated: open flame.svg in the pack to view.");
    return repacked;
}

}  // namespace vxdiag
