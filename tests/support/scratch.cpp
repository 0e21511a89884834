/*
 * Gives a test a private root directory with a work directory inside, where files go through the
 * whole-file helpers and programs through the process runner. The program copy for an unprivileged
 * run lies in the root, beside the work directory, so listing() does not show it.
 */
#include "support/scratch.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ns48::testing {
namespace {

using fs::perms;

// Reading and entering, for the group and the others.
constexpr perms kOpenToAll = perms::group_read | perms::group_exec | perms::others_read | perms::others_exec;

}  // namespace

Scratch::Scratch() {
  std::string name = (fs::temp_directory_path() / "ns48-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so `name` then holds the real path.
  if (mkdtemp(name.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  root_ = name;
  work_ = root_ / "work";
  fs::create_directory(work_);
}

Scratch::~Scratch() {
  std::error_code ignored;
  // An ordinary user cannot unlink entries of a directory without write permission, so the owner's
  // rights come back first.
  fs::permissions(work_, perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(root_, ignored);
}

void Scratch::put(const std::string& name, const std::string& content) const { write_file(work_ / name, content); }

std::string Scratch::get(const std::string& name) const { return read_file(work_ / name); }

bool Scratch::has(const std::string& name) const { return fs::exists(work_ / name); }

std::set<std::string> Scratch::listing() const {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(work_)) names.insert(entry.path().filename().string());
  return names;
}

void Scratch::make_work_read_only() const {
  // Replaces the whole mode, giving 0555.
  fs::permissions(work_, perms::owner_read | perms::owner_exec | kOpenToAll);
}

RunResult Scratch::run(const std::string& program, const std::vector<std::string>& args) const {
  return ns48::testing::run(program, args, work_);
}

RunResult Scratch::run_unprivileged(const std::string& program, const std::vector<std::string>& args) const {
  if (geteuid() != 0) return run(program, args);
  const fs::path copy = root_ / fs::path(program).filename();
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  // mkdtemp made the root 0700, which would keep the other user from both the copy and the work
  // directory; 0755 lets him through.
  fs::permissions(root_, perms::owner_all | kOpenToAll);
  const passwd* nobody = getpwnam("nobody");
  Launch as_nobody(work_);
  as_nobody.user = nobody != nullptr ? nobody->pw_uid : 65534;
  return ns48::testing::run(copy.string(), args, as_nobody);
}

void InScratchDir::SetUp() {
  home_ = fs::current_path();
  fs::current_path(scratch_.work());
}

// Leaves the directory before the destructor of scratch_ removes it.
void InScratchDir::TearDown() { fs::current_path(home_); }

}  // namespace ns48::testing
