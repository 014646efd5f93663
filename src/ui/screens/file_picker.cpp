#include "ui/screens/file_picker.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "text/lines.h"

namespace zelkor::ui {

namespace fs = std::filesystem;
using tui::Edges;
using tui::ThemeSlot;

namespace {
const tui::Key SPACE("space");
}

SpaceSelectInput::SpaceSelectInput(std::function<void()> on_space, std::string id)
    : Input(std::move(id)), on_space_(std::move(on_space)) {}

bool SpaceSelectInput::on_key(const tui::KeyEvent& k) {
  if (k.is(SPACE) || k.text() == " ") {
    if (on_space_) on_space_();
    return true;
  }
  return Input::on_key(k);
}

std::vector<FileEntry> list_folder(const fs::path& dir, bool* readable) {
  std::vector<FileEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (readable) *readable = d != nullptr;
  if (!d) return out;
  int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;  // hidden names, "." and ".."
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      // A link to a folder is a folder; stat follows it (a broken one is a file).
      struct stat st;
      is_dir = ::fstatat(dfd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({e->d_name, is_dir});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  return out;
}

FilePickerScreen::FilePickerScreen(std::string start_path, const CharCapability* chars)
    : chars_(chars ? chars : &get_chars()) {
  auto* dialog = mount_dialog_box(*this, "file-dialog", 60, 18, Edges::vh(0, 1), 18);
  mount_title(*dialog, " Select folder or file with space ", 1);
  path_line_ = dialog->mount(std::make_unique<tui::Text>("", tui::fg(ThemeSlot::TEXT_MUTED), "file-path"));
  path_line_->wrap = false;
  path_line_->use_ellipsis = true;
  filter_ = static_cast<SpaceSelectInput*>(
      mount_filter(*dialog, std::make_unique<SpaceSelectInput>([this] { pick(); }, "file-search"), 0, 1));
  list_ = dialog->mount(std::make_unique<PickerList>("file-list", VISIBLE));

  filter_->on_change = [this](const std::string&) {
    if (!entering_) refilter();
  };
  filter_->on_submit = [this](const std::string&) { choose(); };
  list_->on_click = [this](size_t) { choose(); };
  bind_list_keys(*this, *list_, [this] { choose(); }, [this] { dismiss(std::nullopt); });
  define_action("pick", [this] { pick(); });
  define_action("parent", [this] { go_up(); });
  bind("space", "pick");
  bind("backspace", "parent");

  std::error_code ec;
  fs::path start = fs::absolute(start_path.empty() ? "." : start_path, ec);
  if (ec) start = fs::path("/");
  start = start.lexically_normal();
  // "/a/b/" names the same folder as "/a/b"; without the slash its parent is "/a".
  if (start.has_relative_path() && !start.has_filename()) start = start.parent_path();
  enter(std::move(start));
}

void FilePickerScreen::enter(fs::path dir) {
  dir_ = std::move(dir);
  entries_ = list_folder(dir_);
  ++reads_;
  entering_ = true;
  filter_->set_value("");
  entering_ = false;
  refilter();
}

void FilePickerScreen::refilter() {
  std::string f = text::ascii_lower(filter_->value());
  shown_.clear();
  if (dir_.parent_path() != dir_) shown_.push_back(UP_ROW);  // never filtered
  for (size_t i = 0; i < entries_.size(); ++i)
    if (filter_matches(entries_[i].name, f)) shown_.push_back(i);
  list_->window.reset(shown_.size());
  // A filter picks among the matches: the selection starts on the first of
  // them, not on "../", which is kept at the top but never matched.
  if (!f.empty() && shown_.size() > 1 && shown_.front() == UP_ROW) list_->window.selection = 1;
  list_->set_items(shown_.size(), [this](size_t i) { return row(i); });
  if (!shown_.empty()) path_line_->update(dir_.string(), tui::fg(ThemeSlot::TEXT_MUTED));
}

tui::Spans FilePickerScreen::row(size_t i) const {
  if (shown_[i] == UP_ROW) return {{chars_->folder_icon + " ", {}}, {"../", tui::fg(ThemeSlot::ACCENT)}};
  const FileEntry& e = entries_[shown_[i]];
  if (e.is_dir) return {{chars_->folder_icon + " ", {}}, {e.name + "/", tui::fg(ThemeSlot::ACCENT)}};
  return {{chars_->file_icon + " " + e.name, {}}};
}

std::string FilePickerScreen::full_path(const FileEntry& e) const { return (dir_ / e.name).string(); }

void FilePickerScreen::go_up() {
  fs::path parent = dir_.parent_path();
  if (parent == dir_) return;
  enter(std::move(parent));
}

void FilePickerScreen::choose() {
  auto sel = list_->selected();
  if (!sel) return;
  if (shown_[*sel] == UP_ROW) return go_up();
  const FileEntry& e = entries_[shown_[*sel]];
  if (e.is_dir) return enter(dir_ / e.name);
  dismiss(full_path(e));
}

void FilePickerScreen::pick() {
  auto sel = list_->selected();
  if (!sel) return;
  if (shown_[*sel] == UP_ROW) return go_up();
  dismiss(full_path(entries_[shown_[*sel]]));
}

}  // namespace zelkor::ui
