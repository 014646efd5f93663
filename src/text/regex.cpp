#define PCRE2_CODE_UNIT_WIDTH 8
#include "text/regex.h"

#include <pcre2.h>

#include <new>

namespace zelkor::text {
namespace {

std::string message_of(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Match data and a JIT stack for the searches of one thread. A one-pair
// match block serves every pattern, since only whether a match exists is
// asked; the stack grows on demand up to its maximum.
struct Scratch {
  pcre2_match_data* match_data = pcre2_match_data_create(1, nullptr);
  pcre2_jit_stack* jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
  Scratch() {
    if (!match_data) throw std::bad_alloc();
  }
  ~Scratch() {
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
    pcre2_match_data_free(match_data);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Null falls back to PCRE2's small stack on the machine stack.
pcre2_jit_stack* thread_jit_stack(void*) { return thread_scratch().jit_stack; }

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  uint32_t match_options = 0;
  ~Impl() {
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern, Options options) : impl_(std::make_unique<Impl>()) {
  uint32_t flags = PCRE2_UTF | PCRE2_NEVER_BACKSLASH_C;
  if (options.ignore_case) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.unicode_classes) flags |= PCRE2_UCP;
  if (options.valid_utf_subjects)
    impl_->match_options = PCRE2_NO_UTF_CHECK;
  else
    flags |= PCRE2_MATCH_INVALID_UTF;
  int err = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &offset,
                              nullptr);
  if (!impl_->code) throw RegexError(message_of(err), offset);
  impl_->context = pcre2_match_context_create(nullptr);
  if (!impl_->context) throw std::bad_alloc();
  pcre2_set_match_limit(impl_->context, options.match_limit);
  pcre2_set_depth_limit(impl_->context, options.depth_limit);
  // Without JIT (not built in, or no executable memory) the interpreter runs.
  if (pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0)
    pcre2_jit_stack_assign(impl_->context, thread_jit_stack, nullptr);
}

// Defaulted here because unique_ptr needs the complete Impl to delete it. A moved-from Regex has
// no Impl and must not be searched.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::search(std::string_view subject) const {
  static constexpr char empty[] = "";
  const char* bytes = subject.data() ? subject.data() : empty;
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(bytes), subject.size(), 0,
                       impl_->match_options, thread_scratch().match_data, impl_->context);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  bool limit = rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
               rc == PCRE2_ERROR_JIT_STACKLIMIT;
  throw RegexMatchError(message_of(rc), limit);
}

}  // namespace zelkor::text
