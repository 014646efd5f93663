#pragma once
// The file picker: a folder's entries under a filter field; Enter opens a
// folder or picks a file, Space picks either, Backspace on an empty filter
// goes up a folder.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tui/screen.h"
#include "tui/textarea.h"
#include "ui/screens/picker_list.h"
#include "ui/terminal_compat.h"

namespace zelkor::ui {

/// A one-line input in which Space does not type a blank but calls on_space.
class SpaceSelectInput : public tui::Input {
 public:
  explicit SpaceSelectInput(std::function<void()> on_space, std::string id = {});
  bool on_key(const tui::KeyEvent& key) override;

 private:
  std::function<void()> on_space_;
};

/// One entry of a folder listing.
struct FileEntry {
  std::string name;
  bool is_dir = false;
};

/// The entries of `dir` in picker order: folders by name, then the rest by
/// name (byte order, which is code-point order), hidden names left out.
/// Links to folders count as folders. Sets *readable to false (and returns
/// nothing) when the folder cannot be read.
std::vector<FileEntry> list_folder(const std::filesystem::path& dir, bool* readable = nullptr);

class FilePickerScreen : public tui::ModalScreen<std::optional<std::string>> {
 public:
  static constexpr size_t VISIBLE = 9;
  /// `chars`: the icons to draw (the terminal's set when null).
  explicit FilePickerScreen(std::string start_path = ".", const CharCapability* chars = nullptr);

  const std::filesystem::path& current_dir() const { return dir_; }
  const PickerList& list() const { return *list_; }
  /// Folder reads so far (one per visit).
  int reads() const { return reads_; }

 private:
  /// A row: ".." or an index into entries_.
  static constexpr size_t UP_ROW = static_cast<size_t>(-1);
  void enter(std::filesystem::path dir);
  void refilter();
  void choose();
  void pick();
  void go_up();
  std::string full_path(const FileEntry& e) const;
  tui::Spans row(size_t i) const;

  std::filesystem::path dir_;
  std::vector<FileEntry> entries_;
  std::vector<size_t> shown_;
  const CharCapability* chars_;
  int reads_ = 0;
  bool entering_ = false;
  tui::Text* path_line_ = nullptr;
  SpaceSelectInput* filter_ = nullptr;
  PickerList* list_ = nullptr;
};

}  // namespace zelkor::ui
