/*
 * Keeps the ordered list of tools, finds a tool from a loosely written name, and builds complete
 * tool calls out of streamed fragments. Registration places each record by its rank in the fixed
 * order, and the setters then adjust a record that must already exist. For streaming, fragments
 * are merged into a map keyed by index, the map is finalized into a list with every id filled, and
 * that list is converted to conversation records.
 */
#include "tools/registry.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "api/models.h"
#include "core/json_text.h"
#include "text/lines.h"

namespace zelkor::tools {
namespace {

// A name outside the fixed order gets the array's length, 15, and so ranks after the listed ones,
// whose ranks run from 0 to 14.
size_t order_of(std::string_view name) {
  size_t i = 0;
  for (const char* n : TOOL_ORDER) {
    if (name == n) return i;
    ++i;
  }
  return std::size(TOOL_ORDER);
}

// Folds only ASCII letters, independent of the locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Text form of a fragment member that should be text but may arrive as a
// number (some endpoints send numeric ids).
std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  return json_text::dumps(v);
}

// Absent, null and "" all count as nothing sent, while a number such as 0 counts as present. `out`
// is written only on true and points into `obj`, so it must not outlive it.
bool present_not_empty(const Json& obj, const char* key, const Json** out) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (it->is_string() && it->get_ref<const std::string&>().empty()) return false;
  *out = &*it;
  return true;
}

}  // namespace

// The match is exact and case-sensitive, so the name has to be resolved first: "Grep" gives false.
bool is_parallel_safe(std::string_view name) {
  for (const char* n : PARALLEL_SAFE_TOOLS)
    if (name == n) return true;
  return false;
}

void ToolTable::register_abort_tool(std::string name, std::string description, Json parameters,
                                    AbortExecutor execute, bool takes_abort) {
  Executor wrapped;
  // An empty executor stays empty; wrapping it regardless would give a callable that looks set and
  // throws when called.
  if (execute)
    wrapped = [execute = std::move(execute)](const Json& args, const ToolContext& context) {
      return execute(args, context.abort);
    };
  register_tool(std::move(name), std::move(description), std::move(parameters), std::move(wrapped), takes_abort);
}

void ToolTable::register_tool(std::string name, std::string description, Json parameters, Executor execute,
                              bool takes_abort) {
  auto same = std::find_if(tools_.begin(), tools_.end(), [&](const ToolRecord& t) { return t.name == name; });
  // The record starts afresh, so replacing a tool also resets its loop executor, time limit and
  // read-only mark. Setters therefore have to be called again after a re-registration.
  ToolRecord rec{std::move(name), std::move(description), std::move(parameters), std::move(execute), takes_abort, {}};
  if (same != tools_.end()) {
    *same = std::move(rec);
    return;
  }
  size_t rank = order_of(rec.name);
  // Inserts before the first record of higher rank: with bash (0) and grep (6) present, read (1)
  // lands between them. Equal ranks keep registration order. Insertion may move the records, so
  // pointers from earlier look-ups do not survive it.
  auto pos = std::find_if(tools_.begin(), tools_.end(), [&](const ToolRecord& t) { return order_of(t.name) > rank; });
  tools_.insert(pos, std::move(rec));
}

// Unlike find_tool, this wants the exact registered name, with no trimming, case folding or
// prefixes.
ToolRecord& ToolTable::registered(std::string_view name, const char* what) {
  for (auto& t : tools_)
    if (t.name == name) return t;
  throw std::logic_error(std::string(what) + " for unregistered tool " + std::string(name));
}

void ToolTable::set_loop_executor(std::string_view name, std::shared_ptr<const LoopExecutor> executor) {
  registered(name, "loop executor").loop_execute = std::move(executor);
}

void ToolTable::set_time_limit(std::string_view name, double seconds) {
  registered(name, "time limit").time_limit = seconds;
}

void ToolTable::set_read_only(std::string_view name, bool read_only) {
  registered(name, "read-only mark").read_only = read_only;
}

// Each pass covers the whole table before a looser one starts, so an exact name wins over an
// earlier record that differs only in case. The result points into the table.
const ToolRecord* ToolTable::find_tool(std::string_view raw) const {
  std::string_view name = text::strip(raw);
  for (const auto& t : tools_)
    if (t.name == name) return &t;
  for (const auto& t : tools_)
    if (iequals(t.name, name)) return &t;
  std::string lower = text::ascii_lower(name);
  static const char* prefixes[] = {"tools.", "function.", "functions.", "tool.", "mcp__"};
  for (const char* prefix : prefixes) {
    std::string_view p(prefix);
    // "functions.Bash" fails "function." because an "s" stands where the dot should be, then
    // matches "functions." and leaves "bash". Only one prefix is removed, so
    // "tools.functions.bash" finds nothing this way.
    if (lower.size() < p.size() || lower.compare(0, p.size(), p) != 0) continue;
    std::string_view rest = std::string_view(lower).substr(p.size());
    for (const auto& t : tools_)
      if (iequals(t.name, rest)) return &t;
  }
  return nullptr;
}

std::string ToolTable::resolve_tool_name(std::string_view name) const {
  const ToolRecord* t = find_tool(name);
  return t ? t->name : std::string(name);
}

Json ToolTable::get_tool_definitions() const {
  Json out = Json::array();
  for (const auto& t : tools_) out.push_back(tool_definition(t));
  return out;
}

Json ToolTable::get_tool_definitions(const std::vector<std::string>& names) const {
  Json out = Json::array();
  // Walking the table rather than `names` keeps table order, gives a repeated name one definition
  // and skips unknown names.
  for (const auto& t : tools_)
    if (std::find(names.begin(), names.end(), t.name) != names.end()) out.push_back(tool_definition(t));
  return out;
}

Json tool_definition(const ToolRecord& tool) {
  Json fn = Json::object();
  fn["name"] = tool.name;
  fn["description"] = tool.description;
  fn["parameters"] = tool.parameters;
  Json def = Json::object();
  def["type"] = "function";
  def["function"] = std::move(fn);
  return def;
}

Json AccumulatedToolCall::to_json() const {
  Json fn = Json::object();
  fn["name"] = name;
  // The arguments stay a string, not a parsed value, because the accumulated text may be invalid
  // JSON.
  fn["arguments"] = arguments;
  Json out = Json::object();
  out["id"] = id;
  out["index"] = index;
  out["type"] = type;
  out["function"] = std::move(fn);
  return out;
}

api::ToolCall AccumulatedToolCall::to_tool_call() const { return api::ToolCall{id, name, arguments}; }

bool accumulate_tool_call(ToolCallMap& calls, const Json& fragment, const AccumulatedToolCall** touched) {
  if (touched) *touched = nullptr;
  if (!fragment.is_object()) return false;
  // Fragments without a usable index all go to call 0. A string index is parsed, so "3" means 3
  // and text without leading digits means 0.
  int64_t index = 0;
  if (auto it = fragment.find("index"); it != fragment.end()) {
    if (it->is_number_integer() || it->is_number_unsigned())
      index = it->get<int64_t>();
    else if (it->is_number_float()) {
      double d = it->get<double>();
      index = (d >= -9.2e18 && d <= 9.2e18) ? static_cast<int64_t>(d) : 0;  // NaN and huge values: 0
    }
    else if (it->is_string())
      index = std::strtoll(it->get_ref<const std::string&>().c_str(), nullptr, 10);
  }
  const Json* fn = nullptr;
  if (auto it = fragment.find("function"); it != fragment.end() && it->is_object()) fn = &*it;

  bool created = false;
  auto found = calls.find(index);
  if (found == calls.end()) {
    AccumulatedToolCall call;
    call.index = index;
    if (auto it = fragment.find("id"); it != fragment.end() && !it->is_null()) call.id = as_text(*it);
    if (fn)
      if (auto n = fn->find("name"); n != fn->end() && !n->is_null()) call.name = as_text(*n);
    found = calls.emplace(index, std::move(call)).first;
    created = true;
  }
  AccumulatedToolCall& call = found->second;
  // Map elements keep their address when others are added, so this pointer stays valid until the
  // call is erased or the map is destroyed.
  if (touched) *touched = &call;
  const Json* v = nullptr;
  // A later non-empty id replaces the earlier one instead of being appended, and an empty or null
  // one leaves it alone. The name below follows the same rule.
  if (present_not_empty(fragment, "id", &v)) call.id = as_text(*v);
  if (!fn) return created;
  if (present_not_empty(*fn, "name", &v)) call.name = as_text(*v);
  // String pieces are joined in arrival order: {"pa and th":"a"} become {"path":"a"}. An object is
  // taken as the complete arguments and replaces whatever was gathered so far.
  if (auto a = fn->find("arguments"); a != fn->end() && !a->is_null()) {
    if (a->is_object())
      call.arguments = json_text::dumps(*a);
    else if (a->is_string())
      call.arguments += a->get_ref<const std::string&>();
    else
      call.arguments += json_text::dumps(*a);
  }
  return created;
}

// Works on copies, so the map is unchanged and may go on accumulating. The map's key order gives
// ascending indexes, and a call with index 2 and no id becomes "call_2".
std::vector<AccumulatedToolCall> finalize_tool_calls(const ToolCallMap& calls) {
  std::vector<AccumulatedToolCall> out;
  out.reserve(calls.size());
  for (const auto& [index, call] : calls) {
    out.push_back(call);
    if (out.back().id.empty()) out.back().id = "call_" + std::to_string(index);
  }
  return out;
}

// Ids are copied as they are, so the calls should come from finalize_tool_calls, which fills the
// empty ones.
std::vector<api::ToolCall> to_tool_calls(const std::vector<AccumulatedToolCall>& calls) {
  std::vector<api::ToolCall> out;
  out.reserve(calls.size());
  for (const auto& c : calls) out.push_back(c.to_tool_call());
  return out;
}

}  // namespace zelkor::tools
