#pragma once
// Turns the lines of a streamed chat-completions answer into events. Pure:
// fed line by line, it keeps the per-attempt state the client decides on.
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/chunk_scanner.h"
#include "api/stream_event.h"

namespace zelkor::api {

class SseReader {
 public:
  static constexpr int MALFORMED_LIMIT = 5;

  /// `fast_path` off reads every chunk with the general JSON parser; the
  /// default reads the common chunk shapes with a dedicated scanner and leaves
  /// anything else to the general parser. Both give the same events.
  explicit SseReader(bool fast_path = true) : fast_path_(fast_path) {}

  /// Feeds one line without its line end; appends the events it yields.
  /// Returns false when reading must stop (end marker, too many malformed
  /// chunks, or an error chunk whose event ends the sequence).
  bool feed_line(std::string_view line, std::vector<StreamEvent>& out);

  int malformed_count() const { return malformed_; }
  bool finish_seen() const { return finish_seen_; }
  bool done_seen() const { return done_seen_; }
  /// A reasoning, content or tool-call event was given.
  bool delivered() const { return delivered_; }
  bool malformed_abort() const { return malformed_abort_; }
  /// An error or overflow event was given from an error chunk.
  bool ended_with_error() const { return error_; }
  /// The last positive prompt-token count a chunk reported, if any.
  std::optional<long long> prompt_tokens() const { return prompt_tokens_; }
  /// The last completion-token count (zero or more) a chunk reported, if any.
  std::optional<long long> completion_tokens() const { return completion_tokens_; }
  /// How many chunks the scanner read without the general parser.
  long long fast_chunks() const { return fast_chunks_; }

 private:
  void handle_chunk(std::string_view payload, std::vector<StreamEvent>& out);
  bool handle_chunk_fast(std::string_view payload, std::vector<StreamEvent>& out);
  /// Gives the events of the chunk in scan_ (read by the scanner), with its
  /// tool-call fragments already parsed.
  void deliver_scan(std::vector<StreamEvent>& out,
                    std::vector<std::shared_ptr<nlohmann::ordered_json>>* fragments = nullptr);
  void emit_tool_call(std::shared_ptr<nlohmann::ordered_json> fragment, std::vector<StreamEvent>& out);
  /// Moves the non-empty texts into events.
  void emit_delta(std::string& reasoning, std::string& content, std::vector<StreamEvent>& out);

  bool fast_path_;
  int malformed_ = 0;
  bool finish_seen_ = false;
  bool done_seen_ = false;
  bool delivered_ = false;
  bool malformed_abort_ = false;
  bool error_ = false;
  long long fast_chunks_ = 0;
  std::optional<long long> prompt_tokens_;
  std::optional<long long> completion_tokens_;
  std::vector<std::string> call_ids_;  // ids in order of first sight, for fragments without an index
  detail::ChunkReader chunks_;
  detail::ChunkScan scan_;  // the chunk being read, kept for its buffers
};

}  // namespace zelkor::api
