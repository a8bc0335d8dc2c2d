#include "handler/agent/graph/local_context.hpp"

#include <cxxabi.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/guardian.hpp"
#include "common/ssh_client/shell_process.hpp"
#include "common/tool/string_utils.hpp"
#include "handler/agent/backends/child_env.hpp"
#include "handler/agent/graph/local_context_cache.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/runtime/prompt_sections.hpp"

namespace vxdiag::agent {
namespace {

AgentLogger& logger() { return agent_logger("agent.local_context"); }

constexpr const char* kContext = "local_context";
constexpr const char* kRefreshedAt = "_local_context_refreshed_at_cutoff";
constexpr const char* kSummarizationEvent = "_summarization_event";

std::string trim(std::string_view s) { return std::string(StringUtils::trim(s)); }

std::string type_name(const Backend& b) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(b).name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : typeid(b).name();
    std::free(name);
    return out;
}

}  // namespace

// Sections that need no shared state run at once, each into its own pipe,
// and are printed in a fixed order. The script starts few processes: every
// one costs milliseconds on a busy machine, and a runtime's version is read
// from a version manager's files rather than by starting its shim.
const std::string DETECT_CONTEXT_SCRIPT = R"SCRIPT(CWD="$PWD"
CWD_REAL="$(pwd -P)"
echo "## Local Context"
echo ""
echo "**Current Directory**: \`$CWD\`"
echo ""

HAS_GIT=false
IN_GIT=false
GIT_ROOT=""
if command -v git >/dev/null 2>&1; then
  HAS_GIT=true
  # One call: the top level is printed only inside a work tree.
  if GIT_ROOT="$(git rev-parse --show-toplevel 2>/dev/null)"; then
    IN_GIT=true
  else
    GIT_ROOT=""
  fi
fi
SHOW_ROOT=false
if [ -n "$GIT_ROOT" ] && [ "$GIT_ROOT" != "$CWD_REAL" ] && [ "$GIT_ROOT" != "$CWD" ]; then
  SHOW_ROOT=true
fi

PROJECT_LANG=""
if [ -f pyproject.toml ] || [ -f setup.py ]; then PROJECT_LANG="python"
elif [ -f package.json ]; then PROJECT_LANG="javascript/typescript"
elif [ -f Cargo.toml ]; then PROJECT_LANG="rust"
elif [ -f go.mod ]; then PROJECT_LANG="go"
elif [ -f pom.xml ] || [ -f build.gradle ]; then PROJECT_LANG="java"
fi
MONOREPO=false
if [ -f lerna.json ] || [ -f pnpm-workspace.yaml ] || [ -d packages ] || { [ -d libs ] && [ -d apps ]; } || [ -d workspaces ]; then
  MONOREPO=true
fi
ENVIRONMENTS=""
if [ -d .venv ] || [ -d venv ]; then ENVIRONMENTS=".venv"; fi
if [ -d node_modules ]; then ENVIRONMENTS="${ENVIRONMENTS:+$ENVIRONMENTS, }node_modules"; fi
if [ -n "$PROJECT_LANG" ] || $SHOW_ROOT || $MONOREPO || [ -n "$ENVIRONMENTS" ]; then
  echo "**Project**:"
  if [ -n "$PROJECT_LANG" ]; then echo "- Language: $PROJECT_LANG"; fi
  if $SHOW_ROOT; then echo "- Project root: \`$GIT_ROOT\`"; fi
  if $MONOREPO; then echo "- Monorepo: yes"; fi
  if [ -n "$ENVIRONMENTS" ]; then echo "- Environments: $ENVIRONMENTS"; fi
  echo ""
fi

section_package_managers() {
  local py="" node="" out=""
  if [ -f uv.lock ]; then py="uv"
  elif [ -f poetry.lock ]; then py="poetry"
  elif [ -f Pipfile.lock ] || [ -f Pipfile ]; then py="pipenv"
  elif [ -f pyproject.toml ]; then
    if grep -Eq '^\[tool\.uv(\.|\])' pyproject.toml; then py="uv"
    elif grep -Eq '^\[tool\.poetry(\.|\])' pyproject.toml; then py="poetry"
    else py="pip"
    fi
  elif [ -f requirements.txt ]; then py="pip"
  fi
  if [ -f bun.lockb ] || [ -f bun.lock ]; then node="bun"
  elif [ -f pnpm-lock.yaml ]; then node="pnpm"
  elif [ -f yarn.lock ]; then node="yarn"
  elif [ -f package-lock.json ] || [ -f package.json ]; then node="npm"
  fi
  if [ -n "$py" ]; then out="Python: $py"; fi
  if [ -n "$node" ]; then out="${out:+$out, }Node: $node"; fi
  if [ -n "$out" ]; then
    echo "**Package Manager**: $out"
    echo ""
  fi
}

# Sets FOUND to the nearest file named $2 in directory $1 or above it.
find_up() {
  local d="$1"
  FOUND=""
  while [ -n "$d" ] && [ "$d" != "/" ]; do
    if [ -f "$d/$2" ]; then FOUND="$d/$2"; return 0; fi
    d="${d%/*}"
  done
  if [ -f "/$2" ]; then FOUND="/$2"; return 0; fi
  return 1
}

# Sets FOUND to the first version named in the version file $1 (blank and
# comment lines skipped).
first_version_in() {
  local v rest
  FOUND=""
  [ -f "$1" ] || return 1
  while read -r v rest || [ -n "$v" ]; do
    case "$v" in ""|\#*) continue ;; esac
    FOUND="$v"
    return 0
  done < "$1"
  return 1
}

# Sets VERSION to the version `$1 --version` would report, read from disk
# without starting the program where that is possible: a version manager's
# shim (pyenv, nodenv or asdf; starting one can cost half a second) is
# followed through the manager's version choice to an installed version, and
# an install directory named after its version (.../versions/node/v20.11.0/
# bin/node) names it. Leaves VERSION empty when the answer is not on disk.
# $2 and $5: the asdf plugin and its variable; $3 and $4: the pyenv-style
# variable and file that choose the version.
version_on_disk() {
  local cmd="$1" plugin="$2" var="$3" file="$4" path="" dir root shim="" v="" f
  VERSION=""
  local IFS=:
  for dir in $PATH; do
    if [ -n "$dir" ] && [ -f "$dir/$cmd" ] && [ -x "$dir/$cmd" ]; then path="$dir/$cmd"; break; fi
  done
  IFS=$' \t\n'
  [ -n "$path" ] || return 0
  case "$path" in
    */shims/"$cmd")
      root="${path%/shims/*}"
      IFS= read -r -d '' shim < "$path" 2>/dev/null
      case "$shim" in
        *"/libexec/pyenv\" exec "*|*"/libexec/nodenv\" exec "*)
          v="${!var}"
          if [ -z "$v" ]; then
            find_up "${PYENV_DIR:-$CWD_REAL}" "$file" || FOUND="$root/version"
            first_version_in "$FOUND"
            v="$FOUND"
          fi
          v="${v%%:*}"
          [ -n "$v" ] && [ -x "$root/versions/$v/bin/$cmd" ] || v="" ;;
        *"asdf exec "*)
          v="${!5}"
          if [ -z "$v" ]; then
            find_up "$CWD_REAL" .tool-versions || FOUND="$HOME/.tool-versions"
            if [ -f "$FOUND" ]; then
              while read -r f v shim || [ -n "$f" ]; do
                [ "$f" = "$plugin" ] && break
                v=""
              done < "$FOUND"
            fi
          fi
          [ -n "$v" ] && [ -x "$root/installs/$plugin/$v/bin/$cmd" ] || v="" ;;
      esac ;;
    */v[0-9]*/bin/"$cmd"|*/[0-9]*/bin/"$cmd")
      # The directory above bin/ is named after the version (no link followed).
      dir="${path%/bin/*}"
      v="${dir##*/}" ;;
  esac
  v="${v#v}"
  if [[ "$v" =~ ^[0-9]+\.[0-9]+\.[0-9]+([a-z]+[0-9]+)?$ ]]; then VERSION="$v"; fi
}

runtime_python() {
  command -v python3 >/dev/null 2>&1 || return 0
  local v
  version_on_disk python3 python PYENV_VERSION .python-version ASDF_PYTHON_VERSION
  v="$VERSION"
  if [ -z "$v" ]; then v="$(python3 --version 2>&1 | awk '{print $2}')"; fi
  if [ -n "$v" ]; then echo "Python $v"; fi
}

runtime_node() {
  command -v node >/dev/null 2>&1 || return 0
  local v
  version_on_disk node nodejs NODENV_VERSION .node-version ASDF_NODEJS_VERSION
  v="$VERSION"
  if [ -z "$v" ]; then v="$(node --version 2>/dev/null)"; v="${v#v}"; fi
  if [ -n "$v" ]; then echo "Node $v"; fi
}

section_runtimes() {
  local out="" py node
  # The two probes run side by side.
  exec 9< <(runtime_node 2>/dev/null)
  py="$(runtime_python 2>/dev/null)"
  node="$(cat <&9)"
  exec 9<&-
  if [ -n "$py" ]; then out="$py"; fi
  if [ -n "$node" ]; then out="${out:+$out, }$node"; fi
  if [ -n "$out" ]; then
    echo "**Runtimes**: $out"
    echo ""
  fi
}

section_git() {
  $IN_GIT || return 0
  local branch mains="" n line ref
  # The status, the slowest probe, runs beside the branch look-ups.
  # A repository's own configuration must not run a program here (fsmonitor).
  exec 9< <(git -c core.fsmonitor=false status --short 2>/dev/null | wc -l | tr -d ' ')
  branch="$(git branch --show-current 2>/dev/null)"
  if [ -z "$branch" ]; then branch="$(git rev-parse --abbrev-ref HEAD 2>/dev/null)"; fi
  line="**Git**: Current branch \`$branch\`"
  for ref in $(git for-each-ref --format='%(refname)' refs/heads/main refs/heads/master 2>/dev/null); do
    case "$ref" in refs/heads/main|refs/heads/master) mains="${mains:+$mains, }\`${ref#refs/heads/}\`" ;; esac
  done
  if [ -n "$mains" ]; then line="$line, main branch available: $mains"; fi
  n="$(cat <&9)"
  exec 9<&-
  if [ "$n" = "1" ]; then line="$line, 1 uncommitted change"
  elif [ -n "$n" ] && [ "$n" -gt 1 ]; then line="$line, $n uncommitted changes"
  fi
  echo "$line"
  echo ""
}

section_test_command() {
  local cmd=""
  if [ -f Makefile ] && grep -Eq '^tests?:' Makefile; then cmd="make test"
  elif [ -f pyproject.toml ]; then
    if grep -Eq '^\[tool\.pytest' pyproject.toml || [ -f pytest.ini ] || [ -d tests ] || [ -d test ]; then cmd="pytest"; fi
  elif [ -f package.json ] && grep -q '"test"' package.json; then cmd="npm test"
  fi
  if [ -n "$cmd" ]; then
    echo "**Run Tests**: \`$cmd\`"
    echo ""
  fi
}

section_files() {
  local list total shown f i
  list=()
  while IFS= read -r f; do list+=("$f"); done < <( { ls -1 2>/dev/null; if [ -e .zorvane ]; then echo ".zorvane"; fi; } \
    | grep -Ev '^(node_modules|__pycache__|\.pytest_cache|\.mypy_cache|\.ruff_cache|\.tox|\.coverage|\.eggs|dist|build)$' \
    | LC_ALL=C sort -u)
  total=${#list[@]}
  if [ "$total" -eq 0 ]; then return 0; fi
  shown="$total"
  if [ "$total" -gt 20 ]; then shown=20; fi
  echo "**Files** ($shown shown):"
  for ((i = 0; i < shown; i++)); do
    f="${list[i]}"
    if [ -d "$f" ]; then echo "- $f/"; else echo "- $f"; fi
  done
  if [ "$total" -gt 20 ]; then echo "... ($((total - 20)) more files)"; fi
  echo ""
}

section_tree() {
  command -v tree >/dev/null 2>&1 || return 0
  local t
  t="$(tree -L 3 --dirsfirst --noreport \
    -I 'node_modules|.venv|__pycache__|.pytest_cache|.git|.mypy_cache|.ruff_cache|.tox|.coverage|.eggs|dist|build' \
    2>/dev/null | head -n 22)"
  if [ -z "$t" ]; then return 0; fi
  echo "**Tree** (3 levels):"
  echo '```text'
  printf '%s\n' "$t"
  echo '```'
  echo ""
}

section_makefile() {
  local mf=""
  if [ -f Makefile ]; then mf="Makefile"
  elif $SHOW_ROOT && [ -f "$GIT_ROOT/Makefile" ]; then mf="$GIT_ROOT/Makefile"
  fi
  if [ -z "$mf" ]; then return 0; fi
  echo "**Makefile** (\`$mf\`, first 20 lines):"
  echo '```makefile'
  head -n 20 "$mf"
  if [ "$(wc -l < "$mf")" -gt 20 ]; then echo "... (truncated)"; fi
  echo '```'
}

# Every section runs at once, each into its own pipe (descriptors 3 to 9),
# and the pipes are read in a fixed order once the header is out.
exec 3< <(section_package_managers 2>/dev/null)
exec 4< <(section_runtimes 2>/dev/null)
exec 5< <(section_git 2>/dev/null)
exec 6< <(section_test_command 2>/dev/null)
exec 7< <(section_files 2>/dev/null)
exec 8< <(section_tree 2>/dev/null)
exec 9< <(section_makefile 2>/dev/null)
for fd in 3 4 5 6 7 8 9; do
  while IFS= read -r line <&"$fd" || [ -n "$line" ]; do printf '%s\n' "$line"; done
  eval "exec $fd<&-"
done
exit 0)SCRIPT";

// ---------------------------------------------------------------- native

// The detection for the local shell backend: the script's facts gathered in
// this process (file tests, the listing, the Makefile) and its programs
// (git, tree, the runtimes) started directly and side by side, so that no
// shell and none of its subshells, pipelines or helpers run. Every rule
// below follows the script's, down to the shell's word and line handling,
// so the Markdown is the same; a test compares the two.
namespace {

using Clock = std::chrono::steady_clock;

struct NativeRun {
    std::string root;                  // the backend's working directory
    std::vector<std::string> env;      // the environment its commands get
    Clock::time_point deadline;
    std::stop_source halt;             // ends every program still running
    std::atomic<bool> timed_out{false};
    std::atomic<bool> failed{false};   // a program could not be waited for

    std::string var(std::string_view name) const {
        for (const auto& e : env)
            if (e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0)
                return e.substr(name.size() + 1);
        return {};
    }
    bool has_var(std::string_view name) const {
        for (const auto& e : env)
            if (e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0) return true;
        return false;
    }
    // A path as the script's relative names mean it (it runs in `root`).
    std::string at(const std::string& p) const {
        if (!p.empty() && p[0] == '/') return p;
        return root + "/" + p;
    }
};

// Runs a step of the detection on its own thread: no exception leaves it.
template <class F>
void guarded(NativeRun& run, F&& step) {
    try {
        step();
    } catch (...) {
        run.failed = true;
        run.halt.request_stop();
    }
}

bool stat_of(const std::string& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }
bool is_file(const std::string& p) {
    struct stat st;
    return stat_of(p, st) && S_ISREG(st.st_mode);
}
bool is_dir(const std::string& p) {
    struct stat st;
    return stat_of(p, st) && S_ISDIR(st.st_mode);
}
bool exists(const std::string& p) {
    struct stat st;
    return stat_of(p, st);
}
bool executable(const std::string& p) { return ::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) == 0; }

// Up to `limit` bytes of a file; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& p, size_t limit = 16u << 20) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
        ssize_t r = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    return out;
}

// `grep -q` of a line beginning with one of the prefixes.
bool has_line_starting(const std::string& p, std::initializer_list<std::string_view> prefixes) {
    auto text = read_file(p);
    if (!text) return false;
    std::string_view t = *text;
    for (size_t pos = 0; pos <= t.size();) {
        size_t nl = t.find('\n', pos);
        std::string_view line = t.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        for (auto pre : prefixes)
            if (line.substr(0, pre.size()) == pre) return true;
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return false;
}

// `$(...)`: the output without its trailing line feeds.
std::string substituted(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// The words of a line as `read` splits them with the default IFS.
std::vector<std::string> words(std::string_view line, size_t most) {
    std::vector<std::string> w;
    size_t i = 0;
    auto blank = [&](size_t k) { return line[k] == ' ' || line[k] == '\t'; };
    while (i < line.size() && w.size() < most) {
        while (i < line.size() && blank(i)) ++i;
        if (i == line.size()) break;
        size_t j = i;
        if (w.size() + 1 == most) {
            j = line.size();
            while (j > i && blank(j - 1)) --j;
        } else {
            while (j < line.size() && !blank(j)) ++j;
        }
        w.emplace_back(line.substr(i, j - i));
        i = j;
    }
    w.resize(most);
    return w;
}

// The lines `while read ... || [ -n "$first" ]` sees: a last line without a
// line feed counts only when its first word is not empty; NUL bytes are dropped.
std::vector<std::string> read_lines(std::string text, size_t most_words) {
    std::erase(text, '\0');
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            std::string last = text.substr(pos);
            if (!words(last, most_words)[0].empty()) lines.push_back(last);
            break;
        }
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

std::vector<std::string> path_dirs(const NativeRun& run) {
    std::string path = run.has_var("PATH") ? run.var("PATH") : "/usr/local/bin:/usr/local/sbin:/usr/bin:/usr/sbin:/bin:/sbin:.";
    std::vector<std::string> dirs;
    size_t pos = 0;
    while (true) {
        size_t c = path.find(':', pos);
        dirs.push_back(path.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
        if (c == std::string::npos) break;
        pos = c + 1;
    }
    return dirs;
}

// Where the shell finds `name` on PATH (`command -v`): the first executable
// that is no directory; an empty entry is the working directory.
std::optional<std::string> command_path(const NativeRun& run, const std::string& name) {
    for (const auto& d : path_dirs(run)) {
        std::string p = run.at((d.empty() ? std::string(".") : d) + "/" + name);
        if (executable(p) && !is_dir(p)) return p;
    }
    return std::nullopt;
}

struct Output {
    std::string text;
    size_t lines = 0;  // line feeds seen
    int status = 127;
};

// Runs a program in the working directory with the environment; `keep_lines`
// (when not 0) keeps that many lines and then ends the program, as `| head`
// would; `keep` false only counts the lines (`| wc -l`).
Output run_program(NativeRun& run, std::vector<std::string> argv, bool merge_err, size_t keep_lines = 0,
                   bool keep = true) {
    Output o;
    if (run.halt.stop_requested()) return o;
    std::stop_source enough;
    std::stop_callback link(run.halt.get_token(), [&] { enough.request_stop(); });
    ProcessOptions po;
    po.env = run.env;
    po.cwd = run.root;
    po.merge_err = merge_err;
    po.output_cap = 65536;  // the error stream, when it is apart
    po.stop = enough.get_token();
    po.kill_group_on_exit = true;
    po.timeout = std::max(0.001, std::chrono::duration<double>(run.deadline - Clock::now()).count());
    constexpr size_t kOutCap = 1'000'000;
    po.on_out = [&](std::string_view chunk) {
        if (keep_lines && o.lines >= keep_lines) return;
        for (size_t i = 0; i < chunk.size(); ++i) {
            if (chunk[i] != '\n') continue;
            ++o.lines;
            if (keep_lines && o.lines == keep_lines) {
                if (keep) o.text.append(chunk.substr(0, i + 1));
                enough.request_stop();
                return;
            }
        }
        if (keep && o.text.size() < kOutCap) o.text.append(chunk.substr(0, kOutCap - o.text.size()));
    };
    try {
        ProcessResult r = run_process(argv, po);
        if (r.timed_out) run.timed_out = true;
        if (r.interrupted) run.halt.request_stop();
        o.status = r.exit_status;
        if (keep_lines && o.lines >= keep_lines) o.status = 0;
    } catch (const std::system_error&) {
        // Not startable: the shell would say so on the discarded error stream.
    }
    return o;
}

// Sets the nearest file named `name` in `dir` or above it (find_up).
std::optional<std::string> find_up(const NativeRun& run, std::string d, const std::string& name) {
    while (!d.empty() && d != "/") {
        if (is_file(run.at(d + "/" + name))) return d + "/" + name;
        size_t slash = d.rfind('/');
        // A relative directory has no top to stop at: it ends here.
        if (slash == std::string::npos) break;
        d.resize(slash);
    }
    if (is_file("/" + name)) return "/" + name;
    return std::nullopt;
}

// The first version named in a version file (blank and comment lines skipped).
std::string first_version_in(const NativeRun& run, const std::string& file) {
    if (!is_file(run.at(file))) return {};
    auto text = read_file(run.at(file));
    if (!text) return {};
    for (const auto& line : read_lines(*text, 2)) {
        std::string v = words(line, 2)[0];
        if (v.empty() || v[0] == '#') continue;
        return v;
    }
    return {};
}

bool is_release(std::string_view v) {
    size_t i = 0;
    auto digits = [&] {
        size_t s = i;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
        return i > s;
    };
    for (int part = 0; part < 3; ++part) {
        if (!digits()) return false;
        if (part < 2) {
            if (i == v.size() || v[i] != '.') return false;
            ++i;
        }
    }
    if (i == v.size()) return true;
    size_t s = i;
    while (i < v.size() && v[i] >= 'a' && v[i] <= 'z') ++i;
    if (i == s || !digits()) return false;
    return i == v.size();
}

// The version `cmd --version` would report, read from disk where that is
// possible (version_on_disk): behind a pyenv, nodenv or asdf shim through the
// manager's choice, or from an install directory named after its version.
std::string version_on_disk(const NativeRun& run, const std::string& cmd, const std::string& plugin,
                            const std::string& var, const std::string& file, const std::string& asdf_var) {
    std::string path;
    for (const auto& d : path_dirs(run)) {
        if (d.empty()) continue;
        std::string p = d + "/" + cmd;
        if (is_file(run.at(p)) && executable(run.at(p))) {
            path = p;
            break;
        }
    }
    if (path.empty()) return {};
    const std::string shims = "/shims/" + cmd;
    const std::string bin = "/bin/" + cmd;
    std::string v;
    auto ends_with = [](const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (ends_with(path, shims)) {
        std::string root = path.substr(0, path.rfind("/shims/"));
        std::string shim = read_file(run.at(path), 1u << 20).value_or("");
        shim.resize(std::min(shim.size(), shim.find('\0')));
        if (shim.find("/libexec/pyenv\" exec ") != std::string::npos ||
            shim.find("/libexec/nodenv\" exec ") != std::string::npos) {
            v = run.var(var);
            if (v.empty()) {
                std::string from = run.var("PYENV_DIR");
                if (from.empty()) from = run.root;
                v = first_version_in(run, find_up(run, from, file).value_or(root + "/version"));
            }
            v = v.substr(0, v.find(':'));
            if (v.empty() || !executable(run.at(root + "/versions/" + v + "/bin/" + cmd))) v.clear();
        } else if (shim.find("asdf exec ") != std::string::npos) {
            v = run.var(asdf_var);
            if (v.empty()) {
                std::string home = run.var("HOME");
                std::string found = find_up(run, run.root, ".tool-versions")
                                        .value_or(home + "/.tool-versions");
                if (is_file(run.at(found))) {
                    for (const auto& line : read_lines(read_file(run.at(found)).value_or(""), 3)) {
                        auto w = words(line, 3);
                        v = w[0] == plugin ? w[1] : "";
                        if (w[0] == plugin) break;
                    }
                }
            }
            if (v.empty() || !executable(run.at(root + "/installs/" + plugin + "/" + v + "/bin/" + cmd))) v.clear();
        }
    } else if (ends_with(path, bin)) {
        std::string above = path.substr(0, path.size() - bin.size());
        bool named = false;
        for (size_t k = 0; k + 1 < above.size() && !named; ++k) {
            if (above[k] != '/') continue;
            char c = above[k + 1];
            named = (c >= '0' && c <= '9') ||
                    (c == 'v' && k + 2 < above.size() && above[k + 2] >= '0' && above[k + 2] <= '9');
        }
        if (named) {
            std::string dir = path.substr(0, path.rfind("/bin/"));
            v = dir.substr(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/') + 1);
        }
    }
    if (!v.empty() && v[0] == 'v') v.erase(0, 1);
    return is_release(v) ? v : "";
}

// A runtime's line as the detection prints it ("Python 3.12.1"), from its
// version text.
std::string runtime_line(const char* name, const std::string& v) { return v.empty() ? "" : name + (" " + v); }

// True when `exe` answers `--version` from its own file alone: an
// executable (ELF) file named after the runtime, reached through links,
// not a version manager's shim or a program standing in for several
// versions (those choose by directory, file or variable).
bool version_is_the_files(const std::string& exe, std::string_view stem) {
    char real[PATH_MAX];
    if (!::realpath(exe.c_str(), real)) return false;
    std::string_view r = real;
    std::string_view base = r.substr(r.rfind('/') + 1);
    if (!base.starts_with(stem) || r.find("/shims/") != std::string_view::npos) return false;
    auto head = read_file(real, 4);
    return head && *head == std::string_view("\x7f" "ELF", 4);
}

// A runtime's version line: read from disk where the manager's files name
// it (version_on_disk), kept from an earlier run of the very same program
// file, or from `<program> --version` (`run` false: nullopt where the
// program would have to run).
struct RuntimeProbe {
    const char* cmd;      // "python3", "node"
    const char* name;     // "Python", "Node"
    const char* plugin;   // asdf's plugin
    const char* var;      // pyenv-style variable
    const char* file;     // pyenv-style version file
    const char* asdf_var;
    bool merge_err;       // `2>&1`: Python printed its version on the error stream once
};
constexpr RuntimeProbe kPython{"python3", "Python", "python", "PYENV_VERSION", ".python-version", "ASDF_PYTHON_VERSION", true};
constexpr RuntimeProbe kNode{"node", "Node", "nodejs", "NODENV_VERSION", ".node-version", "ASDF_NODEJS_VERSION", false};

// Without running anything: the line, or nullopt when the program must run.
std::optional<std::string> runtime_known(NativeRun& run, const RuntimeProbe& rt, context_cache::Store* kept) {
    auto exe = command_path(run, rt.cmd);
    if (!exe) return std::string();
    std::string v = version_on_disk(run, rt.cmd, rt.plugin, rt.var, rt.file, rt.asdf_var);
    if (!v.empty()) return runtime_line(rt.name, v);
    if (kept && version_is_the_files(*exe, std::string_view(rt.cmd).substr(0, 4)))
        if (auto a = kept->get(rt.cmd, *exe); a && a->is_string()) return a->get<std::string>();
    return std::nullopt;
}

// `<program> --version`, kept for the next run when its answer is the file's.
std::string runtime_run(NativeRun& run, const RuntimeProbe& rt, context_cache::Store* kept) {
    auto exe = command_path(run, rt.cmd);
    if (!exe) return {};
    const bool keep = kept && version_is_the_files(*exe, std::string_view(rt.cmd).substr(0, 4));
    std::vector<context_cache::Source> from{{context_cache::Look::full, *exe}};
    const context_cache::Snapshot before = keep ? context_cache::snapshot(from) : context_cache::Snapshot{};
    Output o = run_program(run, {*exe, "--version"}, rt.merge_err);
    std::string v;
    if (rt.merge_err) {
        // `python3 --version 2>&1 | awk '{print $2}'`: the second word of each line.
        std::string printed;
        for (size_t pos = 0; pos < o.text.size();) {
            size_t nl = o.text.find('\n', pos);
            if (nl == std::string::npos) nl = o.text.size();
            auto w = words(std::string_view(o.text).substr(pos, nl - pos), 3);
            printed += w[1].substr(0, w[1].find_first_of(" \t")) + "\n";
            pos = nl + 1;
        }
        v = substituted(printed);
    } else {
        v = substituted(o.text);
        if (!v.empty() && v[0] == 'v') v.erase(0, 1);
    }
    std::string line = runtime_line(rt.name, v);
    // A clean answer only: a program that failed may answer otherwise next time.
    if (keep && o.status == 0 && !run.halt.stop_requested() && !run.timed_out)
        kept->put(rt.cmd, *exe, std::move(from), before, line);
    return line;
}

// A section's text as the script prints it: read back line by line, each
// line ended by a line feed, NUL bytes dropped.
std::string as_read(std::string text) {
    std::erase(text, '\0');
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

const std::set<std::string, std::less<>>& unlisted_names() {
    static const std::set<std::string, std::less<>> names{"node_modules", "__pycache__", ".pytest_cache",
                                                         ".mypy_cache", ".ruff_cache", ".tox", ".coverage",
                                                         ".eggs", "dist", "build"};
    return names;
}

std::string section_files(const NativeRun& run) {
    // `ls -1` prints the names without the hidden ones, a name with a line
    // feed as two lines; `.zorvane` is added; then the filter and `sort -u`.
    std::set<std::string> names;
    auto add = [&](const std::string& name) {
        size_t pos = 0;
        while (true) {
            size_t nl = name.find('\n', pos);
            std::string part = name.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            if (!unlisted_names().contains(part)) names.insert(part);
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
    };
    if (DIR* d = ::opendir(run.root.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') add(e->d_name);
        ::closedir(d);
    }
    if (exists(run.at(".zorvane"))) add(".zorvane");
    if (names.empty()) return {};
    const size_t total = names.size(), shown = std::min<size_t>(total, 20);
    std::string out = fmt::format("**Files** ({} shown):\n", shown);
    size_t i = 0;
    for (const auto& f : names) {
        if (i++ == shown) break;
        out += "- " + f + (is_dir(run.at(f)) ? "/" : "") + "\n";
    }
    if (total > 20) out += fmt::format("... ({} more files)\n", total - 20);
    return out + "\n";
}

std::string section_package_managers(const NativeRun& run) {
    auto f = [&](const char* name) { return is_file(run.at(name)); };
    std::string py, node, out;
    if (f("uv.lock")) py = "uv";
    else if (f("poetry.lock")) py = "poetry";
    else if (f("Pipfile.lock") || f("Pipfile")) py = "pipenv";
    else if (f("pyproject.toml")) {
        if (has_line_starting(run.at("pyproject.toml"), {"[tool.uv.", "[tool.uv]"})) py = "uv";
        else if (has_line_starting(run.at("pyproject.toml"), {"[tool.poetry.", "[tool.poetry]"})) py = "poetry";
        else py = "pip";
    } else if (f("requirements.txt")) py = "pip";
    if (f("bun.lockb") || f("bun.lock")) node = "bun";
    else if (f("pnpm-lock.yaml")) node = "pnpm";
    else if (f("yarn.lock")) node = "yarn";
    else if (f("package-lock.json") || f("package.json")) node = "npm";
    if (!py.empty()) out = "Python: " + py;
    if (!node.empty()) out += (out.empty() ? "" : ", ") + std::string("Node: ") + node;
    return out.empty() ? "" : "**Package Manager**: " + out + "\n\n";
}

std::string section_test_command(const NativeRun& run) {
    std::string cmd;
    if (is_file(run.at("Makefile")) && has_line_starting(run.at("Makefile"), {"test:", "tests:"})) cmd = "make test";
    else if (is_file(run.at("pyproject.toml"))) {
        if (has_line_starting(run.at("pyproject.toml"), {"[tool.pytest"}) || is_file(run.at("pytest.ini")) ||
            is_dir(run.at("tests")) || is_dir(run.at("test")))
            cmd = "pytest";
    } else if (is_file(run.at("package.json")) &&
               read_file(run.at("package.json")).value_or("").find("\"test\"") != std::string::npos)
        cmd = "npm test";
    return cmd.empty() ? "" : "**Run Tests**: `" + cmd + "`\n\n";
}

std::string section_makefile(const NativeRun& run, bool show_root, const std::string& git_root) {
    std::string mf;
    if (is_file(run.at("Makefile"))) mf = "Makefile";
    else if (show_root && is_file(run.at(git_root + "/Makefile"))) mf = git_root + "/Makefile";
    if (mf.empty()) return {};
    std::string head;
    size_t lines = 0;
    bool readable = false;
    int fd = ::open(run.at(mf).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        readable = true;
        char buf[65536];
        // Read until the 21st line feed: enough for `head -n 20` and `wc -l > 20`.
        while (lines <= 20) {
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            for (ssize_t i = 0; i < r && lines <= 20; ++i) {
                if (lines < 20) head += buf[i];
                if (buf[i] == '\n') ++lines;
            }
        }
        ::close(fd);
    }
    std::string out = "**Makefile** (`" + mf + "`, first 20 lines):\n```makefile\n" + head;
    if (readable && lines > 20) out += "... (truncated)\n";
    return out + "```\n";
}

// What git's branch and main-branch questions answer, read from the
// repository's own files where they hold the plain layout: HEAD naming a
// branch, refs that are loose files or lines of packed-refs holding object
// names. Anything else (a detached or odd HEAD, a symbolic or unreadable
// ref, another ref store, git variables that move the repository) gives
// nullopt, and git itself is asked, as before.
struct GitRefs {
    std::string branch;  // as `git branch --show-current` prints it
    std::string mains;   // "`main`, `master`": those of the two that exist
};

bool object_name(std::string_view s) {
    if (s.size() != 40 && s.size() != 64) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A branch name git would have written: printable ASCII without the
// characters refs refuse, no empty or dot-led component, no ".lock" ending.
bool plain_branch_name(std::string_view n) {
    if (n.empty() || n.find("..") != std::string_view::npos || n.find("@{") != std::string_view::npos) return false;
    for (unsigned char c : n)
        if (c <= ' ' || c >= 0x7f || std::strchr("~^:?*[\\", c)) return false;
    size_t pos = 0;
    while (true) {
        size_t slash = n.find('/', pos);
        std::string_view part = n.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (part.empty() || part[0] == '.' || part.ends_with(".lock")) return false;
        if (slash == std::string_view::npos) return true;
        pos = slash + 1;
    }
}

enum class Loose { missing, object, other };

// A loose ref file: absent, holding an object name, or anything else.
Loose loose_ref(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Loose::missing : Loose::other;
    if (!S_ISREG(st.st_mode)) return Loose::other;
    auto text = read_file(path, 128);
    if (!text || text->empty() || text->back() != '\n') return Loose::other;
    return object_name(std::string_view(*text).substr(0, text->size() - 1)) ? Loose::object : Loose::other;
}

std::optional<GitRefs> git_refs_on_disk(const NativeRun& run, const std::string& git_dir) {
    // Variables that leave the repository's files where they are and the
    // refs as they are (editors, the network transports and their
    // certificates, tracing to the discarded error stream, the choice of the
    // user's and the system's configuration files, which the plain layout
    // read here does not consult either); any other GIT_ variable sends the
    // questions to git.
    static constexpr std::string_view harmless[] = {
        "GIT_EDITOR=", "GIT_SEQUENCE_EDITOR=", "GIT_PAGER=", "GIT_SSH=", "GIT_SSH_COMMAND=", "GIT_SSH_VARIANT=",
        "GIT_ASKPASS=", "GIT_TERMINAL_PROMPT=", "GIT_MERGE_AUTOEDIT=", "GIT_AUTHOR_", "GIT_COMMITTER_", "GIT_SSL_",
        "GIT_HTTP_", "GIT_CURL_", "GIT_PROXY_", "GIT_TRACE", "GIT_ALLOW_PROTOCOL=", "GIT_PROTOCOL_FROM_USER=",
        "GIT_CONFIG_GLOBAL=", "GIT_CONFIG_SYSTEM=", "GIT_CONFIG_NOSYSTEM="};
    for (const auto& e : run.env)
        if (e.starts_with("GIT_") &&
            std::none_of(std::begin(harmless), std::end(harmless), [&](std::string_view h) { return e.starts_with(h); }))
            return std::nullopt;
    if (git_dir.empty() || git_dir[0] != '/') return std::nullopt;
    // A linked work tree keeps its HEAD apart and shares the refs.
    std::string common = git_dir;
    struct stat st;
    if (::lstat((git_dir + "/commondir").c_str(), &st) == 0) {
        auto text = read_file(git_dir + "/commondir", 4096);
        if (!text || text->empty() || text->back() != '\n') return std::nullopt;
        std::string c = text->substr(0, text->size() - 1);
        if (c.empty() || c.find('\n') != std::string::npos) return std::nullopt;
        common = c[0] == '/' ? c : git_dir + "/" + c;
    } else if (errno != ENOENT) {
        return std::nullopt;
    }
    if (exists(common + "/reftable") || !is_dir(common + "/refs/heads")) return std::nullopt;

    auto head = read_file(git_dir + "/HEAD", 4096);
    constexpr std::string_view kRef = "ref: refs/heads/";
    if (!head || !head->starts_with(kRef) || head->back() != '\n') return std::nullopt;
    GitRefs refs;
    refs.branch = head->substr(kRef.size(), head->size() - kRef.size() - 1);
    if (!plain_branch_name(refs.branch)) return std::nullopt;
    // The branch may be unborn (no file, nothing packed): git names it all the same.
    if (loose_ref(common + "/refs/heads/" + refs.branch) == Loose::other) return std::nullopt;

    std::optional<std::string> packed;
    if (::lstat((common + "/packed-refs").c_str(), &st) == 0) {
        constexpr size_t kMost = 64u << 20;
        if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) >= kMost) return std::nullopt;
        packed = read_file(common + "/packed-refs", kMost);
        if (!packed || packed->size() != static_cast<size_t>(st.st_size)) return std::nullopt;
    } else if (errno != ENOENT) {
        return std::nullopt;
    }
    bool packed_main[2] = {false, false};
    if (packed) {
        std::string_view t = *packed;
        for (size_t pos = 0; pos < t.size();) {
            size_t nl = t.find('\n', pos);
            if (nl == std::string_view::npos) return std::nullopt;  // git writes whole lines
            std::string_view line = t.substr(pos, nl - pos);
            pos = nl + 1;
            if (line.starts_with('#')) continue;
            if (line.starts_with('^')) {
                if (!object_name(line.substr(1))) return std::nullopt;
                continue;
            }
            size_t sp = line.find(' ');
            if (sp == std::string_view::npos || !object_name(line.substr(0, sp))) return std::nullopt;
            std::string_view name = line.substr(sp + 1);
            if (name == "refs/heads/main") packed_main[0] = true;
            if (name == "refs/heads/master") packed_main[1] = true;
        }
    }
    const char* names[2] = {"main", "master"};
    for (int i = 0; i < 2; ++i) {
        Loose l = loose_ref(common + "/refs/heads/" + names[i]);
        if (l == Loose::other) return std::nullopt;
        if (l == Loose::object || packed_main[i])
            refs.mains += (refs.mains.empty() ? "`" : ", `") + std::string(names[i]) + "`";
    }
    return refs;
}

// The directory as the shell's $PWD names it: the inherited PWD, as it is,
// when it is an absolute name of the same directory, else the physical one.
std::string logical_dir(const NativeRun& run, const std::string& physical) {
    std::string pwd = run.var("PWD");
    struct stat a, b;
    if (!pwd.empty() && pwd[0] == '/' && stat_of(pwd, a) && stat_of(run.root, b) && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
        return pwd;
    return physical;
}

// ---------------------------------------------------------------- kept answers

using context_cache::Look;
using context_cache::Source;

// The names tree is told to leave out (-I) and does not descend into.
const std::set<std::string, std::less<>>& tree_left_out() {
    static const std::set<std::string, std::less<>> names{"node_modules", ".venv",  "__pycache__", ".pytest_cache",
                                                         ".git",         ".mypy_cache", ".ruff_cache", ".tox",
                                                         ".coverage",    ".eggs",       "dist",        "build"};
    return names;
}
constexpr const char* kTreeLeftOut =
    "node_modules|.venv|__pycache__|.pytest_cache|.git|.mypy_cache|.ruff_cache|.tox|.coverage|.eggs|dist|build";

// What tree's listing is read from: its program, and every directory whose
// entries it lists (three levels: the directory and two below it, hidden
// and left-out ones and links not entered). A new, removed or renamed entry
// changes its directory's times. Nullopt when there are more than can be
// kept (the listing is then made anew each time).
std::optional<std::vector<Source>> tree_sources(const std::string& tree, const std::string& root) {
    std::vector<Source> out{{Look::full, tree}};
    std::vector<std::pair<std::string, int>> todo{{root, 0}};
    for (size_t i = 0; i < todo.size(); ++i) {
        auto [dir, depth] = todo[i];
        out.push_back({Look::link, dir});
        if (out.size() > context_cache::MAX_SOURCES) return std::nullopt;
        if (depth == 2) continue;
        DIR* d = ::opendir(dir.c_str());
        if (!d) continue;  // tree says so in its listing; the directory's times hold that too
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.' || tree_left_out().contains(e->d_name)) continue;
            std::string p = dir + "/" + e->d_name;
            unsigned char type = e->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (::lstat(p.c_str(), &st) == 0) type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
            }
            // A link is listed, not entered; what it leads to decides where
            // it sorts (directories first).
            if (type == DT_LNK) out.push_back({Look::kind, p});
            if (type == DT_DIR) todo.emplace_back(std::move(p), depth + 1);
            if (out.size() > context_cache::MAX_SOURCES) break;
        }
        ::closedir(d);
        if (out.size() > context_cache::MAX_SOURCES) return std::nullopt;
    }
    return out;
}

// A git configuration file that pulls in others (include, includeIf): what
// those hold cannot be looked at here, so no answer read with it is kept.
bool includes_others(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    if (path == "/dev/null" && S_ISCHR(st.st_mode)) return false;  // a configuration switched off
    if (!S_ISREG(st.st_mode) || st.st_size > 256 * 1024) return true;
    auto text = read_file(path, 256 * 1024 + 1);
    if (!text) return true;
    std::string lower = *text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("include") != std::string::npos;
}

// What git's answer to where the work tree is comes from, before it is
// known: its program, its configuration files (the user's and the system's,
// where safe.directory lives) and, in the directory and each one above it,
// the entries git looks for (".git", and what makes a bare repository) and
// the directory itself (its owner, its file system). Nullopt when a
// configuration file includes others.
std::optional<std::vector<Source>> git_place_sources(const NativeRun& run, const std::string& git,
                                                     const std::string& cwd_real) {
    std::vector<Source> out{{Look::full, git}};
    const std::string home = run.var("HOME");
    std::vector<std::string> configs;
    if (run.has_var("GIT_CONFIG_GLOBAL")) {
        configs.push_back(run.var("GIT_CONFIG_GLOBAL"));
    } else {
        std::string xdg = run.var("XDG_CONFIG_HOME");
        if (xdg.empty() && !home.empty()) xdg = home + "/.config";
        if (!xdg.empty()) configs.push_back(xdg + "/git/config");
        if (!home.empty()) configs.push_back(home + "/.gitconfig");
    }
    if (!run.has_var("GIT_CONFIG_NOSYSTEM")) configs.push_back(run.has_var("GIT_CONFIG_SYSTEM") ? run.var("GIT_CONFIG_SYSTEM") : "/etc/gitconfig");
    for (const auto& c : configs) {
        if (c.empty() || c[0] != '/' || includes_others(c)) return std::nullopt;
        out.push_back({Look::full, c});
    }
    for (std::string d = cwd_real;;) {
        out.push_back({Look::node, d});
        const std::string base = d == "/" ? "" : d;
        struct stat st;
        // A .git directory changes with every command run in it: only which one it is counts here.
        const bool git_dir = ::lstat((base + "/.git").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        out.push_back({git_dir ? Look::node : Look::link, base + "/.git"});
        for (const char* name : {"/HEAD", "/objects", "/refs", "/commondir"}) out.push_back({Look::node, base + name});
        if (d == "/") break;
        d = d.substr(0, std::max<size_t>(d.rfind('/'), 1));
    }
    return out;
}

// The repository's own files that git reads to answer, once it is known:
// added after the program ran. Nullopt when its configuration includes others.
std::optional<std::vector<Source>> git_dir_sources(const std::string& git_dir) {
    std::vector<Source> out{{Look::node, git_dir}, {Look::full, git_dir + "/HEAD"}, {Look::link, git_dir + "/gitdir"},
                            {Look::full, git_dir + "/config.worktree"}, {Look::link, git_dir + "/commondir"}};
    std::string common = git_dir;
    if (auto text = read_file(git_dir + "/commondir", 4096)) {
        std::string c = substituted(*text);
        if (c.empty() || c.find('\n') != std::string::npos) return std::nullopt;
        common = c[0] == '/' ? c : git_dir + "/" + c;
    }
    for (const std::string& config : {git_dir + "/config", common + "/config"})
        if (includes_others(config)) return std::nullopt;
    out.push_back({Look::full, common + "/config"});
    out.push_back({Look::node, common + "/objects"});
    out.push_back({Look::node, common + "/refs"});
    return out;
}

// Where git finds the work tree: inside one (its top level and the
// repository's directory) or not.
struct GitPlace {
    bool inside = false;
    std::string top, dir;
};

std::optional<std::string> detect_natively(const LocalShellBackend& shell, std::stop_token stop,
                                           const std::function<void()>& started) {
    NativeRun run;
    run.root = shell.root();
    run.env = child_environment(shell.extra_env());
    run.deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(LOCAL_CONTEXT_TIMEOUT * 1000));
    std::stop_callback on_stop(stop, [&] { run.halt.request_stop(); });

    char real[PATH_MAX];
    if (!::realpath(run.root.c_str(), real)) {
        logger().warning(fmt::format("Local context detection failed (backend: {}); context will be omitted from "
                                     "system prompt: cannot enter {}: {}",
                                     type_name(shell), run.root, std::strerror(errno)));
        return std::nullopt;
    }
    const std::string cwd_real = real;
    run.root = cwd_real;
    const std::string cwd = logical_dir(run, cwd_real);
    // The shell exports its $PWD to what it starts (a version manager's shim reads it).
    std::erase_if(run.env, [](const std::string& e) { return e.rfind("PWD=", 0) == 0; });
    run.env.push_back("PWD=" + cwd);

    // Answers kept from an earlier run, used where what they were read from
    // is unchanged; the rest is asked anew (and kept for the next run).
    std::optional<context_cache::Store> store;
    try {
        store.emplace(context_cache::cache_path(), cwd_real, cwd, context_cache::environment_digest(run.env));
    } catch (const std::exception& e) {
        logger().debug(std::string("Local context: no kept answers: ") + e.what());
    }
    context_cache::Store* kept = store ? &*store : nullptr;

    bool in_git = false;
    size_t changes = 0;
    std::optional<GitRefs> refs;
    std::string git_root, git_line, runtimes_py, runtimes_node, tree;
    // What needs a program, decided before any starts.
    std::optional<std::string> known_py = runtime_known(run, kPython, kept);
    std::optional<std::string> known_node = runtime_known(run, kNode, kept);
    const std::optional<std::string> git = command_path(run, "git");
    std::optional<GitPlace> place;
    if (git && kept)
        if (auto a = kept->get("git", *git); a && a->is_object() && a->contains("inside")) {
            place.emplace();
            place->inside = (*a)["inside"] == true;
            place->top = a->value("top", "");
            place->dir = a->value("dir", "");
        }
    const std::optional<std::string> tree_exe = command_path(run, "tree");
    std::optional<std::string> known_tree;
    if (tree_exe && kept)
        if (auto a = kept->get("tree", *tree_exe); a && a->is_string()) known_tree = a->get<std::string>();
    if (known_py) runtimes_py = *known_py;
    if (known_node) runtimes_node = *known_node;
    if (known_tree) tree = *known_tree;
    if (place && place->inside) {
        in_git = true;
        git_root = place->top;
        refs = git_refs_on_disk(run, place->dir);
    }

    // The branch questions of a repository whose refs are not plain files.
    auto ask_refs = [&](const std::string& git) {
        refs.emplace();
        std::string listed;
        std::jthread for_each([&] {
            listed = run_program(run, {git, "for-each-ref", "--format=%(refname)", "refs/heads/main",
                                       "refs/heads/master"}, false).text;
        });
        refs->branch = substituted(run_program(run, {git, "branch", "--show-current"}, false).text);
        if (refs->branch.empty())
            refs->branch = substituted(run_program(run, {git, "rev-parse", "--abbrev-ref", "HEAD"}, false).text);
        for_each.join();
        std::istringstream words_of(listed);
        for (std::string ref; words_of >> ref;)
            if (ref == "refs/heads/main" || ref == "refs/heads/master")
                refs->mains += (refs->mains.empty() ? "`" : ", `") + ref.substr(11) + "`";
    };
    const bool ask_status = git && (!place || place->inside);
    const bool ask_place = git && !place;
    const bool ask_branch = place && place->inside && !refs;
    const bool ask_tree = tree_exe && !known_tree;
    const bool any = !known_py || !known_node || ask_status || ask_place || ask_tree;
    if (!any) {
        started();
    } else {
        // The guardian and the spawning thread first, then the jobs: every
        // thread of the detection exists before `started` is told.
        guardian::ensure();
        std::vector<std::jthread> jobs;
        // The slowest programs first: they are started one after another.
        if (!known_node) jobs.emplace_back([&] { guarded(run, [&] { runtimes_node = runtime_run(run, kNode, kept); }); });
        if (ask_status) {
            // The status, the slowest question, starts with the first; its
            // count is used only inside a work tree. It reads the whole work
            // tree, so its answer is never kept.
            jobs.emplace_back([&] { guarded(run, [&] {
                changes = run_program(run, {*git, "-c", "core.fsmonitor=false", "status", "--short"}, false, 0,
                                      false).lines;
            }); });
        }
        if (ask_branch) jobs.emplace_back([&] { guarded(run, [&] { ask_refs(*git); }); });
        if (ask_place) {
            jobs.emplace_back([&] { guarded(run, [&] {
                std::optional<std::vector<Source>> from;
                context_cache::Snapshot before;
                if (kept && (from = git_place_sources(run, *git, cwd_real))) before = context_cache::snapshot(*from);
                Output top = run_program(run, {*git, "rev-parse", "--show-toplevel", "--absolute-git-dir"}, false);
                const bool clean = !run.halt.stop_requested() && !run.timed_out;
                if (top.status != 0) {
                    // Not inside a work tree (git said so and ended by itself).
                    if (from && clean && top.status == 128)
                        kept->put("git", *git, std::move(*from), before, Value{{"inside", false}});
                    return;
                }
                // Two whole lines: the top level, then the repository's directory.
                const size_t first = top.text.find('\n');
                if (std::count(top.text.begin(), top.text.end(), '\n') == 2 && top.text.back() == '\n') {
                    git_root = top.text.substr(0, first);
                    const std::string dir = top.text.substr(first + 1, top.text.size() - first - 2);
                    refs = git_refs_on_disk(run, dir);
                    if (from && clean && !dir.empty() && dir[0] == '/')
                        if (auto more = git_dir_sources(dir)) {
                            from->insert(from->end(), more->begin(), more->end());
                            kept->put("git", *git, std::move(*from), before,
                                      Value{{"inside", true}, {"top", git_root}, {"dir", dir}});
                        }
                } else {
                    // A name with a line feed in it: the plain question.
                    top = run_program(run, {*git, "rev-parse", "--show-toplevel"}, false);
                    if (top.status != 0) return;
                    git_root = substituted(top.text);
                }
                in_git = true;
                if (!refs) ask_refs(*git);
            }); });
        }
        if (ask_tree) {
            jobs.emplace_back([&] { guarded(run, [&] {
                std::optional<std::vector<Source>> from;
                context_cache::Snapshot before;
                if (kept && (from = tree_sources(*tree_exe, cwd_real))) before = context_cache::snapshot(*from);
                Output o = run_program(run, {*tree_exe, "-L", "3", "--dirsfirst", "--noreport", "-I", kTreeLeftOut},
                                       false, 22);
                tree = substituted(o.text);
                if (from && o.status == 0 && !run.halt.stop_requested() && !run.timed_out)
                    kept->put("tree", *tree_exe, std::move(*from), before, tree);
            }); });
        }
        started();
        if (!known_py) guarded(run, [&] { runtimes_py = runtime_run(run, kPython, kept); });
    }
    if (store) {
        if (!store->used().empty())
            logger().debug("Local context: kept answers used for " + fmt::format("{}", fmt::join(store->used(), ", ")));
        // Only what a finished detection learnt: a stopped one returns nothing.
        if (!stop.stop_requested() && !run.halt.stop_requested() && !run.failed && !run.timed_out) store->save();
    }
    if (in_git && refs) {
        git_line = "**Git**: Current branch `" + refs->branch + "`";
        if (!refs->mains.empty()) git_line += ", main branch available: " + refs->mains;
        if (changes == 1) git_line += ", 1 uncommitted change";
        else if (changes > 1) git_line += fmt::format(", {} uncommitted changes", changes);
        git_line += "\n\n";
    }
    if (stop.stop_requested()) {
        logger().debug("Local context detection stopped");
        return std::nullopt;
    }
    if (run.halt.stop_requested() || run.failed) {
        // Ctrl-C ended a program (the run reports it), or one failed.
        logger().warning("Local context detection did not finish; context will be omitted from system prompt");
        return std::nullopt;
    }
    if (run.timed_out) {
        logger().warning(fmt::format("Local context detection timed out after {} seconds", LOCAL_CONTEXT_TIMEOUT));
        return std::nullopt;
    }

    std::string out = "## Local Context\n\n**Current Directory**: `" + cwd + "`\n\n";
    const bool show_root = !git_root.empty() && git_root != cwd_real && git_root != cwd;
    auto f = [&](const char* name) { return is_file(run.at(name)); };
    auto d = [&](const char* name) { return is_dir(run.at(name)); };
    std::string lang;
    if (f("pyproject.toml") || f("setup.py")) lang = "python";
    else if (f("package.json")) lang = "javascript/typescript";
    else if (f("Cargo.toml")) lang = "rust";
    else if (f("go.mod")) lang = "go";
    else if (f("pom.xml") || f("build.gradle")) lang = "java";
    const bool monorepo = f("lerna.json") || f("pnpm-workspace.yaml") || d("packages") || (d("libs") && d("apps")) ||
                          d("workspaces");
    std::string envs;
    if (d(".venv") || d("venv")) envs = ".venv";
    if (d("node_modules")) envs += (envs.empty() ? "" : ", ") + std::string("node_modules");
    if (!lang.empty() || show_root || monorepo || !envs.empty()) {
        out += "**Project**:\n";
        if (!lang.empty()) out += "- Language: " + lang + "\n";
        if (show_root) out += "- Project root: `" + git_root + "`\n";
        if (monorepo) out += "- Monorepo: yes\n";
        if (!envs.empty()) out += "- Environments: " + envs + "\n";
        out += "\n";
    }
    out += as_read(section_package_managers(run));
    std::string rt = runtimes_py;
    if (!runtimes_node.empty()) rt += (rt.empty() ? "" : ", ") + runtimes_node;
    if (!rt.empty()) out += as_read("**Runtimes**: " + rt + "\n\n");
    if (in_git) out += as_read(git_line);
    out += as_read(section_test_command(run));
    out += as_read(section_files(run));
    if (!tree.empty()) out += as_read("**Tree** (3 levels):\n```text\n" + tree + "\n```\n\n");
    out += as_read(section_makefile(run, show_root, git_root));
    return trim(out);
}

}  // namespace

std::string detect_context_command() {
    std::string quoted = "'";
    for (char c : DETECT_CONTEXT_SCRIPT) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "bash -c " + quoted + "'";
}

std::string build_mcp_context(const std::vector<MCPServerInfo>& servers) {
    if (servers.empty()) return {};
    size_t total = 0;
    for (const auto& s : servers) total += s.tools.size();
    std::string out = fmt::format("**MCP Servers** ({} servers, {} tools):", servers.size(), total);
    for (const auto& s : servers) {
        out += "\n- **" + s.name + "** (" + s.transport + "): ";
        if (s.tools.empty()) {
            out += "(no tools)";
            continue;
        }
        size_t shown = std::min(s.tools.size(), MCP_TOOLS_SHOWN);
        for (size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + s.tools[i].name;
        if (s.tools.size() > MCP_TOOLS_SHOWN) out += fmt::format(", and {} more", s.tools.size() - MCP_TOOLS_SHOWN);
    }
    return out;
}

std::optional<std::string> detect_local_context(const BackendPtr& backend, std::stop_token stop,
                                                const std::function<void()>& started) {
    auto started_once = [&] {
        if (started) started();
    };
    if (!backend || !backend->can_execute()) {
        logger().debug("Local context detection skipped: the backend does not run commands");
        return std::nullopt;
    }
    ExecuteResponse r;
    try {
        if (auto* shell = dynamic_cast<const LocalShellBackend*>(backend.get()))
            return detect_natively(*shell, stop, started_once);
        started_once();
        r = backend->execute(detect_context_command(), LOCAL_CONTEXT_TIMEOUT, stop);
    } catch (const std::exception& e) {
        logger().warning(fmt::format(
            "Local context detection failed (backend: {}); context will be omitted from system prompt: {}",
            type_name(*backend), e.what()));
        return std::nullopt;
    }
    std::string out = trim(r.output);
    if (r.exit_code != 0 && stop.stop_requested()) {
        // Nobody waits for it any more (a run that ended before its first
        // model call): no warning about the script that was stopped.
        logger().debug("Local context detection stopped");
        return std::nullopt;
    }
    if (r.exit_code != 0) {
        logger().warning(fmt::format("Local context detection exited with status {}{}: {}", r.exit_code,
                                     r.timed_out ? " (timed out)" : "", out.substr(0, 200)));
        return std::nullopt;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

LocalContextPrefetch::LocalContextPrefetch(BackendPtr backend) : backend_(std::move(backend)) {
    start([this](std::stop_token stop) {
        return detect_local_context(backend_, stop, [this] {
            std::lock_guard lock(mutex_);
            started_ = true;
            done_cv_.notify_all();
        });
    });
}

LocalContextPrefetch::LocalContextPrefetch(BackendPtr backend, Source source)
    : backend_(std::move(backend)), started_(true) {
    start(std::move(source));
}

void LocalContextPrefetch::start(Source source) {
    thread_ = std::jthread([this, source = std::move(source)](std::stop_token stop) {
        std::optional<std::string> out;
        try {
            out = source(stop);
        } catch (const std::exception& e) {
            logger().warning(fmt::format("Local context detection failed; context will be omitted from system prompt: {}",
                                         e.what()));
        } catch (...) {
            // An interrupt while the script runs: the run itself reports it.
        }
        std::lock_guard lock(mutex_);
        result_ = std::move(out);
        done_ = true;
        done_cv_.notify_all();
    });
}

LocalContextPrefetch::~LocalContextPrefetch() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void LocalContextPrefetch::wait_started() {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [this] { return started_ || done_; });
}

std::optional<std::string> LocalContextPrefetch::take(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!done_cv_.wait(lock, stop, [this] { return done_; })) return std::nullopt;
    if (taken_) return std::nullopt;
    taken_ = true;
    return std::move(result_);
}

LocalContextMiddleware::LocalContextMiddleware(BackendPtr backend, std::vector<MCPServerInfo> mcp_server_info,
                                               std::shared_ptr<LocalContextPrefetch> prefetch)
    : backend_(std::move(backend)),
      mcp_context_(build_mcp_context(mcp_server_info)),
      prefetch_(std::move(prefetch)) {}

std::vector<ChannelSpec> LocalContextMiddleware::channels() const {
    return {ChannelSpec{kContext, false}, ChannelSpec{kRefreshedAt, true}};
}

std::optional<std::string> LocalContextMiddleware::detect(std::stop_token stop) const {
    return detect_local_context(backend_, stop);
}

std::shared_ptr<LocalContextPrefetch> LocalContextMiddleware::claim_prefetch() {
    std::lock_guard lock(prefetch_mutex_);
    return std::exchange(prefetch_, nullptr);
}

std::optional<StateUpdate> LocalContextMiddleware::before_agent(const AgentState& state, const Runtime& runtime) {
    // Only the first run may use the early detection; later ones would get
    // an outdated picture.
    std::shared_ptr<LocalContextPrefetch> prefetch = claim_prefetch();
    const Value* event = state.get(kSummarizationEvent);
    const Value* refreshed = state.get(kRefreshedAt);
    const Value* current = state.get(kContext);
    if (event && event->is_object() && event->contains("cutoff_index") && !(*event)["cutoff_index"].is_null()) {
        const Value& cutoff = (*event)["cutoff_index"];
        if (!refreshed || *refreshed != cutoff) {
            StateUpdate u;
            if (auto out = detect(runtime.stop_token())) u.channels[kContext] = *out;
            u.channels[kRefreshedAt] = cutoff;
            return u;
        }
    }
    if (current && current->is_string() && !current->get_ref<const std::string&>().empty()) return std::nullopt;
    auto out = prefetch ? prefetch->take(runtime.stop_token()) : detect(runtime.stop_token());
    if (!out) return std::nullopt;
    StateUpdate u;
    u.channels[kContext] = *out;
    return u;
}

ModelResponse LocalContextMiddleware::wrap_model_call(const ModelRequest& request, const ModelHandler& next) {
    std::string context;
    if (auto it = request.state.find(kContext); it != request.state.end() && it->is_string())
        context = it->get<std::string>();
    std::string section;
    for (const std::string* part : {&context, &mcp_context_})
        if (!part->empty()) section += (section.empty() ? "" : "\n\n") + *part;
    if (section.empty()) return next(request);
    return next(with_prompt_section(request, section));
}

}  // namespace vxdiag::agent
