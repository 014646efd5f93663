#pragma once
// The widget tree. A widget is a box (margin, border, padding, background)
// around content; the base class stacks its children vertically. Widgets are
// drawn afresh into the frame's canvas each frame, and measured through a
// cache that refresh(true) clears.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/border.h"
#include "tui/canvas.h"
#include "tui/input.h"
#include "tui/style.h"

namespace zelkor::tui {

class App;
class Screen;

struct Edges {
  int top = 0, right = 0, bottom = 0, left = 0;
  static Edges all(int n) { return {n, n, n, n}; }
  /// Vertical and horizontal, as in "padding: 0 1".
  static Edges vh(int v, int h) { return {v, h, v, h}; }
  int horizontal() const { return left + right; }
  int vertical() const { return top + bottom; }
};

/// A length: fitted to content (AUTO), a number of cells, a share of the
/// space left over (FRACTION), or a percentage of the parent's content box.
struct Dim {
  enum Kind : uint8_t { AUTO, CELLS, FRACTION, PERCENT };
  Kind kind = AUTO;
  double value = 0;
  static Dim automatic() { return {}; }
  static Dim cells(int n) { return {CELLS, static_cast<double>(n)}; }
  static Dim fr(double n = 1) { return {FRACTION, n}; }
  static Dim percent(double p) { return {PERCENT, p}; }
  /// Cells for CELLS and PERCENT (of `available`); -1 for the other kinds.
  int resolve(int available) const;
};

enum class Align : uint8_t { START, CENTER, END };

/// The box properties of a widget, set in code where a style sheet would
/// set them elsewhere.
struct Box {
  Dim width;   ///< AUTO fills the parent's width
  Dim height;  ///< AUTO fits the content
  int min_height = 0;
  Dim max_height;  ///< AUTO: no limit
  Edges margin, padding;
  Border border;
  Color background;  ///< DEFAULT: transparent
  Style text;        ///< colours and attributes of the content; DEFAULT colours inherit
  Align align_h = Align::START;  ///< children narrower than the box, and text lines
  Align align_v = Align::START;  ///< children shorter than the box
  bool dock_bottom = false;
  /// Gives up rows (down to one content row) when its siblings and it do
  /// not fit: a text area in a small terminal.
  bool shrink = false;
  bool visible = true;
};

struct Binding {
  std::string key;     ///< canonical, as KeyEvent::name() writes it: "ctrl+q", "f1", "escape"
  std::string action;  ///< the action's name
  std::string label;
  bool show = true;    ///< listed in key help
  /// An application binding that still acts while a modal screen is on top
  /// (quit, focus movement); the others wait until the modal screen is gone.
  bool in_modal = false;
};

class Widget {
 public:
  explicit Widget(std::string id = {});
  virtual ~Widget();
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  virtual std::string_view type_name() const { return "Widget"; }
  /// Whether a type selector names this widget (its own type or a base).
  virtual bool is_type(std::string_view name) const { return name == type_name() || name == "Widget"; }

  std::string id;
  Box box;
  bool can_focus = false;

  // Classes (used by border rules and by widgets' own drawing).
  void add_class(std::string_view c);
  void remove_class(std::string_view c);
  void set_class(std::string_view c, bool on);
  bool has_class(std::string_view c) const;
  const std::vector<std::string>& classes() const { return classes_; }

  // Tree.
  Widget* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Widget>>& children() const { return children_; }
  /// Adds a child at `index` (-1: at the end) and returns it. When this widget
  /// is mounted, the child's on_mount runs at once.
  template <class W>
  W* mount(std::unique_ptr<W> child, int index = -1) {
    W* raw = child.get();
    mount_widget(std::unique_ptr<Widget>(std::move(child)), index);
    return raw;
  }
  /// Detaches this widget from its parent. Its memory is released after the
  /// event being handled, so a widget may remove itself from its own handler.
  void remove();
  void remove_children();
  /// Removes children [from, to).
  void remove_children(size_t from, size_t to);
  int index_of(const Widget* child) const;
  /// The first descendant (or this widget) with the id, depth first.
  Widget* find(std::string_view id);
  template <class W>
  W* query(std::string_view id) {
    return dynamic_cast<W*>(find(id));
  }
  App* app() const { return app_; }
  bool is_mounted() const { return app_ != nullptr; }
  Screen* screen();

  // State.
  /// Asks for a new frame. With `layout`, the widget's size may have changed
  /// and cached measurements up the tree are dropped.
  void refresh(bool layout = false);
  void focus();
  bool has_focus() const;
  /// The border box where the widget was last drawn (screen cells).
  Rect region() const { return region_; }
  /// Content box of the last draw.
  Rect content_region() const { return content_region_; }
  /// Whether the widget was drawn in the frame being handled.
  bool painted_in(uint64_t frame) const { return painted_frame_ == frame; }

  // Events: return true when handled. Mouse positions are screen cells.
  virtual bool on_key(const KeyEvent& key) { return false; }
  /// A hook that sees each key before this widget's on_key and consumes it
  /// by returning true: the chat input intercepts Enter, Up/Down and the
  /// like this way without subclassing.
  using KeyIntercept = std::function<bool(const KeyEvent&)>;
  /// Adds a hook; hooks run in the order added, the first that consumes the
  /// key ends the run.
  void add_key_intercept(KeyIntercept hook);
  /// The hooks, then on_key: what key routing calls.
  bool handle_key(const KeyEvent& key);
  virtual bool on_paste(const std::string& text) { return false; }
  virtual bool on_mouse(const MouseEvent& mouse) { return false; }
  virtual void on_mount() {}
  virtual void on_unmount() {}
  virtual void on_focus() {}
  virtual void on_blur() {}

  // Bindings and actions of this widget (screens and the app have them too).
  /// Binds a key (checked when parsed: a misspelt name throws
  /// std::invalid_argument) to an action; the key's earlier binding goes.
  void bind(const Key& key, std::string action, std::string label = {}, bool show = true, bool in_modal = false);
  void define_action(std::string name, std::function<void()> fn);
  /// Runs the named action of this widget; false when it has none by that name.
  bool run_action(std::string_view name);
  const std::vector<Binding>& bindings() const { return bindings_; }

  // Measuring and drawing.
  /// Height including margins, for a border-box width of `width`;
  /// `avail_height` resolves percentages (-1 when unknown).
  int outer_height(int width, int avail_height = -1);
  /// Height of the content for a content width (AUTO heights).
  virtual int content_height(int content_width);
  /// Border-box width for a parent content width.
  int outer_width_for(int parent_content_width) const;
  /// Draws the widget into `border_box`. `inherited` carries the text style
  /// of the ancestors. Overriders usually override render_content instead.
  virtual void render(Canvas& canvas, Rect border_box, const Style& inherited);
  /// Draws the content; the default lays out and draws the children.
  virtual void render_content(Canvas& canvas, Rect content, const Style& text_style);
  /// The content rectangle inside a border box.
  Rect content_rect(Rect border_box) const;
  /// Places the visible children inside `content`.
  std::vector<std::pair<Widget*, Rect>> layout_children(Rect content);

  /// Called on this widget and each ancestor when `changed` (this widget or a
  /// descendant) may have changed size or its children changed.
  virtual void child_changed_size(Widget* changed) {}

 protected:
  /// The text style for content: `inherited` with this widget's own settings.
  Style text_style(const Style& inherited) const;
  void draw_border(Canvas& canvas, Rect box);
  void invalidate_size();
  /// Records where the widget was drawn this frame (for mouse routing).
  void mark_painted(Canvas& canvas, Rect border_box);

 private:
  friend class App;
  void mount_widget(std::unique_ptr<Widget> child, int index);
  void attach(App* app);
  void detach();

  Widget* parent_ = nullptr;
  App* app_ = nullptr;
  std::vector<std::unique_ptr<Widget>> children_;
  std::vector<std::string> classes_;
  std::vector<Binding> bindings_;
  std::vector<KeyIntercept> intercepts_;
  std::vector<std::pair<std::string, std::function<void()>>> actions_;
  Rect region_, content_region_;
  uint64_t painted_frame_ = 0;
  int cache_w_ = -1, cache_avail_ = -2, cache_h_ = 0;

 public:
  /// Border overrides applied by the application's border rules (see App).
  std::optional<Border> border_override;
  std::optional<Color> border_override_focus;
  const Border& effective_border() const { return border_override ? *border_override : box.border; }
};

/// Draws a widget tree alone into a canvas of the given size and returns its
/// rows as text, trailing blanks removed: what a user would see.
std::vector<std::string> render_lines(Widget& widget, int width, int height, const Theme* theme = nullptr);
/// The same with style marks: each run of cells in one style is preceded by
/// "[fg bg attrs]" with colours as #rrggbb (or "-" for the default) and
/// attributes as letters b d i u r s.
std::vector<std::string> render_styled_lines(Widget& widget, int width, int height, const Theme* theme = nullptr);
std::vector<std::string> canvas_lines(const Canvas& canvas);
std::vector<std::string> canvas_styled_lines(const Canvas& canvas);

}  // namespace zelkor::tui
