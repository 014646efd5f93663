// `zelkor run` for scripts: the JSON and JSON Lines formats, the prompt from
// standard input, sessions, the working directory and the usage errors,
// through the real binary against the scripted endpoint.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/fake_server.h"
#include "support/one_shot.h"
#include "support/process.h"
#include "support/tmux.h"

using namespace zelkor::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Offers one model, "test-model"; no test here names another with --model, and the JSON formats
// are expected to report this ID.
Reply models() { return status_reply(200, R"({"data":[{"id":"test-model"}]})"); }

// Scripts a reply that asks for tools, in stream order: optional text, one chunk per call, the
// finish reason, a usage chunk and the end marker. Each tuple is ID, tool name and the arguments
// as JSON text. The usage is fixed at 100 and 7 tokens, which the tool round test adds to the
// figures of its second reply.
Reply calls_reply(const std::vector<std::tuple<std::string, std::string, std::string>>& calls,
                  const std::string& text = "") {
  std::vector<std::string> payloads;
  if (!text.empty()) payloads.push_back(content_chunk(text));
  // Each call takes the next stream index, from 0, which keeps several calls in one reply apart;
  // the IDs alone come from the caller.
  int i = 0;
  for (const auto& [id, name, args] : calls) payloads.push_back(tool_call_chunk(i++, id, name, args));
  payloads.push_back(finish_chunk("tool_calls"));
  payloads.push_back(R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":7}})");
  payloads.push_back("[DONE]");
  Reply r;
  r.body = sse(payloads);
  return r;
}

// Each element of texts becomes a chunk of its own, so a test can tell whether a format joins the
// pieces or passes them on one by one. Reasoning, when given, comes before all text.
Reply answer_with_usage(const std::vector<std::string>& texts, long long prompt, long long completion,
                        const std::string& reasoning = "") {
  std::vector<std::string> payloads;
  if (!reasoning.empty()) payloads.push_back(reasoning_chunk(reasoning));
  for (const auto& t : texts) payloads.push_back(content_chunk(t));
  payloads.push_back(finish_chunk("stop"));
  // The usage comes in a chunk with an empty choices list after the finish reason. The closing
  // "}}" ends the usage object and then the chunk, so the two numbers are spliced in as plain JSON
  // integers.
  payloads.push_back(R"({"choices":[],"usage":{"prompt_tokens":)" + std::to_string(prompt) +
                     R"(,"completion_tokens":)" + std::to_string(completion) + "}}");
  payloads.push_back("[DONE]");
  Reply r;
  r.body = sse(payloads);
  return r;
}

// Building the object and dumping it escapes quotes and backslashes, so callers can pass a shell
// command as it is.
std::string bash_args(const std::string& command) {
  return json({{"command", command}, {"description", "run it"}}).dump();
}

// The lines of stream-json output, each parsed (a line that is not JSON fails).
std::vector<json> lines_of(const std::string& out) {
  std::vector<json> lines;
  std::istringstream in(out);
  std::string line;
  // Empty output gives no lines, and a last line without a newline still counts. A blank line
  // fails to parse, so stray newlines are reported too.
  while (std::getline(in, line)) {
    try {
      lines.push_back(json::parse(line));
    } catch (const json::exception& e) {
      // The failure is not fatal and the bad line is left out, so the indexes of later lines move
      // down by one; compare the types before using fixed indexes.
      ADD_FAILURE() << "not a JSON line: " << line << " (" << e.what() << ")";
    }
  }
  return lines;
}

std::vector<std::string> types_of(const std::vector<json>& lines) {
  std::vector<std::string> types;
  // A line without a type shows as "?" and so spoils the comparison with the expected list. A line
  // that is valid JSON but not an object makes value() throw.
  for (const auto& l : lines) types.push_back(l.value("type", "?"));
  return types;
}

// Runs `zelkor run` through the shell, for what standard input and pipes do.
ProcessResult run_shell(OneShot& zelkor, const FakeServer& server, const std::string& script) {
  // The variables point the run at the test's data folder and scripted catalog, and the version
  // check at a loopback address. ZELKOR holds the path of the binary, so a script can write
  // "$ZELKOR" without quoting the path itself.
  std::map<std::string, std::optional<std::string>> env = {
      {"ZELKOR_DATA_DIR", zelkor.data_dir()},  {"ZELKOR_CATALOG_URL", server.url("/catalog")},
      {"ZELKOR_VERSION_URL", "http://127.0.0.1:9/v"}, {"ZELKOR_LOG", std::nullopt},
      {"HTTPS_PROXY", std::nullopt},          {"HTTP_PROXY", std::nullopt},
      {"ZELKOR", zelkor_binary()}};
  // Bash reports the status of a pipeline's last command, so scripts must put zelkor last for
  // exit_code to be its own.
  return run_process({"/bin/bash", "-c", script}, env);
}

}  // namespace

// One answer in each format: the text as it always was, one JSON object with
// the run's figures, and the events line by line.
TEST(RunFormats, AnAnswerInEachFormat) {
  // Each format gets a new server and a new OneShot, so neither queued replies nor recorded
  // requests carry over to the next one.
  for (const char* format : {"text", "json", "stream-json"}) {
    SCOPED_TRACE(format);
    FakeServer server;
    server.enqueue_for("/v1/models", models());
    // Two text chunks and a reasoning chunk tell the formats apart: text prints only the joined
    // answer, json joins it into one member, and stream-json gives an event for each chunk.
    server.enqueue_for("/v1/chat/completions", answer_with_usage({"Hello", ", world"}, 12, 5, "Thinking it over"));
    OneShot zelkor(server);
    auto r = zelkor.run({"--format", format, "say", "hi"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // This has to be an ASSERT, since the next line indexes the first body.
    ASSERT_EQ(chat_bodies(server).size(), 1u);
    // The separate words "say" and "hi" reach the model joined by one space.
    EXPECT_EQ(chat_bodies(server)[0]["messages"][0]["content"], "say hi");
    if (std::string(format) == "text") {
      EXPECT_EQ(r.out, "Hello, world\n");
    } else if (std::string(format) == "json") {
      ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
      // A single newline, already known to be the last character, means that the whole object is
      // on one line.
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
      // nlohmann::json keeps the members sorted by name, so the parsed object can't show the order
      // in which they were printed; that is checked on the raw text further down.
      json j = json::parse(r.out);
      std::vector<std::string> keys;
      for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(j["status"], "ok");
      EXPECT_EQ(j["answer"], "Hello, world");
      EXPECT_TRUE(j["error"].is_null());
      // The run was given neither -s nor --save, and the member is then null rather than absent.
      EXPECT_TRUE(j["session_id"].is_null());
      EXPECT_EQ(j["model"], "test-model");
      EXPECT_EQ(j["rounds"], 1);
      EXPECT_EQ(j["tool_calls"], json::array());
      EXPECT_EQ(j["usage"], json({{"prompt_tokens", 12}, {"completion_tokens", 5}}));
      // The duration varies from run to run, so only its type and sign are checked.
      EXPECT_TRUE(j["duration_ms"].is_number_integer() && j["duration_ms"] >= 0);
      // The members in the order scripts were promised, and spaced as written by hand.
      EXPECT_TRUE(r.out.starts_with(R"({"status": "ok", "answer": "Hello, world", "error": null, "session_id": null, )"))
          << r.out;
    } else {
      auto lines = lines_of(r.out);
      // Checking the whole list of types first pins the order and gives the fixed indexes below
      // their meaning.
      EXPECT_EQ(types_of(lines), (std::vector<std::string>{"start", "reasoning", "text", "text", "end"})) << r.out;
      EXPECT_EQ(lines[0]["model"], "test-model");
      EXPECT_TRUE(lines[0]["session_id"].is_null());
      // No working directory was set for this run, so it is expected to report that of the test
      // process.
      EXPECT_EQ(lines[0]["cwd"], fs::current_path().string());
      EXPECT_EQ(lines[1]["text"], "Thinking it over");
      EXPECT_EQ(lines[2]["text"], "Hello");
      EXPECT_EQ(lines[3]["text"], ", world");
      EXPECT_EQ(lines[4]["status"], "ok");
      EXPECT_EQ(lines[4]["rounds"], 1);
      EXPECT_EQ(lines[4]["usage"], json({{"prompt_tokens", 12}, {"completion_tokens", 5}}));
    }
  }
}

// Tool rounds: each call with its arguments as an object, whether it went
// well and the first line of its result; the usage summed over the requests.
TEST(RunFormats, ToolRoundsInTheJsonFormats) {
  for (const char* format : {"json", "stream-json"}) {
    SCOPED_TRACE(format);
    FakeServer server;
    server.enqueue_for("/v1/models", models());
    // The three calls cover the three outcomes: a command that succeeds, a tool name that doesn't
    // exist and a command that exits with 3. None of them ends the run, which goes on to the
    // second reply.
    server.enqueue_for("/v1/chat/completions",
                       calls_reply({{"c1", "bash", bash_args("echo first-line; echo second")},
                                    {"c2", "frobnicate", "{}"},
                                    {"c3", "bash", bash_args("ls /nonexistent-dir-xyz; exit 3")}},
                                   "Looking."));
    server.enqueue_for("/v1/chat/completions", answer_with_usage({"All done."}, 150, 3));
    OneShot zelkor(server);
    auto r = zelkor.run({"--format", format, "go"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (std::string(format) == "json") {
      json j = json::parse(r.out);
      EXPECT_EQ(j["answer"], "All done.");  // the final answer, not the text before the calls
      // Rounds count the requests to the model, not the tool calls: two replies were used,
      // although the first asked for three tools.
      EXPECT_EQ(j["rounds"], 2);
      ASSERT_EQ(j["tool_calls"].size(), 3u) << j.dump();
      EXPECT_EQ(j["tool_calls"][0]["name"], "bash");
      EXPECT_EQ(j["tool_calls"][0]["arguments"]["command"], "echo first-line; echo second");
      EXPECT_EQ(j["tool_calls"][0]["ok"], true);
      EXPECT_EQ(j["tool_calls"][0]["summary"], "2 lines");  // as the progress line says it
      // A call the dispatcher refused is a failure.
      EXPECT_EQ(j["tool_calls"][1]["name"], "frobnicate");
      EXPECT_EQ(j["tool_calls"][1]["ok"], false);
      EXPECT_TRUE(j["tool_calls"][1]["summary"].get<std::string>().starts_with("Unknown tool: 'frobnicate'"));
      // A command that failed, from its status.
      EXPECT_EQ(j["tool_calls"][2]["ok"], false);
      EXPECT_EQ(j["tool_calls"][2]["summary"], "exit code 3");
      // The sums over both replies: 100 + 150 prompt tokens and 7 + 3 completion tokens.
      EXPECT_EQ(j["usage"], json({{"prompt_tokens", 250}, {"completion_tokens", 10}}));
    } else {
      auto lines = lines_of(r.out);
      // The three calls are announced before the first result, so calls sit at indexes 2 to 4 and
      // their results at 5 to 7, in the same order.
      EXPECT_EQ(types_of(lines), (std::vector<std::string>{"start", "text", "tool_call", "tool_call", "tool_call",
                                                           "tool_result", "tool_result", "tool_result", "text", "end"}))
          << r.out;
      EXPECT_EQ(lines[2]["id"], "c1");
      EXPECT_EQ(lines[2]["name"], "bash");
      EXPECT_EQ(lines[2]["arguments"]["command"], "echo first-line; echo second");
      // The ID ties a result to its call; index 5 answers the call at index 2.
      EXPECT_EQ(lines[5]["id"], "c1");
      EXPECT_EQ(lines[5]["ok"], true);
      // The stream carries the output itself, where the json format gives only a summary such as
      // "2 lines".
      EXPECT_EQ(lines[5]["output"], "first-line\nsecond\n");
      // The member is absent, not false, when the output was not cut.
      EXPECT_FALSE(lines[5].contains("truncated"));
      EXPECT_EQ(lines[6]["id"], "c2");
      EXPECT_EQ(lines[6]["ok"], false);
      EXPECT_EQ(lines[7]["id"], "c3");
      EXPECT_EQ(lines[7]["ok"], false);
      EXPECT_EQ(lines[7]["summary"], "exit code 3");
      EXPECT_EQ(lines[9]["rounds"], 2);
    }
  }
}

// A tool output beyond 64 KiB is cut in the stream, and says so.
TEST(RunFormats, LongToolOutputIsCutInTheStream) {
  FakeServer server;
  server.enqueue_for("/v1/models", models());
  // The zero bytes are turned into 200000 letters, well over the limit of 65536 bytes. With plain
  // ASCII one character is one byte, so the sizes below can be compared directly.
  server.enqueue_for("/v1/chat/completions", calls_reply({{"c1", "bash", bash_args("head -c 200000 /dev/zero | tr '\\0' 'a'")}}));
  server.enqueue_for("/v1/chat/completions", answer({"ok"}));
  OneShot zelkor(server);
  auto r = zelkor.run({"--format", "stream-json", "go"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(types_of(lines), (std::vector<std::string>{"start", "tool_call", "tool_result", "text", "end"})) << r.out;
  EXPECT_EQ(lines[2]["truncated"], true);
  // The size is taken after parsing, so the limit is checked on the text itself and not on its
  // escaped form.
  EXPECT_LE(lines[2]["output"].get<std::string>().size(), 64u * 1024);
  // The lower bound catches a cut that drops nearly everything, without fixing the exact length.
  EXPECT_GT(lines[2]["output"].get<std::string>().size(), 30000u);
}

// An endpoint error and a retry, in each JSON format; stdout holds nothing
// but JSON, and stderr nothing at all.
TEST(RunFormats, ErrorsAndRetries) {
  for (const char* format : {"json", "stream-json"}) {
    SCOPED_TRACE(format);
    {
      FakeServer server;
      server.enqueue_for("/v1/models", models());
      // As the default reply, the 401 would also meet a repeated request. The expected events hold
      // no "retry", so this error ends the run at once.
      server.set_default(status_reply(401, R"({"error":{"message":"bad key"}})"));
      OneShot zelkor(server);
      auto r = zelkor.run({"--format", format, "hi"});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "");
      if (std::string(format) == "json") {
        json j = json::parse(r.out);
        EXPECT_EQ(j["status"], "error");
        EXPECT_EQ(j["error"], "Authentication failed (401).");
        EXPECT_EQ(j["answer"], "");
        // No usage chunk arrived, and unknown figures are null; a 0 would claim that they had been
        // measured.
        EXPECT_EQ(j["usage"], json({{"prompt_tokens", nullptr}, {"completion_tokens", nullptr}}));
      } else {
        auto lines = lines_of(r.out);
        // The stream is closed by an "end" event after an error too, so a reader can wait for it
        // in both cases.
        EXPECT_EQ(types_of(lines), (std::vector<std::string>{"start", "error", "end"})) << r.out;
        EXPECT_EQ(lines[1]["message"], "Authentication failed (401).");
        EXPECT_EQ(lines[2]["status"], "error");
      }
    }
    {
      FakeServer server;
      server.enqueue_for("/v1/models", models());
      // A Retry-After of 0 keeps the test from waiting and gives the delay of 0.0 checked below.
      server.enqueue_for("/v1/chat/completions", status_reply(503, "{}", {{"Retry-After", "0"}}));
      server.enqueue_for("/v1/chat/completions", answer({"after the retry"}));
      OneShot zelkor(server);
      auto r = zelkor.run({"--format", format, "hi"});
      EXPECT_EQ(r.exit_code, 0) << r.out;
      EXPECT_EQ(r.err, "");
      if (std::string(format) == "json") {
        EXPECT_EQ(json::parse(r.out)["answer"], "after the retry");
      } else {
        auto lines = lines_of(r.out);
        // The failed attempt shows up only as a "retry" event; "start" isn't repeated, and the
        // final status is success.
        EXPECT_EQ(types_of(lines), (std::vector<std::string>{"start", "retry", "text", "end"})) << r.out;
        EXPECT_EQ(lines[1]["attempt"], 1);
        EXPECT_EQ(lines[1]["max"], 3);
        EXPECT_EQ(lines[1]["delay"], 0.0);
        EXPECT_TRUE(lines[1]["reason"].is_null());
      }
    }
  }
}

// Invalid UTF-8 from the endpoint or from a tool, and the escape sequences a
// hostile page could put in an answer: the JSON formats give valid JSON with
// every control character escaped; the text format drops the sequences and
// control characters, in a pipe as on a terminal.
TEST(RunFormats, HostileBytesInEachFormat) {
  // The capital letters A to K mark what must survive between the sequences. Some literals are
  // split because a hex escape takes every hex digit that follows: "\x07B" would be read as one
  // escape instead of a bell and a B. The bytes \xc2\x9b are the one-character form of ESC [ in
  // UTF-8.
  const std::string hostile = "A\x1b]0;pwned-title\x07" "B\x1b]52;c;ZWNobyBoaQ==\x07" "C\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\"
                              "D\x1b[?1049hE\x1b[2J\x1b[31mF\x1b[0m\rG\x08\x7f\xc2\x9b" "6nH\x1bPq\x1b\\I\x1b" "7J\tK\n";
  auto hostile_reply = [&] {
    Reply r;
    // Raw bytes, as a server may send them (not valid UTF-8: \xff).
    std::string chunk = R"({"choices":[{"index":0,"delta":{"content":")" + json(hostile).dump().substr(1);
    // The dump gives the text escaped and in quotes. The opening quote was removed by substr(1)
    // and the closing one goes here, so that more content can follow inside the same JSON string.
    chunk.pop_back();
    chunk += R"( bad\u0000 )" "\xff" R"("}}]})";
    r.body = sse({chunk, finish_chunk("stop"), "[DONE]"});
    return r;
  };
  // Tab and newline are kept, as is "link", the visible text between the two hyperlink sequences.
  // The "6n" after \xc2\x9b goes, since it belongs to that sequence.
  const std::string shown = "ABClinkDEFGHIJ\tK\n";
  {
    FakeServer server;
    server.enqueue_for("/v1/models", models());
    server.enqueue_for("/v1/chat/completions", hostile_reply());
    OneShot zelkor(server);
    auto r = zelkor.run({"hi"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The zero byte vanishes, the invalid byte becomes U+FFFD, and a newline ends the output.
    EXPECT_EQ(r.out, shown + " bad \xef\xbf\xbd\n");
  }
  for (const char* format : {"json", "stream-json"}) {
    SCOPED_TRACE(format);
    FakeServer server;
    server.enqueue_for("/v1/models", models());
    // The doubled backslashes leave the octal escapes to the shell's printf, so the tool itself
    // writes the invalid byte and the colour sequence.
    server.enqueue_for("/v1/chat/completions",
                       calls_reply({{"c1", "bash", bash_args("printf 'out \\377 \\033[31mred\\n'")}}));
    server.enqueue_for("/v1/chat/completions", hostile_reply());
    OneShot zelkor(server);
    auto r = zelkor.run({"--format", format, "hi"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Nothing on stdout could drive a terminal.
    for (unsigned char c : r.out) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << int(c);
    // Both bytes of this character are above 0x7f, so the loop over single bytes lets them through
    // and they need a check of their own.
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos);
    std::string answer, output;
    if (std::string(format) == "json") {
      json j = json::parse(r.out);  // throws on invalid UTF-8
      answer = j["answer"];
      output = "out \xef\xbf\xbd \x1b[31mred";  // the summary counts lines; the output is the stream's
      EXPECT_EQ(j["tool_calls"][0]["summary"], "1 line");
    } else {
      // The answer may be spread over several text events, so it is joined before the comparison.
      for (const auto& l : lines_of(r.out)) {
        if (l["type"] == "text") answer += l["text"].get<std::string>();
        if (l["type"] == "tool_result") output = l["output"];
      }
    }
    // Unlike the text format, JSON loses nothing but the invalid byte: once parsed, the sequences
    // are all back. The zero byte is built as a string of length 1 because a literal would end at
    // it.
    EXPECT_EQ(answer, hostile + " bad" + std::string(1, '\0') + " \xef\xbf\xbd");
    EXPECT_NE(output.find("out \xef\xbf\xbd \x1b[31mred"), std::string::npos) << output;
  }
}

// The text format on a terminal: the sequences are gone there too.
TEST(RunFormats, HostileSequencesNeverReachTheTerminal) {
  FakeServer server;
  server.enqueue_for("/v1/models", models());
  Reply r;
  r.body = sse({content_chunk("plain \x1b]0;PWNED\x07 text \x1b]52;c;ZWNobw==\x07 end\x1b[?1049h"), finish_chunk("stop"),
                "[DONE]"});
  server.enqueue_for("/v1/chat/completions", r);
  OneShot zelkor(server);
  Tmux tmux(80, 20,
            "TERM=xterm-256color COLORTERM=truecolor ZELKOR_DATA_DIR=" + zelkor.data_dir() +
                " ZELKOR_CATALOG_URL=" + server.url("/catalog") + " ZELKOR_VERSION_URL=http://127.0.0.1:9/v");
  // The run writes to a pipe and cat passes the bytes on to the pane, where a sequence that got
  // through would still act. The typed command shows "EXIT=$?", so waiting for "EXIT=0" can't
  // match its echo.
  tmux.type(shell_quote(zelkor_binary()) + " run hi | cat; echo EXIT=$?");
  tmux.enter();
  std::string s = tmux.wait_for("EXIT=0", true, 20);
  // Each removed sequence stood between two spaces, and both remain.
  EXPECT_NE(s.find("plain  text  end"), std::string::npos) << s;
  // The three sequences would each leave a trace in tmux: a new pane title, the alternate screen,
  // or a paste buffer where tmux accepts clipboard writes.
  EXPECT_NE(tmux.display("#{pane_title}"), "PWNED");
  EXPECT_EQ(tmux.display("#{alternate_on}"), "0");
  EXPECT_EQ(shell_output(tmux.tmux() + " show-buffer 2>/dev/null"), "");
}

// The prompt from standard input: alone, after TEXT in a fenced block, from a
// pipe or a file; nothing there is the usage error; more than 10 MiB an error.
TEST(RunFormats, PromptFromStandardInput) {
  TempDir work("stdin");
  fs::path notes = fs::path(work.path()) / "notes.txt";
  // The notes hold a fence of three backticks themselves, so the block around them needs a longer
  // one.
  std::ofstream(notes) << "line one\n```code```\n";
  fs::path big = fs::path(work.path()) / "big.txt";
  {
    // The inner scope closes the stream, so the file is complete on disk before a run reads it.
    std::ofstream out(big);
    // A row is 1023 letters and a newline, 1024 bytes; 11 * 1024 rows make 11 MiB, just past the
    // limit of 10.
    std::string row(1023, 'x');
    for (int i = 0; i < 11 * 1024; ++i) out << row << '\n';
  }
  struct Case {
    const char* name;
    std::string script;
    int status;
    std::string prompt;  // empty: no request
    std::string err;
  } cases[] = {
      {"pipe alone", "printf 'from a pipe\\n' | \"$ZELKOR\" run", 0, "from a pipe\n", ""},
      {"file alone", "\"$ZELKOR\" run < " + shell_quote(notes.string()), 0, "line one\n```code```\n", ""},
      {"pipe after TEXT", "cat " + shell_quote(notes.string()) + " | \"$ZELKOR\" run review this", 0,
       "review this\n\n````\nline one\n```code```\n````", ""},
      {"file after TEXT", "\"$ZELKOR\" run --format text -- -x < " + shell_quote(notes.string()), 0,
       "-x\n\n````\nline one\n```code```\n````", ""},
      {"empty pipe after TEXT", "true | \"$ZELKOR\" run just this", 0, "just this", ""},
      {"/dev/null", "\"$ZELKOR\" run < /dev/null", 1, "", "Usage: zelkor run TEXT\n"},
      {"empty pipe", "true | \"$ZELKOR\" run", 1, "", "Usage: zelkor run TEXT\n"},
      {"blank pipe", "printf '  \\n\\n' | \"$ZELKOR\" run --format json", 1, "", "Usage: zelkor run TEXT\n"},
      {"11 MiB", "\"$ZELKOR\" run < " + shell_quote(big.string()), 2, "",
       "Error: the prompt on standard input is larger than 10 MiB\n"},
      {"11 MiB after TEXT", "cat " + shell_quote(big.string()) + " | \"$ZELKOR\" run look", 2, "",
       "Error: the prompt on standard input is larger than 10 MiB\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.enqueue_for("/v1/models", models());
    server.set_default(answer({"ok"}));
    OneShot zelkor(server);
    auto r = run_shell(zelkor, server, c.script);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    auto bodies = chat_bodies(server);
    // Without an expected prompt the run must fail before any request is sent. The error is
    // compared by its start, so what follows it is left open.
    if (c.prompt.empty()) {
      EXPECT_EQ(bodies.size(), 0u);
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      EXPECT_EQ(r.out, "");
    } else {
      ASSERT_EQ(bodies.size(), 1u);
      // Standard input alone is sent unchanged, with its last newline. After TEXT it goes into a
      // block whose closing fence follows that newline directly: "review this", a blank line, four
      // backticks, the notes, four backticks.
      EXPECT_EQ(bodies[0]["messages"][0]["content"], c.prompt);
      EXPECT_EQ(r.out, "ok\n");
    }
  }
}

// Every usage error of the new options: "Error: ..." and the usage line on
// stderr, status 2, nothing sent.
TEST(RunFormats, UsageErrors) {
  const std::string usage =
      "Usage: zelkor run [--format text|json|stream-json] [--model NAME] [--mode build|plan|chat] [--max-rounds N] "
      "[-s ID] [--save] [--checkpoint] [--approval auto|ask] [--allow TOOL[:PREFIX]] [-C DIR] [--] [TEXT]\n";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--frob", "hi"}, "unknown option '--frob'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--format"}, "--format requires a value"},
      {{"--format", "xml", "hi"}, "invalid --format 'xml' (text, json or stream-json)"},
      {{"--format=yaml", "hi"}, "invalid --format 'yaml' (text, json or stream-json)"},
      {{"--model"}, "--model requires a value"},
      {{"--model", "", "hi"}, "--model requires a model name"},
      {{"--mode", "write", "hi"}, "invalid --mode 'write' (build, plan or chat)"},
      {{"--max-rounds", "0", "hi"}, "invalid --max-rounds '0' (a whole number from 1 to 100)"},
      {{"--max-rounds", "101", "hi"}, "invalid --max-rounds '101' (a whole number from 1 to 100)"},
      {{"--max-rounds", "3x", "hi"}, "invalid --max-rounds '3x' (a whole number from 1 to 100)"},
      {{"--max-rounds"}, "--max-rounds requires a value"},
      {{"-s"}, "-s requires a session ID"},
      {{"--session"}, "-s requires a session ID"},
      {{"-s", "abc", "--save", "hi"}, "-s and --save cannot be used together"},
      {{"--save=yes", "hi"}, "--save takes no value"},
      {{"-C"}, "-C requires a value"},
      {{"-C", "/nonexistent-dir-xyz", "hi"}, "cannot change to the directory '/nonexistent-dir-xyz': No such file or directory"},
      {{"-s", "no-such-session", "hi"}, "session not found: no-such-session"},
      {{"-s", "../../etc/passwd", "hi"}, "session not found: ../../etc/passwd"},
  };
  // One server can serve all cases because none of them may send anything; its request count is
  // checked once, after the loop.
  FakeServer server;
  server.set_default(answer({"never"}));
  OneShot zelkor(server);
  for (const auto& c : cases) {
    auto r = zelkor.run(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args[0];
    // The whole of stderr is compared, so a change to the option list or to a message has to be
    // made here as well.
    EXPECT_EQ(r.err, "Error: " + c.error + "\n" + usage) << c.args[0];
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(chat_bodies(server).size(), 0u);
  // Options stop at the first word of TEXT, and after "--".
  server.set_default(answer({"fine"}));
  // "explain" is the first word of TEXT, so the "--format json" after it belongs to the prompt.
  // The plain "fine" on stdout shows that it didn't switch the format.
  auto r = zelkor.run({"--mode", "plan", "explain", "--format", "json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "fine\n");
  // Calling back() on an empty list is undefined, so the test has to stop here if nothing was
  // sent.
  ASSERT_FALSE(chat_bodies(server).empty());
  EXPECT_EQ(chat_bodies(server).back()["messages"][0]["content"], "explain --format json");
  // The help lists every option.
  auto help = run_process({zelkor_binary(), "help"}, {{"ZELKOR_VERSION_URL", "http://127.0.0.1:9/v"}});
  for (const char* option : {"--format", "--model", "--mode", "--max-rounds", "-s, --session", "--save", "-C DIR"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// Each event reaches the reader as it happens: the first text line is read
// while the model is still answering.
TEST(RunFormats, StreamJsonLinesArriveAsTheyHappen) {
  FakeServer server;
  server.enqueue_for("/v1/models", models());
  Reply r;
  // The reply is put together by hand to give each piece its own delay in milliseconds: LATE is
  // held back for 2000, EARLY for none. A blank line ends each event.
  r.body = {{"data: " + content_chunk("EARLY") + "\n\n", 0},
            {"data: " + content_chunk("LATE") + "\n\n", 2000},
            {"data: " + finish_chunk("stop") + "\n\ndata: [DONE]\n\n", 0}};
  server.enqueue_for("/v1/chat/completions", r);
  OneShot zelkor(server);
  std::string cmd = "ZELKOR_DATA_DIR=" + shell_quote(zelkor.data_dir()) + " ZELKOR_CATALOG_URL=" + server.url("/catalog") +
                    " ZELKOR_VERSION_URL=http://127.0.0.1:9/v " + shell_quote(zelkor_binary()) +
                    " run --format stream-json go";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  auto start = std::chrono::steady_clock::now();
  std::string out;
  double early_at = -1;
  char buf[256];
  ssize_t n;
  // A read() on the descriptor returns as soon as some bytes are there. A buffered fread() could
  // wait to fill its buffer and hide when the first line came.
  while ((n = read(fileno(p), buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    // The search covers everything read so far, so the word is found even if two reads split it.
    // Only the first sighting sets the time.
    if (early_at < 0 && out.find("EARLY") != std::string::npos)
      early_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  double end_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // pclose() waits for the command and returns its status, so 0 means that the run ended well.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(types_of(lines_of(out)), (std::vector<std::string>{"start", "text", "text", "end"})) << out;
  // If EARLY never came, early_at is still -1 and would pass the comparison below, so the test
  // stops here.
  ASSERT_GE(early_at, 0);
  // With LATE delayed by 2 seconds, a gap of more than 1 second shows that the first line wasn't
  // held back, and leaves room for a slow machine.
  EXPECT_LT(early_at, end_at - 1.0) << "the first line waited for the end of the answer";
}
