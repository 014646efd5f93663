// Faults injected into `zelkor run` from the outside: connections that break
// at every stage, a trickling server, a huge stream line, bytes that are not
// UTF-8, a storm of 429 answers and a data directory on a full disk. Each time
// the process must end on its own (no signal, no sanitizer report), leave the
// files that were there untouched, and tell the user what went wrong in the
// program's own words.
#include <gtest/gtest.h>

#include <optional>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "api/client.h"
#include "support/fake_server.h"
#include "support/one_shot.h"
#include "support/process.h"
#include "support/tmux.h"
#include "support/run_async.h"
#include "tools/registry.h"

using namespace zelkor::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string CHAT = "/v1/chat/completions";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The process ended by itself and no sanitizer spoke up. Without a status
// given: 1 when the run reported an error, else 0.
void expect_clean_exit(const ProcessResult& r, std::optional<int> status = std::nullopt) {
  int expected = status.value_or(r.out.find("\nError: ") != std::string::npos ? 1 : 0);
  EXPECT_EQ(r.exit_code, expected) << "stderr: " << r.err;
  for (const char* mark : {"Sanitizer", "runtime error:", "terminate called", "Aborted"})
    EXPECT_EQ(r.err.find(mark), std::string::npos) << r.err;
}

// An isolated run: own data directory, no log, no update check, the catalog
// and the chat endpoint on the fake server.
struct RunEnv {
  TempDir data{"faults"};
  FakeServer server;
  std::map<std::string, std::optional<std::string>> vars;

  RunEnv() {
    vars["ZELKOR_DATA_DIR"] = data.path();
    vars["ZELKOR_LOG"] = std::nullopt;
    vars["ZELKOR_VERSION_URL"] = "http://127.0.0.1:9/version.txt";
    vars["ZELKOR_CATALOG_URL"] = "http://127.0.0.1:9";
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
      vars[v] = std::nullopt;
    server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"}]})"));
    write_config(data.path());
  }
  void write_config(const fs::path& dir) {
    spit(dir / "config.json", R"({"model": "test-model", "provider_url": ")" + server.url("/v1") +
                                  R"(", "provider_api_key": "k"})");
  }
  void chat(Reply r) { server.enqueue_for(CHAT, std::move(r)); }
  std::vector<RecordedRequest> chat_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.path == CHAT) out.push_back(r);
    return out;
  }
  ProcessResult run(const std::string& prompt, std::vector<std::string> wrapper = {}) {
    std::vector<std::string> argv = std::move(wrapper);
    argv.insert(argv.end(), {zelkor_binary(), "run", prompt});
    return run_process(argv, vars, 90);
  }
};

// A streamed answer whose body is written as `raw` bytes.
Reply raw_body(std::string raw, std::optional<size_t> cut_at = std::nullopt, bool chunked = false) {
  Reply r;
  r.chunked = chunked;
  r.body = {{std::move(raw), 0, cut_at}};
  return r;
}

std::string sse_text(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : sse(payloads)) out += p.bytes;
  return out;
}

Reply reset_before_head() {
  Reply r;
  r.reset_before_head = true;
  return r;
}

Reply reset_after_head() {
  Reply r;
  r.reset_at_end = true;  // the head, no body, then a reset
  return r;
}

// Splits the expected output around the library's own error text, which
// must be there, on one line.
void expect_error_frame(const std::string& out, const std::string& before, const std::string& after) {
  ASSERT_TRUE(out.starts_with(before)) << out;
  ASSERT_TRUE(out.ends_with(after)) << out;
  ASSERT_GE(out.size(), before.size() + after.size()) << out;
  std::string detail = out.substr(before.size(), out.size() - before.size() - after.size());
  EXPECT_FALSE(detail.empty()) << out;
  EXPECT_EQ(detail.find('\n'), std::string::npos) << out;
}

const std::string CONNECTION_FAILED = "\nError: Connection failed after 3 attempts: ";
const std::string LOST = "\nError: Connection lost mid-response: ";
const std::string KEPT = ". Partial response will be kept.\n";

}  // namespace

// ---------------------------------------------------------------------------
// Broken connections

TEST(FaultInjection, ShellCommandsDieWithTheProgramEvenOnSigkill) {
  // A command in the foreground and one sent to the background; the program
  // is killed with SIGKILL while they run: neither may outlive it.
  RunEnv env;
  const std::string tag = std::to_string(3000 + ::getpid() % 997);
  env.chat(tool_round(1, {{"bash", {{"command", "sleep " + tag + ".1 & sleep " + tag + ".2"}}}}));
  int out = -1, err = -1;
  pid_t pid = start_process({zelkor_binary(), "run", "sleep"}, env.vars, &out, &err);
  ASSERT_GT(pid, 0);
  auto running = [&] { return !shell_output("pgrep -f 'sleep " + tag + "[.][12]'").empty(); };
  bool started = false;
  for (int i = 0; i < 200 && !started; ++i) {
    started = !shell_output("pgrep -f 'sleep " + tag + "[.]2'").empty();
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(started);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out);
  ::close(err);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !running();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << shell_output("pgrep -af 'sleep " + tag + "'");
  if (!gone) shell_output("pkill -KILL -f 'sleep " + tag + "'");
}

TEST(FaultInjection, BrokenConnections) {
  const std::string first = sse_text({content_chunk("Partial ")});
  const std::string rest = sse_text({content_chunk("answer"), finish_chunk(), "[DONE]"});
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::string before;  // the output starts with this...
    std::string after;   // ...and ends with this; empty: exactly `before`
    size_t requests;
  } cases[] = {
      // Nothing came back, three times: the request never got an answer.
      {"reset before the head", {reset_before_head(), reset_before_head(), reset_before_head()},
       CONNECTION_FAILED, "\n", 3},
      {"reset before the head, then an answer", {reset_before_head(), answer({"Hello!"})}, "Hello!\n", "", 2},
      // A head and then a reset: retried silently while nothing was delivered.
      {"reset after the head", {reset_after_head(), reset_after_head(), reset_after_head()}, LOST, KEPT, 3},
      // A head and an empty body, closed in order: the stream ended early.
      {"closed after the head", {Reply{}, Reply{}, Reply{}},
       "\nError: The response stream ended before the model finished. This may be a network interruption or a "
       "server-side error.\n",
       "", 3},
      {"reset after the head, then an answer", {reset_after_head(), answer({"Hello!"})}, "Hello!\n", "", 2},
      // Text was delivered: never retried, the part shown stays.
      {"reset inside a chunk after text", {raw_body(first + rest, first.size() + 10, true)}, "Partial " + LOST,
       KEPT, 1},
      {"reset inside the first chunk", {raw_body(first + rest, 12, true), answer({"Whole"})}, "Whole\n", "", 2},
      // An orderly close in the middle of a line: the stream just stops.
      {"closed inside a line after text", {raw_body((first + rest).substr(0, first.size() + 20))},
       "Partial \nError: The response stream ended before the model finished. This may be a network "
       "interruption or a server-side error.\n",
       "", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunEnv run;
    for (auto& r : c.replies) run.chat(r);
    auto r = run.run("hi");
    expect_clean_exit(r);
    if (c.after.empty())
      EXPECT_EQ(r.out, c.before);
    else
      expect_error_frame(r.out, c.before, c.after);
    EXPECT_EQ(run.chat_requests().size(), c.requests);
    EXPECT_TRUE(fs::exists(fs::path(run.data.path()) / "config.json"));
  }
}

// ---------------------------------------------------------------------------
// A trickling server

TEST(FaultInjection, ServerSendingOneByteASecond) {
  RunEnv run;
  std::string body = sse_text({content_chunk("Hello, "), content_chunk("caf\xC3\xA9 \xE2\x9C\x93"), finish_chunk(),
                               "[DONE]"});
  // Every byte is a write of its own; around the two-byte and the three-byte
  // character, and before the line end that completes their line, a second
  // passes between bytes.
  size_t e_acute = body.find("\xC3\xA9");
  size_t check = body.find("\xE2\x9C\x93");
  size_t line_end = body.find('\n', check);
  Reply slow;
  for (size_t i = 0; i < body.size(); ++i) {
    bool paced = i == e_acute + 1 || i == check + 1 || i == check + 2 || i == line_end;
    slow.body.push_back({body.substr(i, 1), paced ? 1000 : 0});
  }
  run.chat(slow);
  auto start = Clock::now();
  auto r = run.run("hi");
  double took = seconds_between(start, Clock::now());
  expect_clean_exit(r);
  EXPECT_EQ(r.out, "Hello, caf\xC3\xA9 \xE2\x9C\x93\n");
  EXPECT_EQ(run.chat_requests().size(), 1u) << "a slow answer is not a failed one";
  EXPECT_GE(took, 4.0);
}

// ---------------------------------------------------------------------------
// Huge lines

TEST(FaultInjection, TenMegabyteStreamLines) {
  std::string big;
  big.reserve(10u << 20);
  const std::string word = "lorem ipsum \xC3\xA9t\xC3\xA9 ";
  while (big.size() < (10u << 20)) big += word;
  std::string garbage(10u << 20, '{');
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    std::string out;
  } cases[] = {
      {"one content chunk of 10 MB", {content_chunk(big), finish_chunk(), "[DONE]"}, big + "\n"},
      // An unreadable line is skipped like any malformed chunk.
      {"10 MB that are not JSON, then an answer", {garbage, content_chunk("fine"), finish_chunk(), "[DONE]"},
       "fine\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunEnv run;
    Reply reply;
    reply.body = sse(c.payloads);
    run.chat(reply);
    auto r = run.run("hi");
    expect_clean_exit(r);
    EXPECT_EQ(r.out.size(), c.out.size());
    EXPECT_TRUE(r.out == c.out) << "the output differs from the answer";
    EXPECT_EQ(run.chat_requests().size(), 1u);
  }
}

TEST(FaultInjection, TenMegabyteToolArgumentsWriteTheWholeFile) {
  RunEnv run;
  TempDir work("faults-work");
  std::string content;
  while (content.size() < (10u << 20)) content += "line of a large generated file\n";
  fs::path target = fs::path(work.path()) / "big.txt";
  nlohmann::json args = {{"filePath", target.string()}, {"content", content}};
  Reply calls;
  calls.body = sse({tool_call_chunk(0, "w1", "write", args.dump()), finish_chunk("tool_calls"), "[DONE]"});
  run.chat(calls);
  run.chat(answer({"Written."}));
  auto r = run.run("write it");
  expect_clean_exit(r);
  EXPECT_EQ(r.out, "Written.\n");
  EXPECT_TRUE(slurp(target) == content) << "the file differs from the arguments";
  auto reqs = run.chat_requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto messages = nlohmann::json::parse(reqs[1].body)["messages"];
  EXPECT_EQ(messages.back()["content"], "Created file successfully: " + target.string());
}

// ---------------------------------------------------------------------------
// Bytes that are not UTF-8

TEST(FaultInjection, InvalidUtf8InContent) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* name;
    std::string raw;  // inside the JSON string of a content delta, as sent
    std::string shown;
  } cases[] = {
      {"truncated sequence", "ab\xC3" "cd", "ab" + R + "cd"},
      {"bytes never valid", "x\xFF\xFEy", "x" + R + R + "y"},
      {"overlong form", "\xC0\xAF!", R + R + "!"},
      {"encoded surrogate", "s\xED\xA0\x80s", "s" + R + R + R + "s"},
      {"sequence cut at the end", "end\xE2\x82", "end" + R},
      {"escaped lone surrogate", "a\\ud800b", "a" + R + "b"},
      {"escaped low surrogate first", "a\\udc00\\ud800b", "a" + R + R + "b"},
      // Half an emoji after a whole one: the pair stays, the half is replaced.
      {"escaped pair, then half of one", "\\uD83D\\uDE00\\ud83d", "\xF0\x9F\x98\x80" + R},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunEnv run;
    std::string chunk = content_chunk("@@");
    chunk.replace(chunk.find("@@"), 2, c.raw);
    // The broken text also comes back in the next request, with a tool call
    // whose arguments are broken the same way.
    std::string call = tool_call_chunk(0, "c1", "codeview", "{\"code\": \"@@\", \"language\": \"txt\"}");
    call.replace(call.find("@@"), 2, c.raw);
    Reply first;
    first.body = sse({chunk, call, finish_chunk("tool_calls"), "[DONE]"});
    run.chat(first);
    run.chat(answer({"|done"}));
    auto r = run.run("hi");
    expect_clean_exit(r);
    EXPECT_EQ(r.out, c.shown + "\n|done\n");  // the second round starts on a line of its own
    auto reqs = run.chat_requests();
    ASSERT_EQ(reqs.size(), 2u);
    nlohmann::json body;
    ASSERT_NO_THROW(body = nlohmann::json::parse(reqs[1].body)) << "the next request is not valid JSON";
    EXPECT_EQ(body["messages"][1]["content"], c.shown);
    auto sent_args = nlohmann::json::parse(body["messages"][1]["tool_calls"][0]["function"]["arguments"].get<std::string>());
    EXPECT_EQ(sent_args["code"], c.shown);
    EXPECT_EQ(body["messages"][2]["content"], "Code displayed: 1 line(s) of txt.");
  }
}

TEST(FaultInjection, InvalidUtf8InThePrompt) {
  RunEnv run;
  run.chat(answer({"ok"}));
  auto r = run.run("fix \xFF\xC3 this");
  expect_clean_exit(r);
  EXPECT_EQ(r.out, "ok\n");
  auto reqs = run.chat_requests();
  ASSERT_EQ(reqs.size(), 1u);
  nlohmann::json body;
  ASSERT_NO_THROW(body = nlohmann::json::parse(reqs[0].body));
  EXPECT_EQ(body["messages"][0]["content"], "fix \xEF\xBF\xBD\xEF\xBF\xBD this");
}

// ---------------------------------------------------------------------------
// 429 storms

TEST(FaultInjection, RateLimitStormHonoursRetryAfter) {
  const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> retry_after;
    double wait;  // expected pause between attempts, seconds
    std::string out;
  } cases[] = {
      {"rate", R"({"error":{"message":"Rate limit reached, slow down"}})", "0.5", 0.5,
       "\nError: Rate limit exceeded: Rate limit reached, slow down\nWait a moment and try again.\n"},
      {"quota", R"({"error":{"message":"You exceeded your current quota"}})", "0", 0.0,
       "\nError: Usage limit reached: You exceeded your current quota\nCheck your plan or wait for the limit to "
       "reset.\n"},
      {"a date is not a delay", R"({"error":"busy"})", date, 2.0,
       "\nError: Too many requests (429): busy\nWait a moment and try again.\n"},
      {"plain body, no header", "upstream busy", std::nullopt, 2.0,
       "\nError: Too many requests (429): upstream busy\nWait a moment and try again.\n"},
      // An error body that is not UTF-8 is shown decoded, cut to 200 characters.
      {"bytes that are not text", std::string(300, '\xFF'), "0", 0.0, [] {
         std::string replaced;
         for (int i = 0; i < 200; ++i) replaced += "\xEF\xBF\xBD";
         return "\nError: Too many requests (429): " + replaced + "\nWait a moment and try again.\n";
       }()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunEnv run;
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.retry_after) headers.emplace_back("Retry-After", *c.retry_after);
    // A storm: every answer is a 429, far more than the client will ask for.
    for (int i = 0; i < 10; ++i) run.chat(status_reply(429, c.body, headers));
    auto r = run.run("hi");
    expect_clean_exit(r);
    EXPECT_EQ(r.out, c.out);
    auto reqs = run.chat_requests();
    ASSERT_EQ(reqs.size(), 3u) << "three attempts in all";
    for (size_t i = 1; i < reqs.size(); ++i) {
      double gap = seconds_between(reqs[i - 1].at, reqs[i].at);
      EXPECT_GE(gap, c.wait - 0.05) << "attempt " << i + 1;
      EXPECT_LT(gap, c.wait + 1.5) << "attempt " << i + 1;
    }
  }
}

TEST(FaultInjection, RateLimitStormThatEndsGivesTheWholeAnswer) {
  RunEnv run;
  for (int i = 0; i < 2; ++i)
    run.chat(status_reply(429, R"({"error":{"message":"rate limited"}})", {{"retry-after", "0.2"}}));
  run.chat(answer({"Finally", " here."}));
  auto r = run.run("hi");
  expect_clean_exit(r);
  EXPECT_EQ(r.out, "Finally here.\n");
  EXPECT_EQ(run.chat_requests().size(), 3u);
}

// A long retry-after is capped: checked on the client itself, whose waits a
// test may shorten, so the cap shows without waiting for it.
TEST(FaultInjection, RetryAfterIsCapped) {
  FakeServer server;
  for (int i = 0; i < 3; ++i)
    server.enqueue(status_reply(429, R"({"error":{"message":"rate limited"}})", {{"retry-after", "120"}}));
  asio::io_context loop;
  zelkor::api::ChatClient client(loop.get_executor(), "m", server.url("/v1"), "k");
  client._delay_scale = 0.01;
  std::vector<zelkor::api::StreamEvent> events;
  std::vector<zelkor::api::Message> messages{zelkor::api::Message::user("hi")};
  // Named: GCC 12 destroys a braced temporary passed to a coroutine twice.
  zelkor::api::ChatOptions options;
  run_async<void>(loop, [&]() -> asio::awaitable<void> {
    co_await client.chat_completions(messages, options,
                                     [&](const zelkor::api::StreamEvent& e) {
                                       events.push_back(e);
                                       return true;
                                     });
  });
  ASSERT_EQ(events.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(zelkor::api::kind_name(events[i].kind), "retry");
    EXPECT_EQ(events[i].attempt, i + 1);
    EXPECT_EQ(events[i].delay, 30.0);
  }
  EXPECT_EQ(zelkor::api::kind_name(events[2].kind), "error");
  EXPECT_EQ(events[2].text, "Rate limit exceeded: rate limited\nWait a moment and try again.");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_GE(seconds_between(reqs[0].at, reqs[1].at), 0.3 - 0.02);
}

// ---------------------------------------------------------------------------
// A full disk

namespace {

// A data directory whose file system is full. A tiny tmpfs when this process
// may mount one; otherwise the run gets a file-size limit of zero (with
// SIGXFSZ ignored), under which every write to a file fails as it would on a
// full disk, only with another error number.
class FullDisk {
 public:
  enum class Kind { tmpfs, size_limit };

  FullDisk(Kind kind, const std::string& dir) : dir_(dir) {
    if (kind == Kind::tmpfs) {
      if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") != 0) return;
      mounted_ = true;
      reason_ = "No space left on device";
    } else {
      reason_ = "File too large";
      wrapper_ = {"/bin/sh", "-c", "ulimit -f 0; trap '' XFSZ; exec \"$@\"", "sh"};
    }
    usable_ = true;
  }
  ~FullDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool usable() const { return usable_; }
  /// Takes the last free block of the tmpfs (the size limit needs nothing).
  void fill() {
    if (!mounted_) return;
    std::ofstream out(fs::path(dir_) / ".filler", std::ios::binary);
    std::string block(4096, 'x');
    while (out.write(block.data(), block.size())) {
    }
    // Whatever the stream still buffers cannot be written either.
  }
  const std::string& reason() const { return reason_; }
  const std::vector<std::string>& wrapper() const { return wrapper_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  bool usable_ = false;
  std::string reason_;
  std::vector<std::string> wrapper_;
};

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

class DiskFull : public ::testing::TestWithParam<FullDisk::Kind> {};

TEST_P(DiskFull, SavingFailsWithoutLosingAFile) {
  const std::string old_catalog = R"({"old": {"models": {"test-model": {"limit": {"context": 1000}}}}})";
  const std::string new_catalog = R"({"new": {"models": {"test-model": {"limit": {"context": 2000}}}}})";
  const std::string precious = "precious content\n";
  struct Case {
    const char* name;
    bool no_config;  // forces the settings file to be written at start
    bool write_tool;    // the model overwrites a file on the full disk
  } cases[] = {
      {"catalog cache not written", false, false},
      {"settings file not rewritten", true, false},
      {"file tool write fails", false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunEnv run;
    FullDisk disk(GetParam(), run.data.path());
    if (!disk.usable()) GTEST_SKIP() << "this machine refuses to mount a tmpfs; the size limit covers it";
    fs::path dir = run.data.path();
    // What existed before the run.
    run.write_config(dir);
    std::string config = slurp(dir / "config.json");
    if (c.no_config) fs::remove(dir / "config.json");
    spit(dir / "model-catalog.json", old_catalog);
    // Two days old: fetched again at the start.
    fs::last_write_time(dir / "model-catalog.json", fs::file_time_type::clock::now() - std::chrono::hours(48));
    fs::path target = dir / "notes.txt";
    spit(target, precious);
    disk.fill();
    auto before = listing(dir);

    run.vars["ZELKOR_CATALOG_URL"] = run.server.url("/catalog");
    run.server.enqueue_for("/catalog/api.json", status_reply(200, new_catalog));
    if (c.write_tool) {
      nlohmann::json args = {{"filePath", target.string()}, {"content", "replacement\n"}};
      Reply calls;
      calls.body = sse({tool_call_chunk(0, "w1", "write", args.dump()), finish_chunk("tool_calls"), "[DONE]"});
      run.chat(calls);
    }
    run.chat(answer({"Answer."}));
    auto r = run.run("hi", disk.wrapper());

    if (c.no_config) {
      // A start that cannot write its settings ends at once, saying why.
      expect_clean_exit(r, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error: cannot write the settings file: cannot write " + (dir / "config.json").string() +
                           ": " + disk.reason() + "\n");
      EXPECT_EQ(run.chat_requests().size(), 0u);
    } else {
      expect_clean_exit(r);
      EXPECT_EQ(r.out, "Answer.\n");
      // The new catalog arrived and could not be cached.
      auto reqs = run.server.requests();
      EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(), [](auto& q) { return q.path == "/catalog/api.json"; }));
    }
    if (c.write_tool) {
      auto reqs = run.chat_requests();
      ASSERT_EQ(reqs.size(), 2u);
      auto messages = nlohmann::json::parse(reqs[1].body)["messages"];
      EXPECT_EQ(messages[2]["content"], "Error executing write: " + disk.reason() + ": " + target.string());
    }
    // Nothing lost, nothing torn, nothing left behind.
    if (c.no_config) {
      EXPECT_FALSE(fs::exists(dir / "config.json"));
    } else {
      EXPECT_EQ(slurp(dir / "config.json"), config);
    }
    EXPECT_EQ(slurp(dir / "model-catalog.json"), old_catalog);
    EXPECT_EQ(slurp(target), precious);
    EXPECT_EQ(listing(dir), before);
  }
}

INSTANTIATE_TEST_SUITE_P(FaultInjection, DiskFull,
                         ::testing::Values(FullDisk::Kind::tmpfs, FullDisk::Kind::size_limit),
                         [](const auto& info) {
                           return info.param == FullDisk::Kind::tmpfs ? std::string("Tmpfs")
                                                                      : std::string("FileSizeLimit");
                         });
