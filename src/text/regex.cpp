// Wraps PCRE2 so that a pattern is compiled once and then searched for repeatedly. The constructor
// builds the compiled code and a match context carrying the limits, and search uses both without
// changing them. The width macro has to come before pcre2.h, which uses it to map the generic
// function names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "text/regex.h"

#include <pcre2.h>

#include <stdexcept>

namespace zelkor::text {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Impl() {
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern, Options options) : impl_(std::make_unique<Impl>()) {
  // With PCRE2_MATCH_INVALID_UTF a subject holding bad UTF-8 can still be searched instead of
  // being rejected.
  uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (options.ignore_case) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  int err = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &offset,
                              nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    // impl_ is already constructed here, so it is released although ~Regex does not run.
    throw std::invalid_argument(reinterpret_cast<char*>(buf));
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable
  impl_->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(impl_->context, 10'000'000);
  // The depth limit applies to the interpreter; JIT-compiled code ignores it.
  pcre2_set_depth_limit(impl_->context, 10'000);
}

// Defaulted here because unique_ptr needs the complete Impl to delete it. A moved-from Regex has
// no Impl and must not be searched.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::search(std::string_view subject) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md,
                       impl_->context);
  pcre2_match_data_free(md);
  // Negative codes other than "no match" are errors, such as a limit being hit, and must not be
  // read as a plain false.
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(rc, buf, sizeof buf);
  throw std::runtime_error(reinterpret_cast<char*>(buf));
}

}  // namespace zelkor::text
