#include "agents/instructions.h"

#include <algorithm>

#include "core/debuglog.h"
#include "text/lines.h"

namespace zelkor::agents {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view ENV_START = "\n\n<env>\n";
constexpr std::string_view BLOCK_START = "\n\nInstructions from ";

// The longest start of `bytes` that ends at a line end and is at most
// `limit` bytes long; without a line end in it, the longest start that ends
// between two UTF-8 sequences.
std::string_view cut_at_line_end(std::string_view bytes, size_t limit) {
  std::string_view head = bytes.substr(0, limit);
  size_t nl = head.rfind('\n');
  if (nl != std::string_view::npos) return head.substr(0, nl + 1);
  size_t end = head.size();
  // Back over continuation bytes to the start of the sequence the cut splits.
  size_t k = end;
  while (k > 0 && (static_cast<unsigned char>(head[k - 1]) & 0xC0) == 0x80 && end - k < 3) --k;
  if (k > 0 && static_cast<unsigned char>(head[k - 1]) >= 0xC0) end = k - 1;
  return head.substr(0, end);
}

// Trailing white space and leading blank lines go: blocks are then
// separated by exactly one blank line.
std::string_view trim_block(std::string_view t) {
  t = text::rstrip(t);
  size_t start = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\n') {
      start = i + 1;
    } else if (t[i] != ' ' && t[i] != '\t') {
      break;
    }
  }
  return t.substr(start);
}

std::string kib_text(off_t size) { return std::to_string((static_cast<long long>(size) + 1023) / 1024); }

}  // namespace

std::vector<fs::path> instruction_candidates(const fs::path& cwd_in, fs::path* project) {
  std::error_code ec;
  fs::path cwd = (cwd_in.is_absolute() ? cwd_in : fs::absolute(cwd_in, ec)).lexically_normal();
  if (!cwd.has_filename() && cwd != cwd.root_path()) cwd = cwd.parent_path();
  std::vector<fs::path> out{user_config_dir() / INSTRUCTIONS_FILE_NAME};
  std::optional<fs::path> root = find_project_root(cwd);
  if (project) *project = root ? *root : cwd;
  if (!root) {
    out.push_back(cwd / INSTRUCTIONS_FILE_NAME);
    return out;
  }
  // The folders from the root down to the working directory.
  std::vector<fs::path> chain;
  for (fs::path d = cwd;; d = d.parent_path()) {
    chain.push_back(d);
    if (d == *root || d.parent_path() == d) break;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) out.push_back(*it / INSTRUCTIONS_FILE_NAME);
  return out;
}

const InstructionReader::Entry& InstructionReader::look(const fs::path& file, const fs::path* bound) {
  FileProbe probe = probe_file(file);
  if (probe.link && probe.kind == FileProbe::REGULAR && bound && !resolves_inside(file, *bound)) {
    probe.kind = FileProbe::OTHER;
    probe.reason = LINK_OUT_OF_PROJECT;
  }
  auto it = cache_.find(file.native());
  // A file that was read is taken as unchanged while its size, modification
  // time and inode are; one that could not be read is tried again as soon as
  // anything about it changed (a chmod included).
  if (it != cache_.end() && it->second.kind == probe.kind && it->second.stamp == probe.stamp &&
      (it->second.readable || it->second.ctime_ns == probe.ctime_ns))
    return it->second;

  Entry e;
  e.kind = probe.kind;
  e.stamp = probe.stamp;
  e.ctime_ns = probe.ctime_ns;
  e.reason = probe.reason;
  if (probe.kind == FileProbe::REGULAR) {
    FileRead r = read_regular_file(file, INSTRUCTION_FILE_LIMIT);
    if (!r.ok) {
      e.reason = r.reason;
    } else {
      e.readable = true;
      e.stamp = r.stamp;
      e.size = std::max<off_t>(r.size, static_cast<off_t>(r.bytes.size()));
      std::string_view bytes = r.bytes;
      if (bytes.size() > INSTRUCTION_FILE_LIMIT) {
        e.cut = true;
        bytes = cut_at_line_end(bytes, INSTRUCTION_FILE_LIMIT);
      }
      e.content = std::string(trim_block(prompt_text(bytes)));
    }
  }
  if (probe.kind != FileProbe::MISSING && !e.readable) log("instructions: skipped " + file.string() + ": " + e.reason);
  return cache_[file.native()] = std::move(e);
}

Instructions InstructionReader::read(const fs::path& cwd) {
  Instructions out;
  size_t used = 0;
  std::vector<std::pair<dev_t, ino_t>> seen;
  const fs::path home_file = user_config_dir() / INSTRUCTIONS_FILE_NAME;
  fs::path project;
  for (const fs::path& file : instruction_candidates(cwd, &project)) {
    // The user's own file may link anywhere; the project's stay in it.
    const Entry& e = look(file, file == home_file ? nullptr : &project);
    if (!e.readable || e.content.empty()) continue;
    // The same file reached twice (the configuration folder inside the
    // project, a link) counts once.
    std::pair<dev_t, ino_t> id{e.stamp.dev, e.stamp.ino};
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    std::string shown = display_path(file, cwd, file == home_file);
    if (!out.text.empty()) out.text += "\n\n";
    if (used + e.content.size() > INSTRUCTIONS_TOTAL_LIMIT) {
      out.text += "[\xE2\x80\xA6 left out: " + shown + "; the instructions reached their 64 KiB limit]";
      continue;
    }
    used += e.content.size();
    out.paths.push_back(shown);
    out.text += "Instructions from " + shown + ":\n\n" + e.content;
    if (e.cut)
      out.text += "\n[\xE2\x80\xA6 cut: " + shown + " is " + kib_text(e.size) + " KiB; the first 32 KiB are shown]";
  }
  return out;
}

Instructions InstructionReader::read() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  return read(cwd);
}

std::string init_request(std::string text, const fs::path& cwd, std::string_view note) {
  const std::string root = find_project_root(cwd).value_or(cwd).string();
  for (size_t at = text.find("{root}"); at != std::string::npos; at = text.find("{root}", at + root.size()))
    text.replace(at, 6, root);
  note = text::strip(note);
  if (!note.empty()) text += "\n\nThe user adds: " + std::string(note);
  return text;
}

std::string with_instructions(const std::string& prompt, const std::string& instructions) {
  if (instructions.empty()) return prompt;
  return prompt + "\n\n" + instructions;
}

std::string replace_instructions(const std::string& content, const std::string& instructions) {
  size_t env = content.rfind(ENV_START);
  if (env == std::string::npos) return content;
  size_t start = content.find(BLOCK_START);
  if (start == std::string::npos || start > env) start = env;
  return with_instructions(content.substr(0, start), instructions) + content.substr(env);
}

}  // namespace zelkor::agents
