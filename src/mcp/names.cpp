/*
 * Builds the names under which MCP tools are offered: server and tool name are joined, reduced to
 * the allowed characters, and shortened with a hash when too long. tool_name() depends on its two
 * inputs alone, while unique_tool_name() also settles clashes through the caller's set, so the
 * order of calls decides which tool keeps the plain name.
 */
#include "mcp/names.h"

#include <cstdint>
#include <cstdio>

namespace zelkor::mcp {
namespace {

// Leaves room for the suffix, "_" and 8 hex digits: 55 + 9 = 64.
constexpr size_t kCutLength = 55;

std::string mangled(std::string_view server, std::string_view tool) {
  std::string out = "mcp__";
  out.reserve(out.size() + server.size() + 2 + tool.size());
  auto add = [&](std::string_view part) {
    for (char c : part) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      out += ok ? c : '_';
    }
  };
  add(server);
  out += "__";
  add(tool);
  return out;
}

// The hash is of the raw names: "a.b" and "a_b" mangle alike but normally get different suffixes.
std::string with_hash(std::string name, std::string_view server, std::string_view tool) {
  if (name.size() > kCutLength) name.resize(kCutLength);
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "_%08x", static_cast<unsigned>(name_hash(server, tool)));
  return name + suffix;
}

}  // namespace

uint32_t name_hash(std::string_view server, std::string_view tool) {
  uint32_t h = 2166136261u;
  auto mix = [&](std::string_view part) {
    for (unsigned char c : part) {
      h ^= c;
      h *= 16777619u;
    }
  };
  mix("mcp__");
  mix(server);
  mix("__");
  mix(tool);
  return h;
}

std::string tool_name(std::string_view server, std::string_view tool) {
  std::string name = mangled(server, tool);
  if (name.size() <= MAX_TOOL_NAME) return name;
  return with_hash(std::move(name), server, tool);
}

std::string unique_tool_name(std::string_view server, std::string_view tool, std::set<std::string>& taken) {
  std::string name = tool_name(server, tool);
  if (taken.count(name)) {
    name = with_hash(mangled(server, tool), server, tool);
    // Two raw names with the same hash as well: count up until free.
    for (int n = 2; taken.count(name); ++n) {
      std::string base = with_hash(mangled(server, tool), server, tool);
      // The counter replaces the end of a full-length name: with "_2", 62 characters stay.
      std::string tail = "_" + std::to_string(n);
      name = base.substr(0, MAX_TOOL_NAME - tail.size()) + tail;
    }
  }
  taken.insert(name);
  return name;
}

}  // namespace zelkor::mcp
