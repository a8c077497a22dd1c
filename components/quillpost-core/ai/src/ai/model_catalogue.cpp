// The model manifest, its safety rules, the hardware probe and the readiness rule.

#include <sched.h>
#include <sys/statvfs.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "ai_errors_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_core/ai/ai_state.hpp"
#include "quillpost_net/url/url.hpp"

namespace quillpost_core::ai {

namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
using quillpost_core::ai_shared::kSlowTokensPerSecond;

using quillpost_core::ai_shared::ai_error;

// Compares ASCII ranges directly, so the result does not depend on the locale and a negative char
// is harmless, which is not true of std::isxdigit.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True for a real subdomain only. With domain "example.org", "cdn.example.org" passes because
// index 15 - 11 - 1 = 3 holds the dot; "badexample.org" fails on that character and "example.org"
// itself on the length. An empty domain is refused because any string ends with an empty one.
bool ends_with_domain(std::string_view host, std::string_view domain) {
  if (domain.empty() || host.size() <= domain.size() + 1) return false;
  return host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

// Covers reading only. Whether the entries and the selection make sense is decided by
// check_model_selection and download_set.
std::expected<ModelManifest, CoreError> parse_model_manifest(std::string_view text) {
  auto parsed = quillpost_contracts::json::read_json<ModelManifest>(text);
  if (!parsed) return std::unexpected(ai_error("AI model manifest is invalid"));
  return std::move(*parsed);
}

bool is_valid_model_entry(const Model& model, const ModelHub& hub) {
  const std::string_view name = model.filename;
  if (name.size() <= 4 || !name.ends_with(".gguf")) return false;
  // The filename is joined to the models directory, as in prune_standard_model, so a path
  // separator could make it point into another directory.
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  // The slash after the domain makes the host match in full; without it a longer host that merely
  // starts with main_domain would pass too.
  const std::string prefix = "https://" + hub.main_domain + "/";
  if (!std::string_view(model.url).starts_with(prefix)) return false;
  // A SHA-256 digest is 32 bytes, written as 64 hex digits. Both letter cases are accepted.
  if (model.sha256.size() != 64) return false;
  for (const char c : model.sha256) {
    if (!is_hex_digit(c)) return false;
  }
  return model.size_bytes > 0;
}

// Returns a pointer into the manifest, valid only while its model list is alive and unchanged.
// With duplicate ids the first entry wins; an unknown id gives null.
const Model* find_manifest_model(const ModelManifest& manifest, std::string_view id) {
  for (const auto& model : manifest.models) {
    if (model.id == id) return &model;
  }
  return nullptr;
}

// An id must pass twice: be named in the manifest's selection, and belong to a valid entry whose
// role is "language". Being listed among the models is not enough.
bool is_selectable_language_model(const ModelManifest& manifest, std::string_view id, const ModelHub& hub) {
  const auto& s = manifest.selection;
  if (id != s.standard_language_model_id && id != s.low_memory_language_model_id &&
      id != s.slow_fallback_language_model_id) {
    return false;
  }
  for (const auto& model : manifest.models) {
    if (model.id == id && model.role == "language" && is_valid_model_entry(model, hub)) return true;
  }
  return false;
}

// The standard and slow fallback models must differ, because prune_standard_model deletes the
// standard file while the fallback is in use; with one shared id it would delete the active model.
// The low-memory model may equal either of them.
std::expected<void, CoreError> check_model_selection(const ModelManifest& manifest, const ModelHub& hub) {
  const auto& s = manifest.selection;
  const bool valid = manifest.schema_version == 2 &&
                     s.standard_language_model_id != s.slow_fallback_language_model_id &&
                     is_selectable_language_model(manifest, s.standard_language_model_id, hub) &&
                     is_selectable_language_model(manifest, s.low_memory_language_model_id, hub) &&
                     is_selectable_language_model(manifest, s.slow_fallback_language_model_id, hub);
  if (!valid) return std::unexpected(ai_error("AI model selection manifest is invalid"));
  return {};
}

// Tier "C" gets the small model and any other string, "A" and "B" included, the standard one.
std::string default_language_model(const ModelManifest& manifest, std::string_view tier) {
  return tier == "C" ? manifest.selection.low_memory_language_model_id
                     : manifest.selection.standard_language_model_id;
}

std::expected<std::vector<Model>, CoreError> download_set(const ModelManifest& manifest,
                                                          std::string_view language_model_id,
                                                          const ModelHub& hub) {
  std::vector<Model> set;
  for (const auto& model : manifest.models) {
    if (model.id == language_model_id || model.role == "embedding") set.push_back(model);
  }
  // The set is meant to be one language model plus one embedding model. An unknown language id
  // leaves a single entry and a second embedding model makes three, and both are refused. The
  // returned entries are copies, independent of the manifest.
  bool valid = set.size() == 2;
  for (const auto& model : set) valid = valid && is_valid_model_entry(model, hub);
  if (!valid) return std::unexpected(ai_error("AI model manifest is incomplete or unsafe"));
  return set;
}

// Finds the MemTotal line and converts its KiB figure to bytes: "MemTotal: 16384 kB" gives 16384 *
// 1024 = 16777216. The unit word is not read. A malformed line is skipped and the search goes on;
// no usable line gives an empty result.
std::optional<std::uint64_t> read_mem_total(std::string_view meminfo) {
  constexpr std::string_view kPrefix = "MemTotal:";
  while (!meminfo.empty()) {
    const auto end = meminfo.find('\n');
    std::string_view line = meminfo.substr(0, end);
    meminfo = end == std::string_view::npos ? std::string_view{} : meminfo.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(kPrefix)) continue;
    line.remove_prefix(kPrefix.size());
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    const auto word_end = line.find_first_of(" \t");
    std::string_view word = line.substr(0, word_end);
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty()) continue;
    std::uint64_t value = 0;
    bool ok = true;
    for (const char c : word) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. The
      // limit is the largest value for which value * 10 + digit still fits in 64 bits.
      if (value > (UINT64_MAX - digit) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + digit;
    }
    if (!ok || value > UINT64_MAX / 1024) continue;
    return value * 1024;
  }
  return std::nullopt;
}

// The bounds are inclusive: exactly 16 GiB is "A", 15.6 GiB is "B" and anything under 8 GiB is
// "C". Unknown memory counts as "A", so a failed probe does not limit the choice of model.
std::string tier_for_memory(std::optional<std::uint64_t> memory_bytes) {
  if (!memory_bytes) return "A";
  if (*memory_bytes >= 16 * kGiB) return "A";
  if (*memory_bytes >= 8 * kGiB) return "B";
  return "C";
}

namespace {

std::optional<std::string> first_line_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// The whole text must be a number. "100000" works, while "max" or a number followed by a space
// gives no value, which processors_of then reads as no quota.
std::optional<std::int64_t> integer_of(std::string_view text) {
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

/// Processors a quota of `quota` per `period` allows, rounded up; none for no quota.
std::optional<std::size_t> processors_of(std::optional<std::int64_t> quota,
                                         std::optional<std::int64_t> period) {
  // Version 1 control groups write -1 for "no quota", so values of zero or less mean unlimited
  // here. The check also rules out a division by zero.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  // Adding period - 1 rounds up: a quota of 150000 per 100000 gives 249999 / 100000 = 2
  // processors.
  return static_cast<std::size_t>((*quota + *period - 1) / *period);
}

/// The quota of one control group directory, version 2 ("cpu.max") or version 1 ("cpu.cfs_quota_us").
std::optional<std::size_t> group_limit(const std::filesystem::path& group) {
  // Version 2 keeps both numbers on one line, so "200000 100000" gives 2 and "max 100000" gives no
  // limit. Once this file has been read, the version 1 files are not tried.
  if (const auto max = first_line_of(group / "cpu.max")) {
    const auto space = max->find(' ');
    if (space == std::string::npos) return std::nullopt;
    return processors_of(integer_of(std::string_view(*max).substr(0, space)),
                         integer_of(std::string_view(*max).substr(space + 1)));
  }
  const auto quota = first_line_of(group / "cpu.cfs_quota_us");
  const auto period = first_line_of(group / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return processors_of(integer_of(*quota), integer_of(*period));
}

/// The smallest quota of `path` and the groups above it under `mount`.
std::optional<std::size_t> limit_along(const std::filesystem::path& mount, std::filesystem::path path) {
  std::optional<std::size_t> limit;
  for (;;) {
    // relative_path() drops the leading slash; joining an absolute path would replace mount
    // altogether. A quota on a parent group also binds its children, so the smallest one counts: 4
    // under a parent with 2 gives 2.
    if (const auto own = group_limit(mount / path.relative_path()))
      limit = std::min(limit.value_or(*own), *own);
    // The test comes after the lookup so that the mount directory itself is included. For "/a/b"
    // the loop looks at a/b, then a, then mount, and stops.
    if (!path.has_relative_path()) break;
    path = path.parent_path();
  }
  return limit;
}

}  // namespace

std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& cgroup_root,
                                            const std::filesystem::path& proc_cgroup) {
  std::ifstream in(proc_cgroup);
  std::optional<std::size_t> limit;
  const auto take = [&limit](std::optional<std::size_t> found) {
    if (found) limit = std::min(limit.value_or(*found), *found);
  };
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find(':');
    // Splits at the first two colons only, since the path in the third field may contain colons
    // itself.
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::filesystem::path path = line.substr(second + 1);
    // Version 2 entries look like "0::/user.slice": hierarchy 0 and no controllers. Version 1
    // entries name theirs, as in "4:cpu,cpuacct:/group".
    if (line.substr(0, first) == "0" && controllers.empty()) {
      take(limit_along(cgroup_root, path));
      continue;
    }
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      // Names are compared whole, so "cpuset" and "cpuacct" do not pass for "cpu".
      if (name != "cpu") continue;
      // Version 1 hierarchies may be mounted under the joined name, such as "cpu,cpuacct", or
      // under plain "cpu", so both places are tried. A directory that does not exist adds no
      // limit.
      take(limit_along(cgroup_root / controllers, path));
      if (controllers != "cpu") take(limit_along(cgroup_root / "cpu", path));
    }
  }
  return limit;
}

std::size_t usable_processors(const std::filesystem::path& cgroup_root,
                              const std::filesystem::path& proc_cgroup) {
  // The processors this process may run on (its affinity mask), not all of the machine's.
  std::size_t processors = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call can fail, for instance when the kernel's mask is larger than cpu_set_t. The fallback
  // may in turn return 0 for "unknown", which becomes 1.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    processors = static_cast<std::size_t>(CPU_COUNT(&set));
  } else {
    const unsigned cores = std::thread::hardware_concurrency();
    processors = cores == 0 ? 1 : cores;
  }
  // A processor quota of the control group caps what the affinity mask allows.
  if (const auto quota = cgroup_cpu_limit(cgroup_root, proc_cgroup)) {
    // The smaller of the two limits wins: 8 allowed processors with a quota of 2 give 2, and 2
    // with a quota of 4 stay 2. The result is never below 1.
    processors = std::max<std::size_t>(1, std::min(processors, *quota));
  }
  return processors;
}

// A probe that fails does not stop the others; the field it would have filled is left as it was.
// The memory must be read before the tier, which is derived from it.
AiHardware probe_hardware(const std::filesystem::path& models_dir, const std::filesystem::path& meminfo,
                          const std::filesystem::path& cgroup_root,
                          const std::filesystem::path& proc_cgroup) {
  AiHardware hardware;
  std::ifstream in(meminfo, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    hardware.memory_bytes = read_mem_total(text.str());
  }
  hardware.tier = tier_for_memory(hardware.memory_bytes);
  hardware.cpu_cores = usable_processors(cgroup_root, proc_cgroup);
  struct statvfs fs {};
  if (::statvfs(models_dir.c_str(), &fs) == 0) {
    // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
    // of f_frsize. Both are widened first so that the product is computed in 64 bits.
    hardware.free_disk_bytes =
        static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
  }
  return hardware;
}

// Ready means that all listed downloads are verified, that the chosen language model and the
// manifest's embedding models are among them, and that one benchmark of the language model is
// acceptable.
bool models_ready(const AiStatus& status, const ModelManifest& manifest) {
  if (status.downloads.empty()) return false;
  for (const auto& d : status.downloads) {
    if (!d.verified) return false;
  }
  const auto verified_download = [&](std::string_view id) {
    for (const auto& d : status.downloads) {
      if (d.id == id && d.verified) return true;
    }
    return false;
  };
  if (!verified_download(status.language_model_id)) return false;
  for (const auto& model : manifest.models) {
    if (model.role == "embedding" && !verified_download(model.id)) return false;
  }
  const Model* language = find_manifest_model(manifest, status.language_model_id);
  if (language == nullptr) return false;
  const bool standard = status.language_model_id == manifest.selection.standard_language_model_id;
  for (const auto& b : status.benchmarks) {
    // A benchmark counts only for the exact file it measured. When the manifest's hash for a model
    // changes, older results stop counting and a new run is needed.
    if (b.model_id != status.language_model_id || b.model_sha256 != language->sha256) continue;
    // The isfinite test is needed because NaN <= 0 is false, so NaN would otherwise pass as a
    // speed.
    if (b.generated_tokens != 128 || !std::isfinite(b.tokens_per_second) || b.tokens_per_second <= 0)
      continue;
    // The minimum speed applies to the standard model alone. The low-memory and fallback models
    // are accepted at any positive speed, as there may be nothing faster to switch to.
    if (standard && b.tokens_per_second < kSlowTokensPerSecond) continue;
    return true;
  }
  return false;
}

// Frees the standard model's disk space once the slow fallback has taken over. The fallback must
// be fully ready first, and a benchmark must show the standard model as too slow; if either is
// missing, nothing is deleted and the call still succeeds.
std::expected<void, CoreError> prune_standard_model(const AiState& state, const AiStatus& snapshot) {
  const auto& selection = state.manifest.selection;
  if (snapshot.language_model_id != selection.slow_fallback_language_model_id) return {};
  if (!models_ready(snapshot, state.manifest)) return {};
  bool slow = false;
  for (const auto& b : snapshot.benchmarks) {
    if (b.model_id == selection.standard_language_model_id && b.tokens_per_second < kSlowTokensPerSecond) {
      slow = true;
      break;
    }
  }
  if (!slow) return {};
  const Model* standard = find_manifest_model(state.manifest, selection.standard_language_model_id);
  if (standard == nullptr) return {};
  std::error_code ec;
  // Removing a file that is already gone is not an error for this overload, so repeated calls
  // succeed. Real failures arrive in ec instead of as an exception.
  std::filesystem::remove(state.models_dir / standard->filename, ec);
  if (ec) return std::unexpected(model_file_error());
  return {};
}

// Wider than the prefix test in is_valid_model_entry, because a download may be redirected. The
// main domain, its subdomains and subdomains of the content domain pass; the content domain itself
// passes only if one of the other rules covers it. IP addresses are refused by the host kind.
bool is_allowed_model_url(std::string_view text, const ModelHub& hub) {
  auto parsed = quillpost_net::url::parse(text);
  if (!parsed) return false;
  if (parsed->scheme != "https") return false;
  if (parsed->host_kind != quillpost_net::url::HostKind::Domain || !parsed->host) return false;
  const std::string& host = *parsed->host;
  return host == hub.main_domain || ends_with_domain(host, hub.main_domain) ||
         ends_with_domain(host, hub.content_domain);
}

RedirectDecision model_redirect_policy(std::string_view target, const std::vector<std::string>& requested,
                                       const ModelHub& hub) {
  // Bounds the length of a redirect chain: with 5 entries in requested the next hop may still be
  // followed, with 6 it stops. Each target is checked anew, so an allowed first address does not
  // vouch for later ones.
  if (requested.size() <= 5 && is_allowed_model_url(target, hub)) return RedirectDecision::Follow;
  return RedirectDecision::Stop;
}

CoreError model_file_error() { return ai_error("AI model files could not be accessed"); }

}  // namespace quillpost_core::ai
