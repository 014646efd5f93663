/*
 * Rewrites the "@" references in a text by looking each one up on disk. expand_refs copies plain
 * text through and hands each run after an "@" to replace_ref, which picks the replacement.
 * is_reference_text applies the same character test, ref_char_at, so both agree on where a run
 * ends.
 */
#include "ui/app/refs.h"

#include <utf8proc.h>

#include "core/paths.h"
#include "text/utf8_scan.h"

namespace zelkor::ui {
namespace {

namespace fs = std::filesystem;

// Length of the reference character at text[i], or 0 when it ends the run.
size_t ref_char_at(std::string_view text, size_t i) {
  // Where char is signed, bytes from 0x80 up are negative; without the cast they would pass the
  // ASCII test and never be decoded.
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '~' || c == '/' || c == '\\' || c == '-';
    return ok ? 1 : 0;
  }
  uint32_t cp = 0;
  size_t n = text::utf8_decode_at(text, i, &cp);
  if (n == 0) return 0;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    // Marks belong to the letter before them (a decomposed accent).
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_PC:
      return n;
    default:
      return 0;
  }
}

std::string replace_ref(const std::string& run, const fs::path& cwd) {
  std::string path = run.starts_with("~") ? paths::expand_home(run) : run;
  fs::path p(path);
  if (p.is_relative() && !cwd.empty()) p = cwd / p;
  // With an error_code, status() reports a failure here instead of throwing, and the run falls
  // through to the cases below.
  std::error_code ec;
  auto st = fs::status(p, ec);
  // Shows `path`, not the joined `p`: with cwd "/work", "@notes.txt" gives "[File: notes.txt]",
  // while a "~" appears expanded.
  if (!ec && fs::is_regular_file(st)) return "[File: " + path + "]";
  if (!ec && fs::is_directory(st)) return "[Dir: " + path + "]";
  if (std::string kind = paths::special_file_kind(p.string()); !kind.empty())
    return "[Not a file or folder: " + run + " is " + kind + "]";
  if (run.find('/') != std::string::npos || run.find('\\') != std::string::npos || run.starts_with("~"))
    return "[Not found: " + run + "]";
  return "@" + run;
}

}  // namespace

bool is_reference_text(std::string_view path) {
  if (path.empty()) return false;
  for (size_t i = 0; i < path.size();) {
    size_t n = ref_char_at(path, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string expand_refs(std::string_view text, const fs::path& cwd) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find('@', i);
    if (at == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, at - i));
    size_t end = at + 1;
    while (end < text.size()) {
      size_t n = ref_char_at(text, end);
      if (n == 0) break;
      end += n;
    }
    // No run follows, as in "a @ b" (at = 2, end = 3), so the "@" itself is kept.
    if (end == at + 1) {
      out += '@';
    } else {
      out += replace_ref(std::string(text.substr(at + 1, end - at - 1)), cwd);
    }
    // Continues after the run in the input, so replacement text is never scanned for references.
    i = end;
  }
  return out;
}

}  // namespace zelkor::ui
