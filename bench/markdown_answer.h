#pragma once
// The kind of answer a model writes, as benchmark input: per block, prose
// paragraphs with inline markup, a nested list, a table and a code block in
// one of five languages.
#include <cstddef>
#include <string>

namespace zelkor::bench {

struct AnswerShape {
  size_t min_bytes = 0;  // blocks are added until the text is this long...
  int blocks = 10;       // ...or, without min_bytes, this many
  int paragraphs = 16;   // per block
  int code_lines = 40;   // per code block
  int salt = 0;          // changes the code, so a highlighter cache cannot help
};

inline std::string markdown_answer(const AnswerShape& shape = {}) {
  const char* langs[] = {"python", "cpp", "js", "rust", "go"};
  std::string md = "# Findings\n\n";
  for (int block = 0; shape.min_bytes ? md.size() < shape.min_bytes : block < shape.blocks; ++block) {
    for (int p = 0; p < shape.paragraphs; ++p)
      md += "The **module** number " + std::to_string(block) +
            " reads its input with `read_all()` and then *checks* every field against the schema; see "
            "[the docs](https://example.com/docs) for details on how errors are reported to callers.\n\n";
    md += "- first point about it\n- second point\n  1. nested detail\n\n";
    md += "| name | value | notes |\n|---|---:|---|\n| alpha | 1 | fine |\n| beta | 22 | slower than expected |\n\n";
    md += std::string("```") + langs[block % 5] + "\n";
    for (int l = 0; l < shape.code_lines; ++l)
      md += "value_" + std::to_string(l + shape.salt) + " = compute(\"text\", " + std::to_string(l) + ") // note " +
            std::to_string(block) + "\n";
    md += "```\n\n";
  }
  return md;
}

}  // namespace zelkor::bench
