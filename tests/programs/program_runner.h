// Runs a program in a fresh scratch directory and captures its standard
// output, standard error and exit status.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
    const fs::path err = root_ / "stderr";
    const pid_t pid = fork();
    if (pid == 0) exec_child(program, args, out, err);
    int wstatus = 0;
    RunResult result;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
      result.status = WEXITSTATUS(wstatus);
    if (fs::is_regular_file(out)) result.out = read_file(out);
    result.err = read_file(err);
    return result;
  }

 private:
  [[noreturn]] void exec_child(const std::string& program, const std::vector<std::string>& args,
                               const fs::path& out, const fs::path& err) const {
    if (chdir(work().c_str()) != 0) _exit(127);
    redirect(STDOUT_FILENO, out);
    redirect(STDERR_FILENO, err);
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
