#pragma once
// What `gather parameter` and `gather variable` share: the sys-tenant
// connection made with the handler, the store root and output directory,
// the cluster name, and a query result written straight into a CSV file
// (the snapshot format the parameter and variable analyses read back).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/io/io.hpp"
#include "common/result.hpp"
#include "common/value.hpp"
#include "common/vx_connector.hpp"

namespace vxdiag {

class ConfigSnapshot : public SafeStdio {
public:
    virtual ~ConfigSnapshot();

    // init_option, the output directory, execute(). Code 200 with the output
    // directory under `result_key` when the file was written; code 500 with
    // the reported error when it was not.
    VxdiagResult handle();

    const std::string& gather_pack_dir() const { return gather_pack_dir_; }
    const std::string& file_name() const { return file_name_; }

    // A value as the snapshot file holds it: the server's text, with a
    // date-time's fraction of zeros dropped and any other fraction written
    // with six digits.
    static std::string field_text(VXColumn::Kind kind, std::string_view text);
    // The cluster name as a file-name part: "/" and NUL become "_".
    static std::string file_name_part(std::string name);
    // `path` made absolute, normalised, without a trailing "/".
    static std::string absolute_path(const std::string& path);

protected:
    // `kind` is "parameters" or "variables": the output directory
    // "gather_<kind>" and the file "<cluster>_<kind>_<time>.csv".
    // `failure_text` reports a failure of gather() ({0}: its text).
    ConfigSnapshot(std::shared_ptr<HandlerContext> context, std::string gather_pack_dir, std::string kind,
                   std::string result_key, std::string store_dir_warning, std::string failure_text);

    // Writes the snapshot. A failure it throws is reported by execute(); one
    // it reports itself is left in failure_.
    virtual void gather() = 0;
    // gather(); false after its failure has been reported.
    bool execute();

    void init_option();
    std::string get_cluster_name();
    // Runs `sql` and writes the header and its rows to the snapshot file
    // (through a temporary file, so a failed query leaves no partial file
    // and an earlier snapshot of the same name stays until replaced).
    // `null_text(i)` gives the text of a NULL in column i.
    void write_snapshot(const std::string& cluster_name, const std::vector<std::string>& header,
                        const std::string& sql, const std::function<std::string_view(size_t)>& null_text);
    void print_finished(const std::string& what);

    std::shared_ptr<HandlerContext> context_;
    std::string gather_pack_dir_;
    int64_t gather_timestamp_ = 0;
    std::string file_name_;
    std::unique_ptr<VXConnector> vxconn_;
    // The error that kept the file from being written.
    std::string failure_;

private:
    std::string kind_;
    std::string result_key_;
    std::string store_dir_warning_;
    std::string failure_text_;
};

}  // namespace vxdiag
