#pragma once
// Handles to transcript blocks for whatever keeps one past a frame or an
// await (the turn, its stream observer, the spinner timer, the transcript's
// own "answer being filled"). A handle reads null once its block has ended,
// instead of dangling: the transcript ends a block only when it prunes or
// clears it (and when it is itself destroyed), and ends every handle to it
// then. A block destroyed any other way while a handle still names it is a
// fault; debug and sanitized builds stop there (an assertion in the block's
// destructor), release builds still read null.
#include <cstddef>
#include <memory>

namespace zelkor::ui {

class ChatMessage;
class ToolWidget;

namespace detail {
/// What a block and its handles share: the block while it lives, null once
/// it ended.
struct BlockAnchor {
  ChatMessage* block = nullptr;
};
}  // namespace detail

/// A block of the transcript, or nothing. Copyable; cheap.
class BlockHandle {
 public:
  BlockHandle() = default;
  /// The block, or null: never set, reset, or the block has ended.
  ChatMessage* get() const { return anchor_ ? anchor_->block : nullptr; }
  explicit operator bool() const { return get() != nullptr; }
  /// Forgets the block (the block itself is untouched).
  void reset() { anchor_.reset(); }
  /// Whether this handle was made for `block` (also after the block ended).
  bool same_as(const BlockHandle& other) const { return anchor_ && anchor_ == other.anchor_; }

 private:
  friend class ChatMessage;
  explicit BlockHandle(std::shared_ptr<detail::BlockAnchor> anchor) : anchor_(std::move(anchor)) {}
  std::shared_ptr<detail::BlockAnchor> anchor_;
};

/// A tool widget of a block, by its place among the block's tool widgets
/// (tool widgets are never removed from their block: they end with it).
class ToolHandle {
 public:
  ToolHandle() = default;
  ToolHandle(BlockHandle block, size_t index) : block_(std::move(block)), index_(index) {}
  /// The widget, or null once its block has ended.
  ToolWidget* get() const;

 private:
  BlockHandle block_;
  size_t index_ = 0;
};

}  // namespace zelkor::ui
