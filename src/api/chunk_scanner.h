#pragma once
// The fast reader of one streamed chunk, used by SseReader before it falls
// back to the general JSON parser. Internal to the api layer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::api::detail {

/// What a chunk of the common shape carries.
struct ChunkScan {
  struct Delta {
    std::string reasoning_content, reasoning, content, refusal;
    std::vector<std::string_view> tool_calls;  // each fragment's JSON text, pointing into the chunk
  };
  std::optional<long long> prompt_tokens;
  std::optional<long long> completion_tokens;
  bool has_choice = false;  // "choices" is a non-empty list
  Delta delta;
  std::string finish;

  /// Empty again, as a new one, for the next chunk (the buffers are kept).
  void clear() {
    prompt_tokens.reset();
    completion_tokens.reset();
    has_choice = false;
    for (std::string* s : {&delta.reasoning_content, &delta.reasoning, &delta.content, &delta.refusal, &finish})
      s->clear();
    delta.tool_calls.clear();
  }
};

/// Reads `text` (valid UTF-8) into `result` when it is a chunk of a shape the
/// scanner is sure of; false otherwise, and the chunk goes to the general
/// parser (which then gives the same events the scanner would have).
bool scan_chunk(std::string_view text, ChunkScan& result);

/// scan_chunk over the chunks of one answer, with the same results. Servers
/// repeat every byte of a chunk but its text (the id, the model, the keys),
/// so the reader remembers the bytes before and after the last chunk's text
/// when that was its only one; a chunk that has the same bytes around one
/// string is read by decoding that string alone.
class ChunkReader {
 public:
  /// `result` is empty (new or cleared).
  bool read(std::string_view text, ChunkScan& result);
  /// The remembered shape alone, for a text not yet checked for UTF-8: true
  /// when `text` has the last chunk's bytes around one string whose own
  /// bytes are valid UTF-8 (the remembered bytes were checked when first
  /// read), and `result` holds what read() would give. False otherwise, with
  /// `result` still empty: the text then takes the general way.
  bool read_remembered(std::string_view text, ChunkScan& result);

 private:
  bool remembered(std::string_view text, ChunkScan& result, bool check_utf8);

  std::string ChunkScan::Delta::*field_ = nullptr;  ///< the remembered chunk's text; null: none remembered
  std::string prefix_, suffix_;                     ///< its bytes before and after the text's token
  ChunkScan shape_;                                 ///< its result, the text left empty
};

}  // namespace zelkor::api::detail
