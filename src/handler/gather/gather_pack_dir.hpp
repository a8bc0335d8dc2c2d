#pragma once
// The gather pack directory every gatherer writes into: its name, the store
// directory it lies in and the "result_summary.txt" that collects the
// summary tables of every gatherer of a run.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/io/io.hpp"
#include "common/value.hpp"

namespace vxdiag {

class GatherPackDir {
public:
    static constexpr const char* SUMMARY_FILE = "result_summary.txt";

    // "vxdiag_gather_pack_" + the local time of `us` as YYYYmmddHHMMSS.
    static std::string name(int64_t us);
    // Makes the pack directory of one run under `store_dir`, exclusively:
    // when another run of the same second holds the name, "_1", "_2", ... is
    // appended, so no two runs ever share (and mix) a pack. Returns its path.
    static std::string create(const std::string& store_dir, int64_t us);
    // Creates a missing store directory (with its parents) after the warning
    // that names its absolute path. An existing directory is left alone; a
    // path that is no directory or cannot be made fails with VXDIAGInvalidArgs
    // naming the option.
    // An existing one is swept of leftover partial downloads (below).
    static void ensure_store_dir(const std::string& dir, const IOPtr& stdio);
    // Removes the "*.part" files that runs killed during a download left in
    // `dir` (those no live download holds), each named in a warning.
    static void sweep_leftovers(const std::string& dir, const IOPtr& stdio);
    // Appends `text` to the summary file in `dir`, which is created when
    // missing, so that it starts on a line of its own and ends with a line
    // break (the tables of several gatherers share one file); returns the
    // file's path.
    static std::string append_summary(const std::string& dir, const std::string& text);
    // A failure's text as a summary cell: its first line, cut to `max` bytes
    // (never inside a UTF-8 sequence) with " ..." after a cut. A failure may
    // carry a whole host command; the full text belongs in the trace log.
    // The reason that the cut or the later lines would drop leads the cell
    // instead ("<reason>: <line> ..."): the library's reason a host client
    // names after the script or address it echoes ("..., exception:Socket
    // error: disconnected"), else a system error's text ("No space left on
    // device") or the SSH library's word for a lost connection. The reason
    // survives any length of the paths or script before it.
    static std::string row_text(const std::string& text, size_t max = 240);
    // An outside name (a cluster's, a report's, a node's address) as one
    // visible file name in a pack: "/" and NUL become "_", and so does every
    // leading ".", so that it neither leaves the pack nor hides there; cut to
    // `max` bytes (never inside a UTF-8 sequence), so that with what a name
    // adds around it, it stays a name the system takes.
    static constexpr size_t NAME_PART_MAX = 150;
    static std::string file_name_part(std::string name, size_t max = NAME_PART_MAX);
    // vxdiag.basic.file_size_limit of the inner configuration in bytes:
    // `fallback` when the key is absent, null or empty; a value that is no
    // size text or does not fit ("8388608T" and more) fails with
    // VXDIAGInvalidArgs naming the setting and the value.
    static long long file_size_limit(const Value& inner_config, long long fallback = 2147483648LL);
};

}  // namespace vxdiag
