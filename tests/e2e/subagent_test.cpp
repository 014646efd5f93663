// Delegation through the one-shot run: the parent calls task, the child works
// under the explore agent's permissions, and its final text comes back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/fake_server.h"
#include "support/one_shot.h"
#include "support/process.h"

using namespace zelkor::testing;
namespace fs = std::filesystem;

namespace {
std::string tool_names(const nlohmann::json& body) {
  std::string out;
  for (const auto& t : body["tools"]) out += (out.empty() ? "" : ",") + t["function"]["name"].get<std::string>();
  return out;
}
}  // namespace

TEST(Subagent, OneShotRunDelegatesToExplore) {
  FakeServer server;
  server.enqueue_for("/v1/models", status_reply(200, R"({"data":[{"id":"test-model"}]})"));
  Reply parent_call;
  parent_call.body = sse({tool_call_chunk(0, "p1", "task",
                                          R"({"description": "Find routes", "prompt": "List all HTTP routes", )"
                                          R"("subagent_type": "explore"})"),
                          finish_chunk("tool_calls"), "[DONE]"});
  Reply child_calls;
  child_calls.body = sse({tool_call_chunk(0, "c1", "todowrite", R"({"todos": []})"),
                          tool_call_chunk(1, "c2", "glob", R"({"pattern": "*.nothing-here"})"),
                          finish_chunk("tool_calls"), "[DONE]"});
  server.enqueue_for("/v1/chat/completions", parent_call);
  server.enqueue_for("/v1/chat/completions", child_calls);
  server.enqueue_for("/v1/chat/completions", answer({"Routes: /a and /b"}));
  server.enqueue_for("/v1/chat/completions", answer({"The routes are /a and /b."}));

  OneShot zelkor(server);
  auto r = zelkor.run({"where", "are", "the", "routes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "The routes are /a and /b.\n");

  auto chats = chat_bodies(server);
  ASSERT_EQ(chats.size(), 4u);
  // The child is offered the plan tool set and gets the environment block.
  EXPECT_EQ(tool_names(chats[1]), "read,glob,grep,webfetch,websearch,todowrite,question,codeview,memory");
  std::string system = chats[1]["messages"][0]["content"];
  EXPECT_NE(system.find("\n\n<env>\n  Working directory: "), std::string::npos);
  EXPECT_NE(system.find("  Agent: explore\n"), std::string::npos);
  EXPECT_TRUE(system.ends_with("</env>"));
  EXPECT_EQ(chats[1]["messages"][1]["content"], "List all HTTP routes");
  // The refused call and the allowed one.
  auto child = chats[2]["messages"];
  EXPECT_EQ(child[3]["content"], "Tool 'todowrite' not allowed for agent 'explore'");
  EXPECT_EQ(child[4]["content"], "No files found");
  // The parent's next request carries the child's final text.
  auto parent = chats[3]["messages"];
  EXPECT_EQ(parent.back()["role"], "tool");
  EXPECT_EQ(parent.back()["content"], "Routes: /a and /b");
  // Without a parent session no child session is written.
  EXPECT_FALSE(fs::exists(fs::path(zelkor.data_dir()) / "sessions") &&
               !fs::is_empty(fs::path(zelkor.data_dir()) / "sessions"));
}

// A model with a small listed context: the child's long conversation is
// compacted between rounds and the child goes on with the summary.
TEST(Subagent, LongChildConversationIsCompactedAndContinues) {
  TempDir work("subagent-work");
  // About 4,000 estimated tokens once read back with line numbers: more than
  // the tail may keep for a 10,000-token window.
  {
    std::ofstream big(fs::path(work.path()) / "big.txt");
    for (int i = 0; i < 200; ++i) big << "line " << i << " of a long file that the child reads in full......\n";
  }
  std::string big_path = (fs::path(work.path()) / "big.txt").string();

  FakeServer server;
  server.enqueue_for("/v1/models",
                     status_reply(200, R"({"data":[{"id":"small-model","context_length":10000}]})"));
  Reply parent_call;
  parent_call.body = sse({tool_call_chunk(0, "p1", "task",
                                          R"({"description": "Read it", "prompt": "Summarise big.txt", )"
                                          R"("subagent_type": "explore"})"),
                          finish_chunk("tool_calls"), "[DONE]"});
  Reply child_read;
  child_read.body = sse({tool_call_chunk(0, "c1", "read", R"({"filePath": ")" + big_path + R"("})"),
                         finish_chunk("tool_calls"), usage_chunk(3000), "[DONE]"});
  // The endpoint reports a prompt that already fills most of the window.
  Reply child_glob;
  child_glob.body = sse({tool_call_chunk(0, "c2", "glob", R"({"pattern": "*.none"})"), finish_chunk("tool_calls"),
                         usage_chunk(7600), "[DONE]"});
  server.enqueue_for("/v1/chat/completions", parent_call);
  server.enqueue_for("/v1/chat/completions", child_read);
  server.enqueue_for("/v1/chat/completions", child_glob);
  server.enqueue_for("/v1/chat/completions", answer({"SUMMARY: the child read big.txt"}));
  server.enqueue_for("/v1/chat/completions", answer({"big.txt has 200 lines."}));
  server.enqueue_for("/v1/chat/completions", answer({"Done: 200 lines."}));

  OneShot zelkor(server, "small-model");
  auto r = zelkor.run({"summarise", "big.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Done: 200 lines.\n");

  auto chats = chat_bodies(server);
  ASSERT_EQ(chats.size(), 6u);
  // The fourth request is the summary request: no tools, the history of the
  // child's head with the file's text in it.
  const auto& summary_req = chats[3];
  EXPECT_FALSE(summary_req.contains("tools"));
  ASSERT_EQ(summary_req["messages"].size(), 1u);
  std::string summary_text = summary_req["messages"][0]["content"];
  EXPECT_TRUE(summary_text.starts_with("Create a new anchored summary from the conversation history."));
  EXPECT_NE(summary_text.find("[User]: Summarise big.txt"), std::string::npos);
  EXPECT_NE(summary_text.find("[Tool result]: "), std::string::npos);
  // The child continues with the summary in place of the long head: the
  // file's text is gone, the newest round (the glob call) is kept.
  std::string continued = chats[4]["messages"].dump();
  EXPECT_NE(continued.find("SUMMARY: the child read big.txt"), std::string::npos);
  EXPECT_EQ(continued.find("line 150 of a long file"), std::string::npos);
  EXPECT_NE(continued.find("\"c2\""), std::string::npos);
  EXPECT_EQ(chats[4]["tools"].size(), chats[1]["tools"].size()) << "the child keeps its plan tool set";
  // And the parent gets the child's final text.
  EXPECT_EQ(chats[5]["messages"].back()["content"], "big.txt has 200 lines.");
}
