// Runs a program in a fresh scratch directory and captures its standard
// output, standard error and exit status.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ns48::testing {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;  // exit status 0..255, or -1 when the program did not exit
  std::string out, err;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A scratch directory: `work()` is the program's working directory, kept
// apart from the captured streams so that it holds only what the program
// and the test put there. Removed with everything in it at scope exit.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "ns48-programs-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    fs::create_directory(work());
  }
  ~Scratch() {
    std::error_code ignored;
    fs::permissions(work(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  fs::path work() const { return root_ / "work"; }

  // Writes `content` to a file of the working directory.
  void put(const std::string& name, const std::string& content) const {
    write_file(work() / name, content);
  }
  std::string get(const std::string& name) const { return read_file(work() / name); }
  bool has(const std::string& name) const { return fs::exists(work() / name); }

  // Lets everyone read and enter the working directory, and nobody write to it.
  void make_work_read_only() const {
    fs::permissions(work(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  }

  // The names in the working directory.
  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(work()))
      names.insert(entry.path().filename().string());
    return names;
  }

  // Runs `program` with `args` in the working directory.
  RunResult run(const std::string& program, const std::vector<std::string>& args) const {
    return run_to(root_ / "stdout", program, args);
  }

  // Runs `program` with its standard output sent to `out` (/dev/full, say);
  // the result's `out` holds what that file holds afterwards when it is a
  // regular file.
  RunResult run_to(const fs::path& out, const std::string& program,
                   const std::vector<std::string>& args) const {
    return run_as(std::nullopt, out, program, args);
  }

  // Runs `program` as an ordinary user, whom permission bits stop: the test's
  // own user, or "nobody" when the test runs as root (as in CI). Then a copy
  // of the program in the scratch directory is run, since nobody may not
  // reach the build tree; the scratch directory is opened to all for it.
  RunResult run_unprivileged(const std::string& program, const std::vector<std::string>& args) const {
    if (geteuid() != 0) return run(program, args);
    const fs::path copy = root_ / fs::path(program).filename();
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    const passwd* nobody = getpwnam("nobody");
    return run_as(nobody != nullptr ? nobody->pw_uid : 65534, root_ / "stdout", copy.string(), args);
  }

 private:
  RunResult run_as(std::optional<uid_t> user, const fs::path& out, const std::string& program,
                   const std::vector<std::string>& args) const {
    const fs::path err = root_ / "stderr";
    const pid_t pid = fork();
    if (pid == 0) exec_child(user, program, args, out, err);
    int wstatus = 0;
    RunResult result;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
      result.status = WEXITSTATUS(wstatus);
    if (fs::is_regular_file(out)) result.out = read_file(out);
    result.err = read_file(err);
    return result;
  }

  // The streams are opened before the user changes, so they need no permission of his.
  [[noreturn]] void exec_child(std::optional<uid_t> user, const std::string& program,
                               const std::vector<std::string>& args, const fs::path& out,
                               const fs::path& err) const {
    if (chdir(work().c_str()) != 0) _exit(127);
    redirect(STDOUT_FILENO, out);
    redirect(STDERR_FILENO, err);
    if (user && (setgroups(0, nullptr) != 0 || setgid(*user) != 0 || setuid(*user) != 0)) _exit(127);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }

  static void redirect(int fd, const fs::path& path) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file < 0 || dup2(file, fd) < 0) _exit(127);
    close(file);
  }

  fs::path root_;
};

}  // namespace ns48::testing
