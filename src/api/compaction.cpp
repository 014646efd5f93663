/*
 * Estimates how full a conversation is and, past a share of the model's window, replaces its older
 * part with a summary that the model writes. Sizes flow from cached per-message estimates into
 * context_tokens, which prefers the figure the endpoint reported, and from there into the
 * is_overflow test. compact_context drives the rest: it splits off a recent tail, renders the
 * older head as text, has summarize send it through the client and builds the new list. Until a
 * summary has arrived, each early exit hands back the caller's messages and leaves the Usage
 * figure alone; that figure is cleared only once the new list replaces the old.
 */
#include "api/compaction.h"

#include <algorithm>

#include "api/client.h"
#include "core/debuglog.h"
#include "text/lines.h"

namespace zelkor::api {
namespace {

// Reads just the length and the first, last and middle bytes, so checking a cached estimate costs
// the same for a long tool output as for a short one. Texts that agree in all four give the same
// key.
size_t fingerprint_text(size_t h, const std::string& s) {
  h = h * 1000003u ^ s.size();
  if (!s.empty()) {
    h = h * 31u + static_cast<unsigned char>(s.front());
    h = h * 31u + static_cast<unsigned char>(s.back());
    h = h * 31u + static_cast<unsigned char>(s[s.size() / 2]);
  }
  return h;
}

// Covers the same strings estimate_message counts: text, reasoning and tool call arguments. A
// string added to the estimate must be added here too, or a change to it would leave the old
// figure in the cache. The constants mixed in before reasoning and arguments keep equal text in
// different fields from hashing alike.
size_t fingerprint(const Message& m) {
  size_t h = 1469598103934665603ull;
  h = fingerprint_text(h, m.text());
  if (m.reasoning_content) h = fingerprint_text(h ^ 0x9e37, *m.reasoning_content);
  if (m.tool_calls)
    for (const auto& tc : *m.tool_calls) h = fingerprint_text(h ^ 0x7f4a, tc.arguments);
  return h | 1;  // never 0, the "not computed" key
}

// Counts code points rather than bytes, so text outside ASCII isn't weighed by its encoded length.
long long quarter(const std::string& s) { return static_cast<long long>(text::code_points(s) / 4); }

const char* COMPACTION_INSTRUCTIONS =
    "You are an anchored context summarization assistant for coding sessions.\n\n"
    "Summarize only the conversation history you are given. The newest turns may be kept verbatim outside your "
    "summary, so focus on the older context that still matters for continuing the work.\n\n"
    "If the prompt includes a <previous-summary> block, treat it as the current anchored summary. Update it with "
    "the new history by preserving still-true details, removing stale details, and merging in new facts.\n\n"
    "Always follow the exact output structure requested by the user prompt. Keep every section, preserve exact "
    "file paths and identifiers when known, and prefer terse bullets over paragraphs.\n\n"
    "Do not answer the conversation itself. Do not mention that you are summarizing, compacting, or merging "
    "context. Respond in the same language as the conversation.";

// This is the output structure that the instructions above refer to, so both must go out in the
// same request.
const char* SUMMARY_TEMPLATE =
    "Output exactly the Markdown structure shown inside <template> and keep the section order unchanged. Do not "
    "include the <template> tags in your response.\n"
    "<template>\n"
    "## Objective\n"
    "- [one or two brief sentences describing what the user is trying to accomplish]\n"
    "\n"
    "## Important Details\n"
    "- [constraints/preferences, decisions and why, important facts/assumptions, exact context needed to "
    "continue, or \"(none)\"]\n"
    "\n"
    "## Work State\n"
    "### Completed\n"
    "- [finished work, verified facts, or changes made; otherwise \"(none)\"]\n"
    "\n"
    "### Active\n"
    "- [current work, partial changes, or investigation state; otherwise \"(none)\"]\n"
    "\n"
    "### Blocked\n"
    "- [blockers, failing commands, or unknowns; otherwise \"(none)\"]\n"
    "\n"
    "## Next Move\n"
    "1. [immediate concrete action, or \"(none)\"]\n"
    "2. [next action if known, or \"(none)\"]\n"
    "\n"
    "## Relevant Files\n"
    "- [file or directory path: why it matters, or \"(none)\"]\n"
    "</template>\n"
    "\n"
    "Rules:\n"
    "- Keep every section, even when empty.\n"
    "- Use terse bullets, not prose paragraphs.\n"
    "- Preserve exact file paths, symbols, commands, error strings, URLs, and identifiers when known.\n"
    "- Do not mention the summary process or that context was compacted.";

}  // namespace

// Each string is rounded down by itself: a text of 7 code points with reasoning of 5 gives 1 + 1 =
// 2, not 12 / 4 = 3. The result is stored in the message even though it is passed as const, and is
// reused while the fingerprint matches.
long long Compactor::estimate_message(const Message& m) {
  size_t key = fingerprint(m);
  if (m._estimate_key == key && m._estimate >= 0) return m._estimate;
  long long n = quarter(m.text());
  if (m.reasoning_content) n += quarter(*m.reasoning_content);
  if (m.tool_calls)
    for (const auto& tc : *m.tool_calls) n += quarter(tc.arguments);
  m._estimate = n;
  m._estimate_key = key;
  return n;
}

long long Compactor::estimate_tokens(const std::vector<Message>& messages, size_t from) {
  long long total = 0;
  for (size_t i = from; i < messages.size(); ++i) total += estimate_message(messages[i]);
  return total;
}

long long Compactor::context_tokens(const std::vector<Message>& messages) const {
  return context_tokens(messages, client_.usage());
}

long long Compactor::context_tokens(const std::vector<Message>& messages, const Usage& usage) const {
  if (usage.last_input_tokens && *usage.last_input_tokens > 0) {
    // The reported figure covers the first `count` messages, so only later ones are estimated.
    // With 10000 tokens reported for 4 messages and 6 now in the list, the estimates of messages 4
    // and 5 (from zero) are added to 10000.
    long long count = usage.last_input_count;
    long long extra = 0;
    if (count >= 0 && static_cast<size_t>(count) < messages.size())
      extra = estimate_tokens(messages, static_cast<size_t>(count));
    return *usage.last_input_tokens + extra;
  }
  // Without a reported figure, the newest assistant message carrying a token count stands for
  // everything up to and including itself, and only what follows is estimated.
  for (size_t i = messages.size(); i-- > 0;) {
    const Message& m = messages[i];
    if (m.role == RoleKind::assistant && m.tokens && *m.tokens > 0) return *m.tokens + estimate_tokens(messages, i + 1);
  }
  return estimate_tokens(messages);
}

long long Compactor::usable_size(long long window) {
  if (window <= 0) return 0;
  return static_cast<long long>(static_cast<double>(window) * OVERFLOW_RATIO);
}

// A quarter of the usable size, held between 2000 and 8000. A window of 200000 gives 140000 usable
// and 35000, cut to 8000; a window of 8000 gives 5600 and 1400, raised to 2000.
long long Compactor::tail_budget(long long window) {
  long long budget = static_cast<long long>(static_cast<double>(usable_size(window)) * 0.25);
  budget = std::min(budget, MAX_PRESERVE_RECENT_TOKENS);
  return std::max(budget, MIN_PRESERVE_RECENT_TOKENS);
}

bool Compactor::is_overflow(const std::vector<Message>& messages, std::optional<long long> context_window,
                            long long max_output) const {
  return is_overflow(messages, client_.usage(), context_window, max_output);
}

bool Compactor::is_overflow(const std::vector<Message>& messages, const Usage& usage,
                            std::optional<long long> context_window, long long) const {
  long long window = context_window ? *context_window : client_.context_window_for();
  long long usable = usable_size(window);
  // A window of zero or less gives no limit to compare with, so it never counts as overflow.
  if (usable == 0) return false;
  return context_tokens(messages, usage) >= usable;
}

// Works on turns, each running from a user message to the next one, and considers only the last
// TAIL_TURNS of them. It walks from the newest back, taking whole turns while they fit the budget;
// the first that doesn't fit may still give its closing messages, and then the walk ends so that
// the tail stays one unbroken run.
HeadTail Compactor::split_head_tail(const std::vector<Message>& messages, long long window) {
  HeadTail result;
  result.tail_start = messages.size();
  long long budget = tail_budget(window);
  std::vector<size_t> users;
  for (size_t i = 0; i < messages.size(); ++i)
    if (messages[i].role == RoleKind::user) users.push_back(i);
  if (users.empty()) return result;
  size_t first = users.size() > static_cast<size_t>(TAIL_TURNS) ? users.size() - TAIL_TURNS : 0;
  std::vector<size_t> starts(users.begin() + static_cast<long>(first), users.end());

  std::optional<size_t> tail_start;
  long long left = budget;
  for (size_t k = starts.size(); k-- > 0;) {
    size_t begin = starts[k];
    size_t end = k + 1 < starts.size() ? starts[k + 1] : messages.size();
    long long size = 0;
    for (size_t i = begin; i < end; ++i) size += estimate_message(messages[i]);
    if (size <= left) {
      tail_start = begin;
      left -= size;
      continue;
    }
    // Split: the earliest later message from which the rest of the turn fits.
    if (end - begin > 1 && left > 0) {
      // Example: 1500 tokens are left and the turn's messages measure 300, 1200 and 900. From the
      // end, 900 fits but 2100 doesn't, so the tail starts at the last message. The turn's opening
      // message isn't tried, since starting there would mean the whole turn, already found too
      // large.
      long long rest = 0;
      std::optional<size_t> split;
      for (size_t i = end; i-- > begin + 1;) {
        rest += estimate_message(messages[i]);
        if (rest <= left)
          split = i;
        else
          break;
      }
      if (split) tail_start = *split;
    }
    break;
  }
  // A tail that reaches the start, or has nothing but system messages before it, would leave
  // nothing to summarize. Reporting no tail makes compact_context treat the whole list as head
  // instead.
  if (!tail_start || *tail_start == 0) return result;
  bool conversation_before = false;
  for (size_t i = 0; i < *tail_start; ++i) {
    const auto& r = messages[i].role;
    if (r == RoleKind::user || r == RoleKind::assistant || r == RoleKind::tool) {
      conversation_before = true;
      break;
    }
  }
  if (!conversation_before) return result;
  result.tail_start = *tail_start;
  result.has_tail_ = true;
  return result;
}

std::string Compactor::build_request_text(const std::vector<const Message*>& head, const std::string& previous) {
  std::string history;
  auto add = [&history](std::string_view line_a, std::string_view line_b) {
    if (!history.empty()) history += "\n\n";
    history += line_a;
    history += line_b;
  };
  for (const Message* m : head) {
    if (m->role == RoleKind::user) {
      add("[User]: ", m->text());
    } else if (m->role == RoleKind::system) {
      add("[System update]: ", m->text());
    } else if (m->role == RoleKind::tool) {
      const std::string& c = m->text();
      // Long tool output is cut for the summary request only; the message itself keeps its full
      // text.
      if (text::code_points(c) > TOOL_OUTPUT_MAX_CHARS)
        add("[Tool result]: ", std::string(text::utf8_prefix(c, TOOL_OUTPUT_MAX_CHARS)) + "\n[truncated]");
      else
        add("[Tool result]: ", c);
    } else if (m->role == RoleKind::assistant) {
      // An assistant message can give several entries, and one that holds only tool calls gets no
      // empty "[Assistant]" entry.
      if (!m->text().empty()) add("[Assistant]: ", m->text());
      if (m->reasoning_content && !m->reasoning_content->empty()) add("[Assistant reasoning]: ", *m->reasoning_content);
      if (m->tool_calls)
        for (const auto& tc : *m->tool_calls) add("[Assistant tool call]: ", tc.name + "(" + tc.arguments + ")");
    }
  }
  std::string instruction;
  // The tag name here must match the one COMPACTION_INSTRUCTIONS describes, as that is how the
  // model recognises the summary it has to update.
  if (!previous.empty())
    instruction = "Update the anchored summary below using the conversation history above.\n"
                  "Preserve still-true details, remove stale details, and merge in the new facts.\n"
                  "<previous-summary>\n" +
                  previous + "\n</previous-summary>";
  else
    instruction = "Create a new anchored summary from the conversation history.";
  std::string out;
  out.reserve(instruction.size() + history.size() + 4096);
  out += instruction;
  out += "\n\n";
  out += COMPACTION_INSTRUCTIONS;
  out += "\n\n";
  out += SUMMARY_TEMPLATE;
  out += "\n\n";
  out += history;
  return out;
}

asio::awaitable<std::string> Compactor::summarize(const std::vector<Message>& head, std::string previous) {
  // With nothing new to fold in, the previous summary stands and no request is made.
  if (head.empty()) co_return previous;
  std::vector<const Message*> ptrs;
  for (const auto& m : head) ptrs.push_back(&m);
  // The request, the options' Usage and the text collected by the callback are locals of this
  // coroutine, so they stay alive while the client works with them across suspensions.
  std::vector<Message> request{Message::user(build_request_text(ptrs, previous))};
  std::string text;
  bool failed = false;
  ChatOptions options;
  options.stream = true;
  options.max_tokens = SUMMARY_OUTPUT_TOKENS;
  // The summary request is a conversation of its own.
  Usage summary_usage;
  options.usage = &summary_usage;
  co_await client_.chat_completions(request, options, [&](const StreamEvent& e) {
    if (e.kind == EventKind::content) text += e.text;
    if (e.kind == EventKind::error) {
      // An error discards whatever text had arrived, so half a summary never replaces real
      // history. The empty string returned is what compact_context takes as failure.
      failed = true;
      return false;
    }
    return true;
  });
  if (failed) co_return std::string();
  co_return std::string(text::strip(text));
}

asio::awaitable<std::pair<std::vector<Message>, std::string>> Compactor::compact_context(std::vector<Message> messages,
                                                                                        CompactOptions options) {
  long long window = options.context_window ? *options.context_window : client_.context_window_for();
  std::string previous = options.previous_summary;
  Usage& usage = options.usage ? *options.usage : client_.usage();
  // After a refusal the size test is skipped: the endpoint has already found the request too long,
  // whatever the estimates say.
  if (!options.overflow && !is_overflow(messages, usage, window, options.max_output))
    co_return std::make_pair(std::move(messages), previous);

  // In overflow mode the newest user message is the refused request: sent
  // again after the compaction when there is earlier conversation to compact.
  std::optional<Message> replay;
  size_t compact_end = messages.size();
  if (options.overflow) {
    std::optional<size_t> newest_user;
    for (size_t i = messages.size(); i-- > 0;)
      if (messages[i].role == RoleKind::user) {
        newest_user = i;
        break;
      }
    if (newest_user) {
      // Summaries don't count as earlier conversation. If the refused message is the first real
      // user message, it isn't held back and becomes part of what is summarized.
      bool earlier_real = false;
      for (size_t i = 0; i < *newest_user; ++i)
        if (messages[i].role == RoleKind::user && !messages[i].summary) {
          earlier_real = true;
          break;
        }
      if (earlier_real) {
        replay = messages[*newest_user];
        // Compaction stops just before the message to be sent again; anything after it goes into
        // neither the summary nor the new list.
        compact_end = *newest_user;
      }
    }
  }
  // A copy, so `messages` stays whole for the early returns below. The pointers gathered next
  // point into `subject`, which must therefore not be resized or changed while they are in use.
  std::vector<Message> subject(messages.begin(), messages.begin() + static_cast<long>(compact_end));

  std::vector<const Message*> systems;
  for (const auto& m : subject)
    if (m.role == RoleKind::system) systems.push_back(&m);
  HeadTail split = split_head_tail(subject, window);
  size_t head_end = split.has_tail() ? split.tail_start : subject.size();

  std::vector<const Message*> to_summarize;
  // System messages are carried over word for word and earlier summaries travel as `previous`, so
  // neither is fed to the model as history.
  for (size_t i = 0; i < head_end; ++i)
    if (subject[i].role != RoleKind::system && !subject[i].summary) to_summarize.push_back(&subject[i]);
  // When the caller gives no earlier summary, the newest one found in the head serves as the
  // anchor to update.
  if (previous.empty()) {
    for (size_t i = head_end; i-- > 0;)
      if (subject[i].summary && !subject[i].text().empty()) {
        previous = subject[i].text();
        break;
      }
  }
  std::string request_text = build_request_text(to_summarize, previous);
  // The request must leave room for its own answer: with a window of 32768, an estimate above
  // 28672 gives up and changes nothing. A window of 4096 or less always ends here, as the fixed
  // prompt alone exceeds what remains.
  if (static_cast<long long>(text::code_points(request_text) / 4) > window - SUMMARY_OUTPUT_TOKENS)
    co_return std::make_pair(std::move(messages), previous);

  std::vector<Message> head_copy;
  head_copy.reserve(to_summarize.size());
  for (const Message* m : to_summarize) head_copy.push_back(*m);
  std::string summary = co_await summarize(head_copy, previous);
  if (summary.empty()) co_return std::make_pair(std::move(messages), previous);

  std::vector<Message> result;
  for (const Message* m : systems) result.push_back(*m);
  Message summary_message = Message::make(RoleKind::assistant, summary);
  // The flag lets the next compaction recognise this message as the anchor rather than as ordinary
  // history.
  summary_message.summary = true;
  result.push_back(std::move(summary_message));
  if (split.has_tail())
    for (size_t i = split.tail_start; i < subject.size(); ++i)
      if (subject[i].role != RoleKind::system) result.push_back(subject[i]);

  // The old figure measured the list before compaction; if kept, the shorter list would still be
  // judged by the old size and could be compacted again at once.
  usage = Usage{};

  // The new list ends with one prompt at most: the held-back message takes the place of the
  // continue message. The media text is used only when a refusal left no message to send again.
  if (replay) {
    result.push_back(std::move(*replay));
  } else if (options.auto_continue) {
    if (options.overflow)
      result.push_back(Message::user(std::string(MEDIA_OVERFLOW_MESSAGE) + "\n\n" + CONTINUE_MESSAGE));
    else
      result.push_back(Message::user(CONTINUE_MESSAGE));
  }
  co_return std::make_pair(std::move(result), summary);
}

}  // namespace zelkor::api
