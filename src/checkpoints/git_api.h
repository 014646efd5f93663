#pragma once
// libgit2, opened on first use (core/system_library.h) rather than linked:
// only runs that take checkpoints need it, and a linked library costs every
// start of the program. Included by the checkpoint store's sources only.
#include <git2.h>

#include <memory>
#include <string>

namespace zelkor::checkpoints::git {

// Every libgit2 function the store calls.
#define ZELKOR_GIT_FUNCTIONS(X)                                                                                    \
  X(git_libgit2_init) X(git_libgit2_opts) X(git_error_last) X(git_repository_init_ext) X(git_repository_open_bare) \
  X(git_repository_set_workdir) X(git_repository_free) X(git_repository_config) X(git_config_set_string)           \
  X(git_config_set_bool) X(git_config_set_int32) X(git_config_free) X(git_repository_index) X(git_index_read)      \
  X(git_index_remove_bypath) X(git_index_get_bypath) X(git_index_write)                      \
  X(git_index_write_tree) X(git_index_free) X(git_index_entrycount) X(git_index_get_byindex) X(git_ignore_add_rule) \
  X(git_ignore_path_is_ignored) X(git_commit_lookup) X(git_commit_tree_id) X(git_commit_tree) X(git_commit_free)   \
  X(git_commit_create) X(git_tree_lookup) X(git_tree_free) X(git_tree_entry_bypath) X(git_tree_entry_free)        \
  X(git_tree_entry_id) X(git_tree_entry_filemode) X(git_tree_entry_type) X(git_tree_entrycount)                   \
  X(git_tree_entry_byindex) X(git_blob_lookup) X(git_blob_rawcontent) X(git_blob_rawsize) X(git_blob_free)          \
  X(git_signature_new) X(git_signature_free) X(git_reference_create) X(git_reference_free) X(git_reference_remove) \
  X(git_reference_name_to_id) X(git_reference_list) X(git_strarray_dispose) X(git_oid_fromstr) X(git_oid_tostr_s)  \
  X(git_oid_equal) X(git_diff_tree_to_tree) X(git_diff_num_deltas) X(git_diff_get_delta) X(git_diff_free)          \
  X(git_patch_from_diff) X(git_patch_line_stats) X(git_patch_num_hunks) X(git_patch_get_hunk)                      \
  X(git_patch_num_lines_in_hunk) X(git_patch_get_line_in_hunk) X(git_patch_free) X(git_revwalk_new)               \
  X(git_revwalk_push) X(git_revwalk_next) X(git_revwalk_free) X(git_commit_time) X(git_index_add)           \
  X(git_index_remove) X(git_index_add_bypath) X(git_diff_index_to_workdir)

struct Api {
#define ZELKOR_GIT_MEMBER(name) decltype(&::name) name = nullptr;
  ZELKOR_GIT_FUNCTIONS(ZELKOR_GIT_MEMBER)
#undef ZELKOR_GIT_MEMBER
};

/// The loaded library, initialised; null with `*error` set ("cannot load
/// libgit2.so.1.5: ...") when it cannot be opened.
const Api* api(std::string* error);

/// libgit2's message for the last failure of this thread, or `fallback`.
std::string last_error(const Api& g, const char* fallback = "unknown libgit2 error");

/// An owned libgit2 object, freed with the library's own function.
template <class T>
using Owned = std::unique_ptr<T, void (*)(T*)>;

}  // namespace zelkor::checkpoints::git
